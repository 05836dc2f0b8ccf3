#pragma once
// The diagnostics log: the library log's records as one-line texts in a bounded ring, which the
// players' diagnostics export copies. The process-wide ring fills once the first player has
// installed it as the library log's subscriber.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "zandrel/shared/library_log.h"

namespace zandrel::diagnostics_log {

inline constexpr size_t kMaxLines = 2000;
inline constexpr size_t kMaxLineBytes = 4096;

// Whole milliseconds since the Unix epoch; 0 before it.
uint64_t unix_millis(std::chrono::system_clock::time_point t);

// "<ms> <LEVEL> <target>", then " name=value" for the message (as field "message", unquoted) and
// the record's fields in order: text quoted with backslash escapes, other kinds as written. A
// field is appended while the line holds at most kMaxLineBytes - 1 bytes; a longer line is cut
// back to kMaxLineBytes on a character boundary (never into the head), and nothing follows a cut.
std::string format_log_line(const library_log::Record& record, std::chrono::system_clock::time_point at);

class DiagnosticsLog {
 public:
  DiagnosticsLog();
  DiagnosticsLog(const DiagnosticsLog&) = delete;
  DiagnosticsLog& operator=(const DiagnosticsLog&) = delete;

  // At kMaxLines the oldest line goes.
  void append(std::string line);
  // Formats the record now (outside the lock) and appends it.
  void record(const library_log::Record& record);
  // A copy, oldest line first.
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> ring_;  // grows to kMaxLines, then overwritten from `oldest_` on
  size_t oldest_ = 0;
};

// The process-wide ring; it lives as long as the process.
DiagnosticsLog& diagnostics_log();

// The subscriber's hook: the record as a line of the process-wide ring.
void record_log_line(const library_log::Record& record);

// Once per process: makes the process-wide ring the library log's subscriber at every level,
// unless another subscriber is installed already (the ring then stays empty). Returns whether the
// ring is the subscriber.
bool install_diagnostics_log();

}  // namespace zandrel::diagnostics_log
