#pragma once
// The library's strict JSON reader and compact writer. RFC 8259 exactly: one value with only
// JSON white space around it, no comments, no trailing commas, strict UTF-8, escapes as JSON
// defines them, surrogates only as complete pairs. The reader keeps an explicit stack, so a
// deep document costs memory, never the thread's stack, and nesting stops at a limit.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zandrel::json {

// A document that breaks the rules, or a value of the wrong type or range. `line` and `column`
// (1-based, the column in bytes) are 0 when no position is known.
class JsonError : public std::runtime_error {
 public:
  JsonError(std::string message, size_t line, size_t column);
  const std::string& message() const { return message_; }
  size_t line() const { return line_; }
  size_t column() const { return column_; }

 private:
  std::string message_;
  size_t line_;
  size_t column_;
};

struct ParseOptions {
  // Containers may nest this many levels; one more is refused.
  size_t max_depth = 127;
  // Whether an object may name one key twice (the later occurrence then wins in `find`).
  bool allow_duplicate_keys = true;
};

class Value;
using Member = std::pair<std::string, Value>;

class Value {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Value() = default;
  static Value null() { return Value(); }
  static Value boolean(bool b);
  // `text` must be a JSON number as the grammar spells it.
  static Value number(std::string text);
  static Value string(std::string s);
  static Value array(std::vector<Value> items = {});
  static Value object(std::vector<Member> members = {});

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  size_t line() const { return line_; }
  size_t column() const { return column_; }

  // Typed reading; a value of another kind or out of range throws JsonError at its position.
  bool as_bool() const;
  const std::string& as_string() const;
  // Moves the string out (a reader done with its own tree); the value keeps an empty string.
  std::string take_string();
  // The number's text as written in the document.
  const std::string& number_text() const;
  double as_double() const;
  // Integers only (no fraction or exponent), within [min, max].
  int64_t as_i64(int64_t min = std::numeric_limits<int64_t>::min(),
                 int64_t max = std::numeric_limits<int64_t>::max()) const;
  uint64_t as_u64(uint64_t max = std::numeric_limits<uint64_t>::max()) const;
  const std::vector<Value>& as_array() const;
  const std::vector<Member>& as_object() const;
  // The member of that key (the last one when the document repeats it), or null.
  const Value* find(std::string_view key) const;

  std::vector<Value>& items() { return items_; }
  std::vector<Member>& members() { return members_; }

  // Throws JsonError("invalid type: <what>, expected <expected>") at this value.
  [[noreturn]] void type_error(std::string_view expected) const;

  bool operator==(const Value& o) const;

 private:
  friend class Parser;
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string text_;  // string contents or number text
  std::vector<Value> items_;
  std::vector<Member> members_;
  size_t line_ = 0;
  size_t column_ = 0;
};

// The events of a document as the reader meets them, for typed readers that need no tree.
// `scalar` gets every value that is not a container, with its position; a handler may throw
// JsonError (or Value::type_error) to stop the read.
class Events {
 public:
  virtual ~Events() = default;
  virtual void begin(Value::Kind container, size_t line, size_t column) = 0;
  virtual void key(std::string&& k) = 0;
  virtual void scalar(Value&& v) = 0;
  virtual void end() = 0;
};
void read(std::string_view text, const ParseOptions& options, Events& events);

// Parses exactly one JSON value; throws JsonError with the position of the first fault.
Value parse(std::string_view text, const ParseOptions& options = {});
// The same checks without building the value.
void check(std::string_view text, const ParseOptions& options = {});

// Where a container closes, in text the reader has already accepted: brackets are matched
// outside strings from the opening one at byte `offset`, on line `line` (1-based) that starts at
// byte `line_start`. The closing bracket's offset, line and column (1-based), or the text's end
// when nothing closes it.
struct TextPlace {
  size_t offset = 0;
  size_t line = 1;
  size_t column = 1;
  bool operator==(const TextPlace&) const = default;
};
TextPlace container_end(std::string_view text, size_t offset, size_t line, size_t line_start);

// Compact writing: no white space; strings escape only the quotation mark, the reverse solidus
// and U+0000..U+001F (\b \f \n \r \t, else \u00xx in lower case); other bytes are copied.
void write_string(std::string& out, std::string_view s);
void write(std::string& out, const Value& v);
std::string write(const Value& v);

}  // namespace zandrel::json
