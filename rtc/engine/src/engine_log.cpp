#include "engine_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace m1 {

namespace {

struct Sink {
  std::mutex lock;
  LogCapture capture;
};

// Never destroyed: transport threads may still write a line while the process exits.
Sink& sink() {
  static Sink* s = new Sink;
  return *s;
}

std::string format_text(const char* format, std::va_list args) {
  std::va_list again;
  va_copy(again, args);
  char small[256];
  const int n = std::vsnprintf(small, sizeof small, format, args);
  std::string text;
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    text.assign(small, static_cast<size_t>(n));
  } else if (n >= 0) {
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return text;
}

}  // namespace

void Log::line(LogLevel level, std::string_view text) const {
  Sink& s = sink();
  std::lock_guard lock(s.lock);
  if (s.capture) {
    s.capture(LogRecord{level, tag_, text});
    return;
  }
  std::string out(text);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void Log::info(const char* format, ...) const {
  std::va_list args;
  va_start(args, format);
  const std::string text = format_text(format, args);
  va_end(args);
  line(LogLevel::Info, text);
}

void Log::warning(const char* format, ...) const {
  std::va_list args;
  va_start(args, format);
  const std::string text = format_text(format, args);
  va_end(args);
  line(LogLevel::Warning, text);
}

void Log::error(const char* format, ...) const {
  std::va_list args;
  va_start(args, format);
  const std::string text = format_text(format, args);
  va_end(args);
  line(LogLevel::Error, text);
}

LogCapture set_log_capture(LogCapture capture) {
  Sink& s = sink();
  std::lock_guard lock(s.lock);
  std::swap(s.capture, capture);
  return capture;
}

}  // namespace m1
