#include "files/lan_sha256.h"

#include <openssl/evp.h>
#include <stdexcept>

namespace velmora {

namespace {
[[noreturn]] void fail() { throw std::runtime_error("OpenSSL SHA-256 failed"); }

// Fetched once: EVP_sha256() makes every initialisation look the implementation up again in the
// provider store (under its lock), which a hash per file of an archive pays thousands of times.
const EVP_MD* sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md != nullptr ? md : EVP_sha256();
}
}  // namespace

LanSha256::LanSha256(std::size_t blockSize) : blockSize_(blockSize) {
  context_ = EVP_MD_CTX_new();
  if (context_ == nullptr) fail();
  if (EVP_DigestInit_ex(context_, sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(context_);
    context_ = nullptr;
    fail();
  }
}

void LanSha256::restart() {
  if (EVP_DigestInit_ex(context_, sha256(), nullptr) != 1) fail();
  digest_ = {};
}

LanSha256::~LanSha256() { EVP_MD_CTX_free(context_); }

void LanSha256::add(std::span<const std::uint8_t> chunk) {
  if (chunk.size() > blockSize_) {
    throw std::invalid_argument("block length: " + std::to_string(chunk.size()));
  }
  if (EVP_DigestUpdate(context_, chunk.data(), chunk.size()) != 1) fail();
}

std::string LanSha256::finish() {
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_, digest_.data(), &length) != 1 || length != digest_.size()) fail();
  return digest();
}

std::string LanSha256::digest() const { return hexDigest(digest_); }

std::string hexDigest(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0f]);
  }
  return text;
}

}  // namespace velmora
