#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace orvane::remote {

inline constexpr off_t kLogCapBytes = 5242880;
inline constexpr std::size_t kMaxLogLineBytes = 511;

// The service's log files in "<state folder>/logs": created root-only, never through a
// symbolic link; one that has reached 5 MiB becomes "<name>.1" and a new one begins. Logging
// never fails loudly.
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

namespace orvane::remote {

// Refused connections, by uid and reason: the first of each interval is logged in full, the
// rest only counted and summed up in one line once the interval has passed, so a flood of them
// cannot push everything else out of the log.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RefusalLog(std::chrono::milliseconds interval) : interval_(interval) {}

  // Whether this refusal is the one of its interval to log in full.
  bool take(uid_t uid, const std::string& reason, Clock::time_point now);
  // "refused_clients uid=U reason=R count=N" of every interval that has passed by `now`; with `all`,
  // of the running ones too.
  std::vector<std::string> summaries(Clock::time_point now, bool all = false);
  // When the next summary is due; nothing while none is.
  std::optional<Clock::time_point> nextSummary() const;

 private:
  struct Interval {
    Clock::time_point start;
    uint64_t counted = 0;
  };
  std::chrono::milliseconds interval_;
  std::map<std::pair<uid_t, std::string>, Interval> intervals_;
};

}  // namespace orvane::remote
