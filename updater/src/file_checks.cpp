#include "file_checks.h"

#include <elf.h>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "updater_error.h"

namespace orvane {

namespace {
FaultHook g_faultHook = nullptr;
int g_waitOverrideMs = 0;
}  // namespace

void setFaultHook(FaultHook hook) { g_faultHook = hook; }
void faultPoint(const char* point) {
  if (g_faultHook) g_faultHook(point);
}
void setParentWaitOverrideMs(int ms) { g_waitOverrideMs = ms; }
int parentWaitOverrideMs() { return g_waitOverrideMs; }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}
UniqueFd::~UniqueFd() { reset(); }
void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void CheckFileType(const fs::path& path, bool mustBeFolder) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw lastOsError();
  if (S_ISLNK(st.st_mode)) throw UpdateError("reparse point");
  bool folder = S_ISDIR(st.st_mode);
  if (mustBeFolder ? !folder : !S_ISREG(st.st_mode)) throw UpdateError("unexpected file type");
}

fs::path canonicalPath(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) throw lastOsError();
  return fs::path(resolved.get());
}

bool pathWithin(const fs::path& path, const fs::path& base) {
  auto p = path.lexically_normal();
  auto b = base.lexically_normal();
  auto pi = p.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi) {
    if (bi->empty()) continue;  // trailing separator
    while (pi != p.end() && pi->empty()) ++pi;
    if (pi == p.end() || *pi != *bi) return false;
    ++pi;
  }
  return true;
}

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(context_);
    throw UpdateError("SHA-256 unavailable");
  }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(context_); }

void Sha256Stream::add(const void* data, std::size_t size) { EVP_DigestUpdate(context_, data, size); }

std::string Sha256Stream::hex() {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_, digest, &length);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out.push_back(digits[digest[i] >> 4]);
    out.push_back(digits[digest[i] & 15]);
  }
  return out;
}

std::string sha256Hex(int fd) {
  Sha256Stream sha;
  unsigned char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw lastOsError();
    }
    if (n == 0) break;
    sha.add(buffer, static_cast<std::size_t>(n));
  }
  return sha.hex();
}

bool isNativeElfHeader(const unsigned char* bytes, std::size_t size) {
  if (size < sizeof(Elf64_Ehdr)) return false;
  Elf64_Ehdr header;
  std::memcpy(&header, bytes, sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return false;
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) return false;
  if (header.e_type != ET_EXEC && header.e_type != ET_DYN) return false;
  return header.e_machine == EM_X86_64;
}

void writeAll(int fd, const void* data, std::size_t size) {
  auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw lastOsError();
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace orvane
