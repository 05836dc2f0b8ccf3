#pragma once
// Field rules the media-server models add to the record reader core: optional flags, counts,
// bytes and lists. Failures throw json::JsonError like the core's.

#include <cstdint>
#include <optional>
#include <vector>

#include "record_reader.h"
#include "zandrel/shared/json.h"

namespace zandrel::remote::models {

std::optional<bool> optional_flag(const json::Value& v, const reader::Mode& m);
// An integer without fraction or exponent, from 0 to `max`.
uint64_t unsigned_int(const json::Value& v, const reader::Mode& m, uint64_t max, std::string_view expected);
std::optional<uint64_t> optional_count(const json::Value& v, const reader::Mode& m);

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

// The parse every media-server reply shares: one value, JSON white space around it, repeated
// keys kept, nesting refused beyond the parser's limit.
json::ParseOptions reply_parse_options();

}  // namespace zandrel::remote::models
