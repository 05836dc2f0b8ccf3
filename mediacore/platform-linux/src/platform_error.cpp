#include "zandrel/platform_linux/platform_error.h"

#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>

#include "zandrel/source/local_file_source.h"

namespace zandrel::platform_linux {
namespace {
namespace platform_error_detail {

// The nearest existing folder or file on the way to `p`: a file not made yet lies on the file
// system of its folder. O_PATH opens nothing of the file itself, so a slow mount is not read.
int open_nearest(std::filesystem::path p) {
  for (;;) {
    const int fd = ::open(p.c_str(), O_PATH | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (!p.has_relative_path()) return -1;
    p = p.parent_path();
  }
}

}  // namespace platform_error_detail
}  // namespace

std::string platform_error_text(const PlatformError& error) {
  switch (error.kind) {
    case PlatformErrorKind::Configuration:
      return "platform configuration: " + error.text;
    case PlatformErrorKind::Unavailable:
      break;
  }
  return "platform unavailable: " + error.text;
}

bool is_network_path(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec || absolute.empty()) return false;
  const int fd = platform_error_detail::open_nearest(absolute.lexically_normal());
  if (fd < 0) return absolute.string().starts_with("//");
  const bool remote = zandrel::is_network_path(absolute.string(), fd);
  ::close(fd);
  return remote;
}

uint32_t rotation_quarter_turns(int32_t degrees) {
  int32_t r = degrees % 360;
  if (r < 0) r += 360;
  return static_cast<uint32_t>(((r + 45) / 90) % 4);
}

float clamp_unit(float value) {
  if (!std::isfinite(value) || !(value > 0.0f)) return 0.0f;
  return value > 1.0f ? 1.0f : value;
}

}  // namespace zandrel::platform_linux
