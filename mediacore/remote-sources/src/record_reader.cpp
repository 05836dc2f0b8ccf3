#include "record_reader.h"

#include <charconv>
#include <cstring>
#include <system_error>

namespace zandrel::remote::reader {

namespace {

using Kind = json::Value::Kind;

// What serde sees in a JSON number: integers that fit u64 or i64 stay integers, everything else
// (fractions, exponents, larger magnitudes) is a double.
struct Number {
  enum Form { Unsigned, Negative, Float } form = Float;
  uint64_t u = 0;
  int64_t i = 0;
  double d = 0;
};

Number classify(const std::string& t) {
  Number n;
  const char* b = t.data();
  const char* e = b + t.size();
  if (t.find_first_of(".eE") == std::string::npos) {
    if (t[0] == '-') {
      if (std::from_chars(b, e, n.i).ec == std::errc()) {
        n.form = Number::Negative;
        return n;
      }
    } else if (std::from_chars(b, e, n.u).ec == std::errc()) {
      n.form = Number::Unsigned;
      return n;
    }
  }
  n.form = Number::Float;
  std::from_chars(b, e, n.d);  // an underflow leaves 0; the parser refused overflows
  return n;
}

// A double as serde prints it: every digit, never an exponent, and ".0" on a whole value.
std::string float_display(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  if (es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  if (exp >= 0) {
    const auto whole = static_cast<size_t>(exp) + 1;
    if (digits.size() <= whole) {
      out += digits;
      out.append(whole - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, whole);
      out.push_back('.');
      out.append(digits, whole);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

// A string as Rust's Debug form writes it.
std::string debug_quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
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
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          out.push_back('}');
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

// Takes the string out of the reader's own tree, or copies it out of the caller's.
std::string string_of(json::Value& v, const Mode& m) {
  // The tree is the reader's own when `take` is set; its strings are not read again.
  if (m.take) return v.take_string();
  return v.as_string();
}

}  // namespace

void fail(const Mode& m, const json::Value& at, const std::string& message) {
  if (!m.positions) throw json::JsonError(message, 0, 0);
  throw json::JsonError(message, at.line(), at.column());
}

void fail_at_end(const Mode& m, const json::Value& container, const std::string& message) {
  if (!m.positions || container.line() == 0) fail(m, container, message);
  // The parser counts lines at "\n" only, as container_end does.
  size_t line_start = 0;
  for (size_t line = 1; line < container.line(); ++line) {
    const size_t nl = m.text.find('\n', line_start);
    if (nl == std::string_view::npos) fail(m, container, message);
    line_start = nl + 1;
  }
  const json::TextPlace end =
      json::container_end(m.text, line_start + container.column() - 1, container.line(), line_start);
  throw json::JsonError(message, end.line, end.column);
}

std::string unexpected(const json::Value& v, bool redact) {
  switch (v.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      if (redact) return "boolean";
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Number: {
      const Number n = classify(v.number_text());
      if (n.form == Number::Float) return redact ? "floating point" : "floating point `" + float_display(n.d) + "`";
      return redact ? "integer" : "integer `" + v.number_text() + "`";
    }
    case Kind::String:
      return redact ? "string" : "string " + debug_quoted(v.as_string());
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

void invalid_type(const Mode& m, const json::Value& v, std::string_view expected) {
  fail(m, v, "invalid type: " + unexpected(v, m.redact) + ", expected " + std::string(expected));
}

std::string expected_names(std::span<const std::string_view> names) {
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

std::string in_sequence(size_t count) {
  return count == 1 ? "1 element in sequence" : std::to_string(count) + " elements in sequence";
}

std::string text(json::Value& v, const Mode& m) {
  if (v.kind() != Kind::String) invalid_type(m, v, "a string");
  return string_of(v, m);
}

std::optional<std::string> optional_text(json::Value& v, const Mode& m) {
  if (v.is_null()) return std::nullopt;
  return text(v, m);
}

bool boolean(const json::Value& v, const Mode& m) {
  if (v.kind() != Kind::Bool) invalid_type(m, v, "a boolean");
  return v.as_bool();
}

int64_t i64(const json::Value& v, const Mode& m) {
  if (v.kind() != Kind::Number) invalid_type(m, v, "i64");
  const Number n = classify(v.number_text());
  switch (n.form) {
    case Number::Negative:
      return n.i;
    case Number::Unsigned:
      if (n.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(n.u);
      fail(m, v,
           m.redact ? "invalid value: integer, expected i64"
                    : "invalid value: integer `" + v.number_text() + "`, expected i64");
    case Number::Float:
      break;
  }
  invalid_type(m, v, "i64");
}

std::optional<int64_t> optional_i64(const json::Value& v, const Mode& m) {
  if (v.is_null()) return std::nullopt;
  return i64(v, m);
}

std::optional<double> optional_f64(const json::Value& v, const Mode& m) {
  if (v.is_null()) return std::nullopt;
  if (v.kind() != Kind::Number) invalid_type(m, v, "f64");
  const Number n = classify(v.number_text());
  switch (n.form) {
    case Number::Unsigned:
      return static_cast<double>(n.u);
    case Number::Negative:
      return static_cast<double>(n.i);
    case Number::Float:
      break;
  }
  return n.d;
}

std::map<std::string, std::string> text_map(json::Value& v, const Mode& m) {
  if (v.kind() != Kind::Object) invalid_type(m, v, "a map");
  std::map<std::string, std::string> out;
  for (json::Member& member : v.members()) {
    std::string value = text(member.second, m);
    std::string key = m.take ? std::move(member.first) : member.first;
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return out;
}

size_t variant(const json::Value& v, const Mode& m, std::span<const std::string_view> names,
               std::string_view enum_name) {
  auto lookup = [&](const std::string& tag, const json::Value& at) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == tag) return i;
    }
    fail(m, at,
         (m.redact ? std::string("unknown variant") : "unknown variant `" + tag + "`") + ", expected " +
             expected_names(names));
  };
  if (v.kind() == Kind::String) return lookup(v.as_string(), v);
  if (v.kind() == Kind::Object) {
    const auto& members = v.as_object();
    if (members.size() != 1) fail(m, v, "invalid value: map, expected map with a single key");
    const size_t i = lookup(members[0].first, v);
    const json::Value& unit = members[0].second;
    const bool empty_map = m.buffered && unit.kind() == Kind::Object && unit.as_object().empty();
    if (!unit.is_null() && !empty_map) invalid_type(m, unit, "unit");
    return i;
  }
  invalid_type(m, v, "enum " + std::string(enum_name));
}

Content content_of(json::Value& v, const Shape& s, const Mode& m) {
  Content c;
  c.container = &v;
  if (v.kind() == Kind::Object) {
    c.members = v.members();
  } else if (v.kind() == Kind::Array) {
    c.items = v.items();
    c.object = false;
  } else {
    invalid_type(m, v, s.name);
  }
  return c;
}

size_t field_index(const Shape& s, std::string_view key, size_t hint) {
  // Writers put the fields in order, so the next field is the likely one.
  if (hint < s.keys.size() && s.keys[hint] == key) return hint;
  for (size_t i = 0; i < s.keys.size(); ++i) {
    if (s.keys[i] == key) return i;
  }
  return kNoField;
}

void write_int(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_opt_int(std::string& out, const std::optional<int64_t>& v) {
  if (v) {
    write_int(out, *v);
  } else {
    out += "null";
  }
}

void write_opt_string(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    json::write_string(out, *v);
  } else {
    out += "null";
  }
}

void write_text_map(std::string& out, const std::map<std::string, std::string>& map) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out.push_back(',');
    first = false;
    json::write_string(out, key);
    out.push_back(':');
    json::write_string(out, value);
  }
  out.push_back('}');
}

}  // namespace zandrel::remote::reader
