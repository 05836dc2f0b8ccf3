#pragma once
// The monotonic clock in the units capture and encoding stamp their frames with.

#include <chrono>
#include <cstdint>

namespace m1 {

inline int64_t steady_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
inline int64_t steady_ms() { return steady_us() / 1000; }

}  // namespace m1
