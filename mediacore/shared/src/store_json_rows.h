#pragma once
// What the store's readers of JSON rows share: a row is an object whose known keys name its
// columns (in any order, others skipped, none twice) or an array of the columns in order.
#include <array>
#include <string>
#include <string_view>
#include <unordered_set>

#include "zandrel/shared/json.h"

namespace zandrel::storage::json_rows {

inline const char* kind_name(json::Value::Kind k) {
  switch (k) {
    case json::Value::Kind::Null:
      return "null";
    case json::Value::Kind::Bool:
      return "boolean";
    case json::Value::Kind::Number:
      return "number";
    case json::Value::Kind::String:
      return "string";
    case json::Value::Kind::Array:
      return "array";
    case json::Value::Kind::Object:
      return "object";
  }
  return "value";
}

[[noreturn]] inline void wrong_type(json::Value::Kind k, std::string_view expected, size_t line, size_t column) {
  throw json::JsonError("invalid type: " + std::string(kind_name(k)) + ", expected " + std::string(expected), line,
                        column);
}

// The column a key names, -1 for another key.
template <size_t N>
int column_of(const std::array<std::string_view, N>& names, std::string_view key) {
  for (size_t i = 0; i < N; ++i) {
    if (key == names[i]) return static_cast<int>(i);
  }
  return -1;
}

// The keys met in one row object.
class RowKeys {
 public:
  // Notes the key of `column` (-1: another key); true when the row had it already.
  bool repeated(int column, std::string_view key) {
    if (column >= 0) {
      const bool seen = has(column);
      columns_ |= 1u << column;
      return seen;
    }
    return !others_.emplace(key).second;
  }
  bool has(int column) const { return (columns_ >> column) & 1u; }
  void clear() {
    columns_ = 0;
    others_.clear();
  }

 private:
  unsigned columns_ = 0;
  std::unordered_set<std::string> others_;  // a set: a row may carry thousands of keys
};

}  // namespace zandrel::storage::json_rows
