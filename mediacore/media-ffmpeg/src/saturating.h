#pragma once
// Saturating arithmetic on FFmpeg's 64-bit timestamps, shared by the decoders.

#include <cstdint>
#include <limits>

namespace zandrel::media {

inline constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

inline int64_t add_sat(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kI64Max : std::numeric_limits<int64_t>::min();
  return r;
}

}  // namespace zandrel::media
