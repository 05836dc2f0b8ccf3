#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvane::remote {

inline constexpr off_t kLogCapBytes = 5242880;
inline constexpr std::size_t kMaxLogLineBytes = 511;

// The service's log files in "<state folder>/logs": created root-only, never through a
// symbolic link, each emptied when it has reached 5 MiB. Logging never fails loudly.
class ServiceLog {
 public:
  explicit ServiceLog(std::filesystem::path stateFolder) : stateFolder_(std::move(stateFolder)) {}

  // Appends "<UTC time> <event>[ error=<code>]\n" to service.log.
  void write(std::string_view event, uint32_t error = 0) const;
  // Opens (creating as needed) a log file for appending, applying the cap; -1 when the folders
  // or the file cannot be used. The descriptor is close-on-exec.
  int open(const char* name) const;

  // One line as written, at most 511 bytes with its line feed.
  static std::string formatLine(const std::tm& utc, std::string_view event, uint32_t error);

 private:
  std::filesystem::path stateFolder_;
};

}  // namespace orvane::remote
