// The local identity of a media file: SHA-256 over its size and its first and last 64 KiB.
#include <cerrno>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "file_digest.h"
#include "zandrel/shared/store.h"
#include "zandrel/shared/store_library.h"

namespace zandrel::storage {

namespace {

constexpr uint64_t kWindow = 65536;

using Fd = file_digest::OwnedFd;

// Exactly `n` bytes at `offset`; a file that ends first is a failure, never a short result.
void read_exactly(int fd, uint64_t offset, uint8_t* out, uint64_t n) {
  uint64_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw os_failure(errno);
    }
    if (r == 0) throw StoreFailure::io("failed to fill whole buffer");
    done += static_cast<uint64_t>(r);
  }
}

}  // namespace

StoreFailure os_failure(int err) {
  return StoreFailure::io(std::system_category().message(err) + " (os error " + std::to_string(err) + ")");
}

std::string fingerprint_local_file(const std::string& path) {
  // A NUL would cut the name short and name another file.
  if (path.find('\0') != std::string::npos) throw StoreFailure::io("the path contains a NUL character");
  // Non-blocking open: a FIFO must not hang the caller; only regular files are hashed.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) throw os_failure(errno);
  return fingerprint_open_file(fd.get(), path);
}

std::string fingerprint_open_file(int fd, std::string_view path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw os_failure(errno);
  if (!S_ISREG(st.st_mode)) throw StoreFailure::io("not a regular file: " + std::string(path));
  const auto size = static_cast<uint64_t>(st.st_size);
  const uint64_t n = size < kWindow ? size : kWindow;
  std::vector<uint8_t> head(n), tail(n);
  read_exactly(fd, 0, head.data(), n);
  read_exactly(fd, size - n, tail.data(), n);
  uint8_t size_le[8];
  for (int i = 0; i < 8; ++i) size_le[i] = static_cast<uint8_t>(size >> (8 * i));
  file_digest::Sha256Context d;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (!d.ctx || EVP_DigestInit_ex(d.ctx, EVP_sha256(), nullptr) != 1 || EVP_DigestUpdate(d.ctx, size_le, 8) != 1 ||
      EVP_DigestUpdate(d.ctx, head.data(), n) != 1 || EVP_DigestUpdate(d.ctx, tail.data(), n) != 1 ||
      EVP_DigestFinal_ex(d.ctx, md, &md_len) != 1) {
    throw StoreFailure::io("SHA-256 digest failed");
  }
  return "local:" + file_digest::lower_hex(md, md_len);
}

}  // namespace zandrel::storage
