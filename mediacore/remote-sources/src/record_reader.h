#pragma once
// The one strict reader behind every host-facing record. A record comes as an object (keys
// exact, unknown keys skipped with their value, a field given twice an error, the first missing
// required field in field order an error) or as an array of its values in field order. Failures
// throw json::JsonError in serde's wording, with the value's line and column when the record
// was read from text and 0, 0 when it came as content parsed by the caller.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zandrel/remote_sources/records.h"
#include "zandrel/shared/json.h"

namespace zandrel::remote::reader {

inline constexpr size_t kNoField = std::numeric_limits<size_t>::max();

struct Mode {
  std::string_view text;   // the document, to place failures (positions only)
  bool positions = false;  // failures give the line and column of the offending value
  bool redact = false;     // failures name what was found by its kind only, never its text
  bool take = false;       // the tree is the reader's own: strings are moved out of it
  bool buffered = false;   // parsed content: a kind may also be written {"video":{}}

  // A whole document the reader parsed itself.
  static constexpr Mode of_text(std::string_view text, bool redact = false) {
    Mode m;
    m.text = text;
    m.positions = true;
    m.redact = redact;
    m.take = true;
    return m;
  }
  // Content parsed by the caller; `take` when the tree is the reader's own after all.
  static constexpr Mode of_content(bool take) {
    Mode m;
    m.take = take;
    m.buffered = true;
    return m;
  }
};

[[noreturn]] void fail(const Mode& m, const json::Value& at, const std::string& message);
// Placed at the closing bracket of `container`, where serde notices what is missing.
[[noreturn]] void fail_at_end(const Mode& m, const json::Value& container, const std::string& message);
// serde's name of an unexpected value: `string "abc"`, `integer `5``, `map`, ...
std::string unexpected(const json::Value& v, bool redact);
[[noreturn]] void invalid_type(const Mode& m, const json::Value& v, std::string_view expected);
// "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);
// "1 element in sequence", "5 elements in sequence".
std::string in_sequence(size_t count);

// Field values.
std::string text(json::Value& v, const Mode& m);
std::optional<std::string> optional_text(json::Value& v, const Mode& m);
bool boolean(const json::Value& v, const Mode& m);
int64_t i64(const json::Value& v, const Mode& m);
std::optional<int64_t> optional_i64(const json::Value& v, const Mode& m);
std::optional<double> optional_f64(const json::Value& v, const Mode& m);
// An object of strings; a key given twice keeps the later value.
std::map<std::string, std::string> text_map(json::Value& v, const Mode& m);
// A unit variant: its text, or an object of one member whose key is the text and whose value
// is null (or {} in buffered content). The index into `names`.
size_t variant(const json::Value& v, const Mode& m, std::span<const std::string_view> names,
               std::string_view enum_name);

// A record's fields as the readers see them.
struct Shape {
  std::string_view name;  // "struct RemoteMediaEntry": expected when the value is no record
  std::span<const std::string_view> keys;
  uint64_t required = 0;        // bit i: field i must be given (object form)
  size_t min_items = 0;         // array form: fewer elements fail
  std::string_view count_text;  // "struct RemoteMediaEntry with 25 elements"
};

constexpr uint64_t all_fields(size_t n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

// The members or elements of a record, as a value holds them or as the envelope hands them on.
struct Content {
  const json::Value* container = nullptr;  // for the place of a missing field
  std::span<json::Member> members;
  std::span<json::Value> items;
  bool object = true;
  size_t skip = kNoField;  // a member the envelope has consumed (its tag)
};

// Content of an object or an array; anything else fails "invalid type ..., expected <name>".
Content content_of(json::Value& v, const Shape& s, const Mode& m);

size_t field_index(const Shape& s, std::string_view key, size_t hint);

// Hands field(index, value) every field given, in document order (object form) or field order
// (array form), then checks what is missing or left over.
template <class Field>
void read_content(const Content& c, const Shape& s, const Mode& m, Field&& field) {
  const size_t n = s.keys.size();
  if (c.object) {
    uint64_t seen = 0;
    size_t hint = 0;
    for (size_t i = 0; i < c.members.size(); ++i) {
      if (i == c.skip) continue;
      json::Member& member = c.members[i];
      const size_t f = field_index(s, member.first, hint);
      if (f == kNoField) continue;
      const uint64_t bit = uint64_t{1} << f;
      if (seen & bit) fail(m, member.second, "duplicate field `" + std::string(s.keys[f]) + "`");
      seen |= bit;
      hint = f + 1;
      field(f, member.second);
    }
    const uint64_t missing = s.required & ~seen;
    if (missing) {
      size_t f = 0;
      while (!(missing & (uint64_t{1} << f))) ++f;
      fail_at_end(m, *c.container, "missing field `" + std::string(s.keys[f]) + "`");
    }
    return;
  }
  const size_t given = c.items.size();
  for (size_t i = 0; i < given && i < n; ++i) field(i, c.items[i]);
  if (given < s.min_items) {
    fail_at_end(m, *c.container, "invalid length " + std::to_string(given) + ", expected " + std::string(s.count_text));
  }
  if (given > n) {
    fail_at_end(m, *c.container, "invalid length " + std::to_string(given) + ", expected " + in_sequence(n));
  }
}

template <class Field>
void read_record(json::Value& v, const Shape& s, const Mode& m, Field&& field) {
  read_content(content_of(v, s, m), s, m, std::forward<Field>(field));
}

// Shared by the entry, list and envelope readers.
RemoteMediaEntry read_entry(json::Value& v, const Mode& m);
std::vector<RemoteMediaEntry> read_entry_list(json::Value& v, const Mode& m);
PlaybackReport read_report(json::Value& v, const Mode& m);

// Pieces of the compact writers.
void write_int(std::string& out, int64_t v);
void write_opt_int(std::string& out, const std::optional<int64_t>& v);
void write_opt_string(std::string& out, const std::optional<std::string>& v);
// A string map as an object, in the map's order.
void write_text_map(std::string& out, const std::map<std::string, std::string>& map);

}  // namespace zandrel::remote::reader
