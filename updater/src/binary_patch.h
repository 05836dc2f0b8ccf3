#pragma once

#include <cstdint>
#include <functional>

namespace orvane {

inline constexpr std::uint32_t kPatchMagic = 0xB1DF;
inline constexpr std::uint32_t kPatchVersion = 0x1000;

// Rebuilds the new program from the old one (read with pread) and a zstd-compressed patch
// read from patchFd's current position, in one forward pass. Output goes to `sink` in pieces;
// decoding stops as soon as outputLimit bytes have been produced (whatever follows is not read).
// Returns the bytes produced (at most outputLimit). Throws UpdateError.
std::uint64_t ApplyBinaryPatch(int patchFd, int oldFd, std::uint64_t outputLimit,
                               const std::function<void(const unsigned char*, std::size_t)>& sink);

}  // namespace orvane
