#include "zandrel/shared/diagnostics_log.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "zandrel/shared/unicode_text.h"

namespace zandrel::diagnostics_log {
namespace {
namespace diagnostics_log_detail {

using library_log::Level;

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

// Lines stay valid UTF-8 (a broken byte becomes U+FFFD), so that a cut on a character boundary
// and the JSON export hold for any input. Copying stops once the line is past its limit: the rest
// would be cut anyway.
void append_text(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size() && out.size() <= kMaxLineBytes;) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte < 0x80) {
      out += static_cast<char>(byte);
      ++i;
    } else {
      unicode::append_char(out, unicode::next_char(s, i));
    }
  }
}

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size() && out.size() <= kMaxLineBytes;) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte >= 0x80) {
      unicode::append_char(out, unicode::next_char(s, i));
      continue;
    }
    ++i;
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\x";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += static_cast<char>(byte);
        }
    }
  }
  out += '"';
}

// Appends " name=value" under the length rule; false when the field did not fit whole.
bool append_log_field(std::string& line, size_t head_bytes, std::string_view name, bool quoted,
                      std::string_view value) {
  if (line.size() > kMaxLineBytes - 1) return false;
  line += ' ';
  append_text(line, name);
  line += '=';
  if (quoted) {
    append_quoted(line, value);
  } else {
    append_text(line, value);
  }
  if (line.size() <= kMaxLineBytes) return true;
  size_t end = kMaxLineBytes;
  while (end > head_bytes && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
  line.resize(std::max(end, head_bytes));
  return false;
}

class RingSubscriber final : public library_log::Subscriber {
 public:
  explicit RingSubscriber(DiagnosticsLog& log) : log_(log) {}
  Level max_level() const override { return Level::Trace; }
  // Native libraries log through C callbacks: nothing may be thrown back into them.
  void on_record(const library_log::Record& record) override {
    try {
      log_.record(record);
    } catch (...) {
    }
  }

 private:
  DiagnosticsLog& log_;
};

}  // namespace diagnostics_log_detail
}  // namespace

uint64_t unix_millis(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string format_log_line(const library_log::Record& record, std::chrono::system_clock::time_point at) {
  namespace d = diagnostics_log_detail;
  std::string line = std::to_string(unix_millis(at));
  line += ' ';
  line += d::level_name(record.level);
  line += ' ';
  // The head is never cut, however long the target.
  for (size_t i = 0; i < record.target.size();) unicode::append_char(line, unicode::next_char(record.target, i));
  const size_t head = line.size();
  // A field cut short ends the line: what follows it would read as part of it.
  if (!d::append_log_field(line, head, "message", false, record.message)) return line;
  for (const auto& f : record.fields) {
    if (!d::append_log_field(line, head, f.name, f.kind == library_log::Field::Kind::Text, f.value)) break;
  }
  return line;
}

DiagnosticsLog::DiagnosticsLog() { ring_.reserve(kMaxLines); }

void DiagnosticsLog::append(std::string line) {
  std::lock_guard lock(mutex_);
  if (ring_.size() < kMaxLines) {
    ring_.push_back(std::move(line));
    return;
  }
  // The dropped line leaves with `line`, freed after the lock is released.
  std::swap(ring_[oldest_], line);
  oldest_ = (oldest_ + 1) % kMaxLines;
}

void DiagnosticsLog::record(const library_log::Record& record) {
  append(format_log_line(record, std::chrono::system_clock::now()));
}

std::vector<std::string> DiagnosticsLog::lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(ring_.size());
  const auto split = ring_.begin() + static_cast<std::ptrdiff_t>(oldest_);
  out.insert(out.end(), split, ring_.end());
  out.insert(out.end(), ring_.begin(), split);
  return out;
}

DiagnosticsLog& diagnostics_log() {
  // Never destroyed: threads may still log while the process exits.
  static auto* const log = new DiagnosticsLog;
  return *log;
}

void record_log_line(const library_log::Record& record) { diagnostics_log().record(record); }

bool install_diagnostics_log() {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] {
    installed = library_log::install_subscriber_if_none(
        std::make_shared<diagnostics_log_detail::RingSubscriber>(diagnostics_log()));
  });
  return installed;
}

}  // namespace zandrel::diagnostics_log
