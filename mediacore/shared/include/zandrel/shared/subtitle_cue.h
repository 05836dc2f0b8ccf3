#pragma once
// One replaceable subtitle cue, as recognition produces it and as the store keeps it.

#include <cstdint>
#include <optional>
#include <string>

namespace zandrel {

struct Cue {
  uint64_t id = 0;  // later results may replace the cue of the same id
  int64_t start_ms = 0;
  int64_t end_ms = 0;  // exclusive
  std::string text;
  std::optional<std::string> translated_text;
  bool is_final = false;  // false for an interim recognition result
  bool operator==(const Cue&) const = default;
};

}  // namespace zandrel
