#pragma once
// The session's seek generation and its playback clock: the position in milliseconds,
// driven by the audio output's clock while it has a position for the current generation and
// by the monotonic wall clock otherwise.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "zandrel/player_core/monotonic_clock.h"

namespace zandrel::player_core {

// One per session; only grows. Starts at 1.
class GenerationCounter {
 public:
  uint64_t current() const { return value_.load(); }
  // Takes a new generation and returns it.
  uint64_t advance() { return value_.fetch_add(1) + 1; }

 private:
  std::atomic<uint64_t> value_{1};
};

// The audio output's clock as the playback clock sees it (the output itself lives with the
// audio output; the clock relies on nothing else).
class AudioOutputClock {
 public:
  virtual ~AudioOutputClock() = default;
  // The output's position for that generation, or none (not running, another generation).
  virtual std::optional<int64_t> position_ms(MonoInstant now, uint64_t generation) = 0;
  // True when the output is not running, the generation moved, or its data is out of date.
  virtual bool is_stale(MonoInstant now) = 0;
  virtual bool is_running() = 0;
};

inline constexpr uint32_t kMinSpeedPercent = 25;
inline constexpr uint32_t kMaxSpeedPercent = 400;
inline constexpr int64_t kMaxAudioDelayMs = 2000;

uint32_t clamp_speed_percent(uint32_t percent);
int64_t clamp_audio_delay_ms(int64_t ms);

struct PlaybackClockStart {
  int64_t position_ms = 0;  // negative counts as 0
  int64_t audio_delay_ms = 0;
  uint32_t speed_percent = 100;
  bool paused = false;
};

// Shared by the control thread and the presenter. Every field is a single relaxed atomic:
// a query racing a re-base may use the old base, and the next query corrects it.
class PlaybackClock {
 public:
  PlaybackClock(std::shared_ptr<GenerationCounter> generation, std::shared_ptr<AudioOutputClock> audio_clock,
                PlaybackClockStart start);

  // The position at `now`. Never blocks, never allocates.
  int64_t now_ms(MonoInstant now);
  // The position last computed, without computing.
  int64_t position_ms() const { return position_ms_.load(std::memory_order_relaxed); }

  void rebase(int64_t position_ms);
  void set_paused(bool paused);
  void set_speed(uint32_t percent);
  // Already clamped by the caller.
  void set_audio_delay(int64_t ms);
  // Ends the start hold: from now on the position moves while not paused.
  void release_hold();
  void set_audio_ended_generation(uint64_t generation);

  bool paused() const { return paused_.load(std::memory_order_relaxed); }
  bool holding() const { return holding_.load(std::memory_order_relaxed); }
  uint32_t speed_percent() const { return speed_percent_.load(std::memory_order_relaxed); }
  int64_t audio_delay_ms() const { return audio_delay_ms_.load(std::memory_order_relaxed); }
  uint64_t audio_ended_generation() const { return audio_ended_generation_.load(std::memory_order_relaxed); }
  const std::shared_ptr<GenerationCounter>& generation() const { return generation_; }

 private:
  std::shared_ptr<GenerationCounter> generation_;
  std::shared_ptr<AudioOutputClock> audio_clock_;
  std::atomic<int64_t> base_ms_;
  std::atomic<int64_t> audio_delay_ms_;
  std::atomic<uint64_t> audio_ended_generation_{0};
  std::atomic<uint64_t> anchor_ns_{0};
  std::atomic<int64_t> position_ms_;
  std::atomic<uint32_t> speed_percent_;
  std::atomic<bool> paused_;
  std::atomic<bool> holding_{true};
};

}  // namespace zandrel::player_core
