#include "zandrel/shared/json.h"

#include <charconv>
#include <cstring>
#include <unordered_set>

#include "platform/text.h"

namespace zandrel::json {

namespace {

std::string with_position(const std::string& message, size_t line, size_t column) {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

const char* kind_name(Value::Kind k) {
  switch (k) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "boolean";
    case Value::Kind::Number:
      return "number";
    case Value::Kind::String:
      return "string";
    case Value::Kind::Array:
      return "array";
    case Value::Kind::Object:
      return "object";
  }
  return "value";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Does the number (valid by the grammar) exceed the largest double? Decided from its decimal
// magnitude; only magnitudes of exactly 308 need the conversion itself.
bool number_overflows(std::string_view t) {
  size_t i = 0;
  if (t[i] == '-') ++i;
  long long int_digits = 0;  // significant digits before the point
  bool nonzero = false;
  long long lead_frac_zeros = 0;
  while (i < t.size() && is_digit(t[i])) {
    if (t[i] != '0' || nonzero) {
      nonzero = true;
      ++int_digits;
    }
    ++i;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) {
      if (!nonzero) {
        if (t[i] == '0') {
          ++lead_frac_zeros;
        } else {
          nonzero = true;
        }
      }
      ++i;
    }
  }
  if (!nonzero) return false;  // zero, however written
  long long exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (t[i] == '+' || t[i] == '-') neg = t[i++] == '-';
    while (i < t.size() && is_digit(t[i])) {
      if (exp < 100000000) exp = exp * 10 + (t[i] - '0');
      ++i;
    }
    if (neg) exp = -exp;
  }
  long long magnitude = (int_digits > 0 ? int_digits - 1 : -(lead_frac_zeros + 1)) + exp;
  if (magnitude < 308) return false;
  if (magnitude > 308) return true;
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  return r.ec == std::errc::result_out_of_range;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Receives nothing: the checks alone.
struct CheckSink {
  static constexpr bool kBuilds = false;
  void begin(Value::Kind, size_t, size_t) {}
  void key(std::string&&) {}
  void scalar(Value&&) {}
  void end() {}
};

// Builds the value on its own stack of open containers.
struct BuildSink {
  static constexpr bool kBuilds = true;
  std::vector<Value> open;
  std::vector<std::string> keys;
  Value result;

  void add(Value&& v) {
    if (open.empty()) {
      result = std::move(v);
    } else if (open.back().kind() == Value::Kind::Array) {
      open.back().items().push_back(std::move(v));
    } else {
      open.back().members().emplace_back(std::move(keys.back()), std::move(v));
    }
  }
  void begin(Value::Kind k, size_t line, size_t column);
  void key(std::string&& k) { keys.back() = std::move(k); }
  void scalar(Value&& v) { add(std::move(v)); }
  void end() {
    Value v = std::move(open.back());
    open.pop_back();
    if (v.kind() == Value::Kind::Object) keys.pop_back();
    add(std::move(v));
  }
};

}  // namespace

class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options) : t_(text), o_(options) {}

  template <class Sink>
  void run(Sink& sink);

  static Value make(Value::Kind k, size_t line, size_t column) {
    Value v;
    v.kind_ = k;
    v.line_ = line;
    v.column_ = column;
    return v;
  }

 private:
  [[noreturn]] void fail(const std::string& message, size_t at) const {
    throw JsonError(message, line_, at - line_start_ + 1);
  }
  [[noreturn]] void fail_here(const std::string& message) const { fail(message, pos_); }
  bool at_end() const { return pos_ >= t_.size(); }

  void skip_ws() {
    while (pos_ < t_.size()) {
      char c = t_[pos_];
      if (c == '\n') {
        ++line_;
        line_start_ = ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else {
        break;
      }
    }
  }

  unsigned hex4(size_t at) {
    if (at + 4 > t_.size()) {
      pos_ = t_.size();
      fail_here("EOF while parsing a string");
    }
    unsigned v = 0;
    for (size_t i = 0; i < 4; ++i) {
      int d = text::hexDigitValue(t_[at + i]);
      if (d < 0) fail("invalid escape", at + i);
      v = (v << 4) | static_cast<unsigned>(d);
    }
    return v;
  }

  // At the opening quote. Appends the decoded text to `out` when given.
  void string(std::string* out) {
    ++pos_;
    for (;;) {
      size_t run = pos_;
      pos_ = text::jsonPlainRunEnd(t_, pos_, true);
      if (out) out->append(t_.data() + run, pos_ - run);
      if (at_end()) fail_here("EOF while parsing a string");
      auto c = static_cast<unsigned char>(t_[pos_]);
      if (c == '"') {
        ++pos_;
        return;
      }
      if (c < 0x20) fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        char32_t cp = 0;
        size_t n =
            text::decodeUtf8Sequence(reinterpret_cast<const unsigned char*>(t_.data()) + pos_, t_.size() - pos_, cp);
        if (n == 0) fail_here("invalid UTF-8 in string");
        if (out) out->append(t_.data() + pos_, n);
        pos_ += n;
        continue;
      }
      // An escape.
      size_t start = pos_;
      if (pos_ + 1 >= t_.size()) {
        pos_ = t_.size();
        fail_here("EOF while parsing a string");
      }
      char e = t_[pos_ + 1];
      pos_ += 2;
      char simple = 0;
      switch (e) {
        case '"':
          simple = '"';
          break;
        case '\\':
          simple = '\\';
          break;
        case '/':
          simple = '/';
          break;
        case 'b':
          simple = '\b';
          break;
        case 'f':
          simple = '\f';
          break;
        case 'n':
          simple = '\n';
          break;
        case 'r':
          simple = '\r';
          break;
        case 't':
          simple = '\t';
          break;
        case 'u':
          break;
        default:
          fail("invalid escape", start + 1);
      }
      if (simple) {
        if (out) out->push_back(simple);
        continue;
      }
      unsigned u = hex4(pos_);
      pos_ += 4;
      char32_t cp = u;
      if (u >= 0xDC00 && u <= 0xDFFF) fail("lone trailing surrogate in hex escape", start);
      if (u >= 0xD800 && u <= 0xDBFF) {
        if (pos_ + 1 >= t_.size() || t_[pos_] != '\\' || t_[pos_ + 1] != 'u') {
          fail("lone leading surrogate in hex escape", start);
        }
        unsigned low = hex4(pos_ + 2);
        if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape", start);
        pos_ += 6;
        cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00);
      }
      if (out) append_utf8(*out, cp);
    }
  }

  // At '-' or a digit; returns the number's text.
  std::string_view number() {
    size_t start = pos_;
    if (t_[pos_] == '-') ++pos_;
    if (at_end()) fail_here("EOF while parsing a value");
    if (t_[pos_] == '0') {
      ++pos_;
    } else if (is_digit(t_[pos_])) {
      while (pos_ < t_.size() && is_digit(t_[pos_])) ++pos_;
    } else {
      fail_here("invalid number");
    }
    if (pos_ < t_.size() && t_[pos_] == '.') {
      ++pos_;
      if (at_end() || !is_digit(t_[pos_])) fail_here(at_end() ? "EOF while parsing a value" : "invalid number");
      while (pos_ < t_.size() && is_digit(t_[pos_])) ++pos_;
    }
    if (pos_ < t_.size() && (t_[pos_] == 'e' || t_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < t_.size() && (t_[pos_] == '+' || t_[pos_] == '-')) ++pos_;
      if (at_end() || !is_digit(t_[pos_])) fail_here(at_end() ? "EOF while parsing a value" : "invalid number");
      while (pos_ < t_.size() && is_digit(t_[pos_])) ++pos_;
    }
    std::string_view text = t_.substr(start, pos_ - start);
    if (number_overflows(text)) fail("number out of range", start);
    return text;
  }

  void literal(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i) {
      if (pos_ + i >= t_.size()) {
        pos_ = t_.size();
        fail_here("EOF while parsing a value");
      }
      if (t_[pos_ + i] != word[i]) fail("expected value", pos_ + i);
    }
    pos_ += word.size();
  }

  template <class Sink>
  void object_key(Sink& sink) {
    if (at_end()) fail_here("EOF while parsing an object");
    if (t_[pos_] != '"') fail_here("key must be a string");
    size_t at = pos_;
    std::string key;
    bool keep = Sink::kBuilds || !o_.allow_duplicate_keys;
    string(keep ? &key : nullptr);
    if (!o_.allow_duplicate_keys) {
      if (!keys_.back().insert(key).second) fail("duplicate key `" + key + "`", at);
    }
    sink.key(std::move(key));
    skip_ws();
    if (at_end()) fail_here("EOF while parsing an object");
    if (t_[pos_] != ':') fail_here("expected `:`");
    ++pos_;
  }

  std::string_view t_;
  const ParseOptions& o_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t line_start_ = 0;
  std::vector<Value::Kind> stack_;
  std::vector<std::unordered_set<std::string>> keys_;
};

template <class Sink>
void Parser::run(Sink& sink) {
  for (;;) {
    // A value starts here.
    skip_ws();
    if (at_end()) fail_here("EOF while parsing a value");
    char c = t_[pos_];
    size_t line = line_, column = pos_ - line_start_ + 1;
    bool opened = false;
    if (c == '{' || c == '[') {
      Value::Kind k = c == '{' ? Value::Kind::Object : Value::Kind::Array;
      if (stack_.size() >= o_.max_depth) fail_here("recursion limit exceeded");
      stack_.push_back(k);
      if (k == Value::Kind::Object && !o_.allow_duplicate_keys) keys_.emplace_back();
      sink.begin(k, line, column);
      ++pos_;
      skip_ws();
      char close = k == Value::Kind::Object ? '}' : ']';
      if (!at_end() && t_[pos_] == close) {
        ++pos_;
        stack_.pop_back();
        if (k == Value::Kind::Object && !o_.allow_duplicate_keys) keys_.pop_back();
        sink.end();
      } else if (k == Value::Kind::Object) {
        object_key(sink);
        opened = true;
      } else {
        opened = true;
      }
    } else if (c == '"') {
      if constexpr (Sink::kBuilds) {
        Value v = make(Value::Kind::String, line, column);
        string(&v.text_);
        sink.scalar(std::move(v));
      } else {
        string(nullptr);
      }
    } else if (c == '-' || is_digit(c)) {
      std::string_view n = number();
      if constexpr (Sink::kBuilds) {
        Value v = make(Value::Kind::Number, line, column);
        v.text_.assign(n);
        sink.scalar(std::move(v));
      }
    } else if (c == 't' || c == 'f') {
      literal(c == 't' ? "true" : "false");
      if constexpr (Sink::kBuilds) {
        Value v = make(Value::Kind::Bool, line, column);
        v.bool_ = c == 't';
        sink.scalar(std::move(v));
      }
    } else if (c == 'n') {
      literal("null");
      if constexpr (Sink::kBuilds) sink.scalar(make(Value::Kind::Null, line, column));
    } else {
      fail_here("expected value");
    }
    if (opened) continue;
    // After a complete value: close containers, or move to the next element.
    for (;;) {
      if (stack_.empty()) {
        skip_ws();
        if (!at_end()) fail_here("trailing characters");
        return;
      }
      skip_ws();
      bool object = stack_.back() == Value::Kind::Object;
      if (at_end()) fail_here(object ? "EOF while parsing an object" : "EOF while parsing a list");
      char d = t_[pos_];
      if (d == ',') {
        ++pos_;
        skip_ws();
        if (!at_end() && t_[pos_] == (object ? '}' : ']')) fail_here("trailing comma");
        if (object) object_key(sink);
        break;
      }
      if (d == (object ? '}' : ']')) {
        ++pos_;
        stack_.pop_back();
        if (object && !o_.allow_duplicate_keys) keys_.pop_back();
        sink.end();
        continue;
      }
      fail_here(object ? "expected `,` or `}`" : "expected `,` or `]`");
    }
  }
}

void BuildSink::begin(Value::Kind k, size_t line, size_t column) {
  open.push_back(Parser::make(k, line, column));
  if (k == Value::Kind::Object) keys.emplace_back();
}

JsonError::JsonError(std::string message, size_t line, size_t column)
    : std::runtime_error(with_position(message, line, column)),
      message_(std::move(message)),
      line_(line),
      column_(column) {}

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}
Value Value::number(std::string text) {
  Value v;
  v.kind_ = Kind::Number;
  v.text_ = std::move(text);
  return v;
}
Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.text_ = std::move(s);
  return v;
}
Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}
Value Value::object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::Object;
  v.members_ = std::move(members);
  return v;
}

void Value::type_error(std::string_view expected) const {
  throw JsonError("invalid type: " + std::string(kind_name(kind_)) + ", expected " + std::string(expected), line_,
                  column_);
}

bool Value::as_bool() const {
  if (kind_ != Kind::Bool) type_error("a boolean");
  return bool_;
}
const std::string& Value::as_string() const {
  if (kind_ != Kind::String) type_error("a string");
  return text_;
}

std::string Value::take_string() {
  as_string();
  return std::move(text_);
}

const std::string& Value::number_text() const {
  if (kind_ != Kind::Number) type_error("a number");
  return text_;
}
double Value::as_double() const {
  const std::string& t = number_text();
  double d = 0;
  std::from_chars(t.data(), t.data() + t.size(), d);  // underflow leaves 0
  return d;
}
int64_t Value::as_i64(int64_t min, int64_t max) const {
  const std::string& t = number_text();
  if (t.find_first_of(".eE") != std::string::npos) type_error("an integer");
  int64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || v < min || v > max) {
    throw JsonError("invalid value: integer `" + t + "`, expected an integer from " + std::to_string(min) + " to " +
                        std::to_string(max),
                    line_, column_);
  }
  return v;
}
uint64_t Value::as_u64(uint64_t max) const {
  const std::string& t = number_text();
  if (t.find_first_of(".eE") != std::string::npos) type_error("an integer");
  uint64_t v = 0;
  auto r = t[0] == '-' ? std::from_chars_result{t.data(), std::errc::result_out_of_range}
                       : std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || v > max) {
    throw JsonError("invalid value: integer `" + t + "`, expected an integer from 0 to " + std::to_string(max), line_,
                    column_);
  }
  return v;
}
const std::vector<Value>& Value::as_array() const {
  if (kind_ != Kind::Array) type_error("an array");
  return items_;
}
const std::vector<Member>& Value::as_object() const {
  if (kind_ != Kind::Object) type_error("an object");
  return members_;
}
const Value* Value::find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

bool Value::operator==(const Value& o) const {
  return kind_ == o.kind_ && bool_ == o.bool_ && text_ == o.text_ && items_ == o.items_ && members_ == o.members_;
}

Value parse(std::string_view text, const ParseOptions& options) {
  Parser p(text, options);
  BuildSink sink;
  p.run(sink);
  return std::move(sink.result);
}

namespace {

struct EventSink {
  static constexpr bool kBuilds = true;
  Events& e;
  void begin(Value::Kind k, size_t line, size_t column) { e.begin(k, line, column); }
  void key(std::string&& k) { e.key(std::move(k)); }
  void scalar(Value&& v) { e.scalar(std::move(v)); }
  void end() { e.end(); }
};

}  // namespace

void read(std::string_view text, const ParseOptions& options, Events& events) {
  Parser p(text, options);
  EventSink sink{events};
  p.run(sink);
}

void check(std::string_view text, const ParseOptions& options) {
  Parser p(text, options);
  CheckSink sink;
  p.run(sink);
}

TextPlace container_end(std::string_view text, size_t offset, size_t line, size_t line_start) {
  size_t at = offset;
  int depth = 0;
  bool in_string = false;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '\n') {
      ++line;
      line_start = at + 1;
    }
    if (in_string) {
      if (c == '\\') {
        ++at;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      break;
    }
  }
  return {at, line, at - line_start + 1};
}

void write_string(std::string& out, std::string_view s) { text::appendJsonString(out, s); }

namespace {

// Iterative as the reader is: a deep value never recurses.
struct WriteFrame {
  const Value* v;
  size_t next;
};

}  // namespace

void write(std::string& out, const Value& root) {
  std::vector<WriteFrame> stack;
  auto scalar = [&](const Value& v) -> bool {
    switch (v.kind()) {
      case Value::Kind::Null:
        out += "null";
        return true;
      case Value::Kind::Bool:
        out += v.as_bool() ? "true" : "false";
        return true;
      case Value::Kind::Number:
        out += v.number_text();
        return true;
      case Value::Kind::String:
        write_string(out, v.as_string());
        return true;
      case Value::Kind::Array:
        out.push_back('[');
        stack.push_back({&v, 0});
        return false;
      case Value::Kind::Object:
        out.push_back('{');
        stack.push_back({&v, 0});
        return false;
    }
    return true;
  };
  scalar(root);
  while (!stack.empty()) {
    WriteFrame& f = stack.back();
    bool object = f.v->kind() == Value::Kind::Object;
    size_t count = object ? f.v->as_object().size() : f.v->as_array().size();
    if (f.next == count) {
      out.push_back(object ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (f.next > 0) out.push_back(',');
    size_t i = f.next++;
    if (object) {
      const Member& m = f.v->as_object()[i];
      write_string(out, m.first);
      out.push_back(':');
      scalar(m.second);
    } else {
      scalar(f.v->as_array()[i]);
    }
  }
}

std::string write(const Value& v) {
  std::string out;
  write(out, v);
  return out;
}

}  // namespace zandrel::json
