#pragma once
// Commands from the session to a worker, and the queue that carries them: a newer seek
// replaces a queued one, and a burst of keyframe seeks (a dragged seek bar) is held back so
// that a worker sees at most one every 16 ms.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "zandrel/player_core/monotonic_clock.h"

namespace zandrel::player_core {

struct WorkerCommand {
  enum class Kind : uint8_t { Seek, SwitchTrack, FallbackToSoftware, Stop };
  Kind kind = Kind::Stop;
  bool exact = false;       // Seek: decode and drop the frames before the target
  int64_t position_ms = 0;  // Seek: the target; SwitchTrack, FallbackToSoftware: where to resume
  uint64_t generation = 0;
  std::optional<uint32_t> stream;  // SwitchTrack: none plays no stream of this kind

  static WorkerCommand seek(int64_t target_ms, bool exact, uint64_t generation) {
    return {Kind::Seek, exact, target_ms < 0 ? 0 : target_ms, generation, std::nullopt};
  }
  static WorkerCommand switch_track(int64_t position_ms, uint64_t generation, std::optional<uint32_t> stream) {
    return {Kind::SwitchTrack, false, position_ms, generation, stream};
  }
  static WorkerCommand fallback_to_software(int64_t position_ms, uint64_t generation) {
    return {Kind::FallbackToSoftware, false, position_ms < 0 ? 0 : position_ms, generation, std::nullopt};
  }
  static WorkerCommand stop() { return {}; }
  bool operator==(const WorkerCommand&) const = default;
};

inline constexpr std::chrono::nanoseconds kFastSeekHold = std::chrono::milliseconds(16);

// Pushed by the session (and by a video decode thread for its own fallback), popped by the
// worker's command-reading thread. Pop never waits; popping an empty queue takes no lock.
class WorkerCommandQueue {
 public:
  explicit WorkerCommandQueue(const MonotonicClock& clock = steady_monotonic_clock()) : clock_(clock) {}

  void push(const WorkerCommand& command);
  std::optional<WorkerCommand> pop();
  bool has_pending() const { return non_empty_.load(std::memory_order_acquire); }
  // For an idle worker: waits until something is queued or the time passes. A held seek
  // makes this return while pop still answers nothing.
  void wait_for_command(std::chrono::nanoseconds timeout);

 private:
  struct Entry {
    WorkerCommand command;
    std::optional<MonoInstant> not_before;
  };
  const MonotonicClock& clock_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Entry> entries_;
  std::optional<MonoInstant> last_fast_seek_at_;
  std::atomic<bool> non_empty_{false};
};

}  // namespace zandrel::player_core
