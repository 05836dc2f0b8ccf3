#pragma once
// What the store's file readers share: an owned descriptor, an OpenSSL digest context and the
// lower-case hexadecimal form of a digest.

#include <cerrno>
#include <openssl/evp.h>
#include <string>
#include <unistd.h>

namespace zandrel::storage::file_digest {

class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the failure (a write may only fail at close on some file systems).
  int close() {
    const int r = ::close(fd_);
    fd_ = -1;
    return r != 0 && errno != EINTR ? errno : 0;
  }

 private:
  int fd_;
};

struct Sha256Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Sha256Context() = default;
  ~Sha256Context() { EVP_MD_CTX_free(ctx); }
  Sha256Context(const Sha256Context&) = delete;
  Sha256Context& operator=(const Sha256Context&) = delete;
};

inline std::string lower_hex(const unsigned char* md, unsigned int n) {
  static const char* const digits = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 0xF]);
  }
  return out;
}

}  // namespace zandrel::storage::file_digest
