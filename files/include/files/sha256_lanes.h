#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace velmora {

// SHA-256 of many independent messages at once, one message per lane of the CPU's vector
// registers (16 lanes with AVX-512, 8 with AVX2): with many small files this is several times
// the speed of hashing them one after another where the CPU has no SHA instructions.
enum class Sha256Lanes { none, avx2, avx512 };

// The widest lanes this CPU has; `none` hashes message by message through OpenSSL.
Sha256Lanes bestSha256Lanes();

// out[i] becomes the SHA-256 of messages[i]; out has at least messages.size() entries. Lanes
// the CPU lacks fall back to `none`.
void sha256Each(std::span<const std::span<const std::uint8_t>> messages, std::span<std::array<std::uint8_t, 32>> out,
                Sha256Lanes lanes = bestSha256Lanes());

}  // namespace velmora
