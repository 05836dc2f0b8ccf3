#pragma once
// The media library's log: records with a level, a target and ordered fields, handed to one
// process-wide subscriber. Without a subscriber nothing is formatted or kept.

#include <charconv>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zandrel::library_log {

enum class Level : uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A named value. Non-text values keep their written form in `value` (fixed when the field is
// made), so that a float32 is written as itself (0.1f as "0.1") and not as the double it widens to.
struct Field {
  enum class Kind : uint8_t { Text, Boolean, Integer, Float };  // not "Bool": X11 defines it as a macro
  std::string name;
  std::string value;
  Kind kind = Kind::Text;
  bool operator==(const Field&) const = default;

  static Field text(std::string name, std::string value) { return {std::move(name), std::move(value), Kind::Text}; }
  static Field boolean(std::string name, bool value) {
    return {std::move(name), value ? "true" : "false", Kind::Boolean};
  }
  template <std::integral T>
  requires(!std::same_as<T, bool>) static Field integer(std::string name, T value) {
    char buf[48];
    const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    return {std::move(name), std::string(buf, end), Kind::Integer};
  }
  // Shortest round-trip form; a whole number keeps ".0" (1.0, not 1).
  static Field real(std::string name, double value);
  static Field real(std::string name, float value);
};

struct Record {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<Field> fields;
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // The most verbose level this subscriber takes.
  virtual Level max_level() const = 0;
  // Called on the thread that logs; may be called from several threads at once.
  virtual void on_record(const Record& record) = 0;
};

// Replaces the process-wide subscriber (none: logging stops). Returns the previous one.
std::shared_ptr<Subscriber> set_subscriber(std::shared_ptr<Subscriber> subscriber);
// Installs `subscriber` only while none is installed (one installed earlier, e.g. by the host,
// wins). Returns whether it was installed.
bool install_subscriber_if_none(std::shared_ptr<Subscriber> subscriber);
// Whether a record of this level would reach the subscriber now.
bool enabled(Level level);
void log(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {});

// A native library's message: invalid UTF-8 becomes U+FFFD, trailing Unicode white space is
// removed, and an empty result is dropped; logged when the level is enabled.
void forward_native(std::string_view target, Level level, std::string_view text);
// The text as forward_native passes it on.
std::string clean_native_text(std::string_view text);

}  // namespace zandrel::library_log
