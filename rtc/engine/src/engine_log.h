#pragma once

#include <functional>
#include <string_view>

namespace m1 {

enum class LogLevel { Info, Warning, Error };

// One diagnostic line as a writer handed it over: the text without its line feed.
struct LogRecord {
  LogLevel level;
  std::string_view tag;
  std::string_view text;
};

// The engine's diagnostics on standard error, one line per message. The text is written exactly
// as given (an event name and key=value pairs: the app reads these lines), so neither the level
// nor the tag appears in it; they tell a capturing test who wrote the line and how bad it was.
// Safe from any thread: each line goes out in one piece and lines never interleave.
class Log {
 public:
  explicit constexpr Log(std::string_view tag) : tag_(tag) {}

  void line(LogLevel level, std::string_view text) const;
  void info(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void warning(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void error(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  std::string_view tag() const { return tag_; }

 private:
  std::string_view tag_;
};

inline constexpr Log engine_log{"m1"};
inline constexpr Log transport_log{"m1.gst"};

// Test seam: while a capture is set, every line goes to it instead of standard error (it is called
// under the log's lock, one line at a time, and must not log itself). Returns the
// capture it replaces; an empty function restores standard error.
using LogCapture = std::function<void(const LogRecord&)>;
LogCapture set_log_capture(LogCapture capture);

}  // namespace m1
