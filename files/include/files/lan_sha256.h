#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

struct evp_md_ctx_st;

namespace velmora {

// Streaming SHA-256 over OpenSSL EVP (which uses the CPU's SHA instructions).
// Chunks longer than the block size are a programming error, as for every caller the
// block size is the largest chunk it hands over.
class LanSha256 {
 public:
  static constexpr std::size_t kDefaultBlockSize = 2 * 1024 * 1024;
  static constexpr std::size_t kArchiveBlockSize = 65536;

  explicit LanSha256(std::size_t blockSize = kDefaultBlockSize);
  ~LanSha256();
  LanSha256(const LanSha256&) = delete;
  LanSha256& operator=(const LanSha256&) = delete;

  std::size_t blockSize() const { return blockSize_; }

  // Throws std::invalid_argument ("block length") for a chunk above the block size; nothing is hashed then.
  void add(std::span<const std::uint8_t> chunk);
  void add(std::string_view chunk) {
    add(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
  }

  // Completes the hash; called once, after the last add.
  std::string finish();
  // Starts a new hash on the same context (one per archive side instead of one per file).
  void restart();
  const std::array<std::uint8_t, 32>& digestBytes() const { return digest_; }
  // The digest as 64 lower-case hexadecimal digits.
  std::string digest() const;

 private:
  std::size_t blockSize_;
  evp_md_ctx_st* context_ = nullptr;
  std::array<std::uint8_t, 32> digest_{};
};

// The bytes as lower-case hexadecimal digits, two per byte.
std::string hexDigest(std::span<const std::uint8_t> bytes);

}  // namespace velmora
