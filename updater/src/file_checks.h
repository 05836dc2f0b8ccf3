#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

struct evp_md_ctx_st;  // OpenSSL's digest context

namespace orvane {

namespace fs = std::filesystem;

// Names of the installation, as the window host and the package use them.
inline constexpr const char* kAssistantName = "velmora_desktop_assistant";
inline constexpr const char* kUpdaterName = "orvane_updater";
inline constexpr const char* kAppDataName = "data/app.so";
inline constexpr const char* kWindowHostLibraryName = "libquilt_windows.so";
inline constexpr std::uint64_t kOneGiB = 1073741824ULL;

// Reads the path's own type without following a link: a link fails with "reparse point", the
// wrong kind with "unexpected file type", a missing path with the system's text.
void CheckFileType(const fs::path& path, bool mustBeFolder);

// The resolved absolute path of an existing entry, or the system's error.
fs::path canonicalPath(const fs::path& path);

// True when path equals base or lies below it (whole components compared).
bool pathWithin(const fs::path& path, const fs::path& base);

// SHA-256 fed in pieces; hex() ends it as 64 lower-case hexadecimal digits.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void add(const void* data, std::size_t size);
  std::string hex();

 private:
  ::evp_md_ctx_st* context_;
};

// Lower-case hexadecimal SHA-256 of the rest of an open file (reads of 8 KiB).
std::string sha256Hex(int fd);

// True when the first bytes are the header of an executable ELF file for this machine.
bool isNativeElfHeader(const unsigned char* bytes, std::size_t size);

// Writes the whole buffer, retrying short writes; the system's error on failure.
void writeAll(int fd, const void* data, std::size_t size);

// A descriptor closed on scope exit.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

}  // namespace orvane
