#pragma once
// The monotonic time the playback clock and the command queue read. Injectable, so that
// holds and wall-clock advances are tested by moving a manual clock instead of sleeping.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zandrel::player_core {

using MonoInstant = std::chrono::steady_clock::time_point;

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual MonoInstant now() const = 0;
};

// std::chrono::steady_clock.
const MonotonicClock& steady_monotonic_clock();

// A clock that moves only when told; safe to read from any thread.
class ManualMonotonicClock final : public MonotonicClock {
 public:
  explicit ManualMonotonicClock(std::chrono::nanoseconds start = std::chrono::seconds(1)) : ns_(start.count()) {}
  MonoInstant now() const override {
    return MonoInstant(std::chrono::nanoseconds(ns_.load(std::memory_order_relaxed)));
  }
  void advance(std::chrono::nanoseconds d) { ns_.fetch_add(d.count(), std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> ns_;
};

// Nanoseconds since the clock's epoch; an instant before the epoch counts as 0.
inline uint64_t instant_ns(MonoInstant t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

}  // namespace zandrel::player_core
