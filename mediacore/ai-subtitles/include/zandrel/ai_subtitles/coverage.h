#pragma once
// Recognition windows: their settings, and the set of media time already recognised. Times are
// milliseconds, ranges half-open [start, end), arithmetic saturates.

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace zandrel {

struct WindowConfig {
  int64_t window = 0;
  int64_t overlap = 0;
  int64_t lookahead = 0;
  float silence = 0;
  bool operator==(const WindowConfig&) const = default;
};

// Brings requested settings into their allowed ranges; never fails.
WindowConfig normalize_window_config(int64_t window, int64_t overlap, int64_t lookahead, float silence);

struct AiRange {
  int64_t start = 0;
  int64_t end = 0;
  bool operator==(const AiRange&) const = default;
};

// Sorted ranges that neither overlap nor touch, each with start < end.
class Coverage {
 public:
  // Marks [start, end) as covered, merging every range it overlaps or touches.
  void insert(int64_t start, int64_t end);
  // Total covered length, saturating.
  int64_t length() const;
  // The first position at or after `from` that no range covers.
  int64_t first_uncovered(int64_t from) const;
  // The next window to recognise from `anchor`: it starts before `limit`, ends by `duration`,
  // and reaches back up to `overlap` into covered audio it follows.
  std::optional<AiRange> next_window(int64_t anchor, int64_t limit, int64_t duration, const WindowConfig& config) const;
  const std::vector<AiRange>& ranges() const { return ranges_; }
  bool empty() const { return ranges_.empty(); }

 private:
  std::vector<AiRange> ranges_;
};

inline int64_t saturating_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}
inline int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}
inline int64_t saturating_mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r))
    return ((a < 0) != (b < 0)) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return r;
}

}  // namespace zandrel
