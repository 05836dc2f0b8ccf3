#pragma once

// What the viewer's benchmarks share: the monotonic clock in microseconds and the machine's load.

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>

namespace viewer_bench {

inline int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The load averages of 1, 5 and 15 minutes, as /proc/loadavg gives them.
inline std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace viewer_bench
