#pragma once
// Field rules the media-server models add to the record reader core: optional flags, counts,
// bytes, lists, and the field tables the model readers are written as. Failures throw
// json::JsonError like the core's.

#include <cassert>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "record_reader.h"
#include "zandrel/shared/json.h"

namespace zandrel::remote::models {

std::optional<bool> optional_flag(const json::Value& v, const reader::Mode& m);
// An integer without fraction or exponent, from 0 to `max`.
uint64_t unsigned_int(const json::Value& v, const reader::Mode& m, uint64_t max, std::string_view expected);
std::optional<uint64_t> optional_count(const json::Value& v, const reader::Mode& m);

// Content parsed by the caller: read only (nothing is moved out), and no failure names text.
inline reader::Mode content_mode() {
  reader::Mode m = reader::Mode::of_content(false);
  m.redact = true;
  return m;
}

template <auto Read>
auto read_content_of(const json::Value& v) {
  // `take` is off, so the caller's value is only read.
  return Read(const_cast<json::Value&>(v), content_mode());
}

// A JSON array read element by element; the first failing element fails the list.
template <class T, class Read>
std::vector<T> list(json::Value& v, const reader::Mode& m, Read&& read) {
  if (v.kind() != json::Value::Kind::Array) reader::invalid_type(m, v, "a sequence");
  std::vector<T> out;
  out.reserve(v.items().size());
  for (json::Value& x : v.items()) out.push_back(read(x, m));
  return out;
}

template <class T, class Read>
std::optional<std::vector<T>> optional_list(json::Value& v, const reader::Mode& m, Read&& read) {
  if (v.is_null()) return std::nullopt;
  return list<T>(v, m, read);
}

// List readers for field tables: `list_of<read_chapter>` reads a list of chapters.
template <auto Read>
auto list_of(json::Value& v, const reader::Mode& m) {
  return list<std::invoke_result_t<decltype(Read), json::Value&, const reader::Mode&>>(v, m, Read);
}

template <auto Read>
auto optional_list_of(json::Value& v, const reader::Mode& m) {
  return optional_list<std::invoke_result_t<decltype(Read), json::Value&, const reader::Mode&>>(v, m, Read);
}

// One field of a record: where its value goes, and `Read` reads it (named at compile time, so
// the call can be inlined as a hand-written switch would).
template <auto Read, class T>
struct Into {
  T& target;
  void operator()(json::Value& v, const reader::Mode& m) const { target = Read(v, m); }
};

template <auto Read, class T>
Into<Read, T> into(T& target) {
  return {target};
}

// Reads a record whose fields, in the order of the shape's keys, are `fields`.
template <class... Fields>
void read_fields(json::Value& v, const reader::Shape& s, const reader::Mode& m, Fields... fields) {
  assert(sizeof...(Fields) == s.keys.size());
  reader::read_record(v, s, m, [&](size_t f, json::Value& x) {
    [&]<size_t... I>(std::index_sequence<I...>) { (void)((f == I && (fields(x, m), true)) || ...); }
    (std::index_sequence_for<Fields...>{});
  });
}

// The parse every media-server reply shares: one value, JSON white space around it, repeated
// keys kept, nesting refused beyond the parser's limit.
json::ParseOptions reply_parse_options();

}  // namespace zandrel::remote::models
