#pragma once

// Whether a manual clock holds a timer of exactly this delay (a retry or back-off waiting).
#include <algorithm>
#include <chrono>

#include "core/clock.h"

namespace velmora::test_support {

inline bool hasPendingDelay(const ManualClock& clock, std::chrono::milliseconds delay) {
  const auto delays = clock.pendingDelays();
  return std::find(delays.begin(), delays.end(), delay) != delays.end();
}

}  // namespace velmora::test_support
