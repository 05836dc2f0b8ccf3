#pragma once
// The audio output a worker plays into: interleaved 32-bit float frames in the output's own
// format, a 200 ms queue, volume and mute applied by the output's rendering thread, and the
// device clock that drives playback positions. One output per audio worker.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zandrel::platform_linux {

using Instant = std::chrono::steady_clock::time_point;

struct AudioFormat {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  bool operator==(const AudioFormat&) const = default;
};

// A format, or the error text the caller shows.
using AudioOpenResult = std::variant<AudioFormat, std::string>;

struct DeviceUnchanged {};
struct DeviceChanged {
  AudioFormat format;
};
struct DeviceError {
  std::string message;
};
using DeviceCheck = std::variant<DeviceUnchanged, DeviceChanged, DeviceError>;

// The clock of one output, shared with whoever reads playback positions. Positions are in the
// audio timeline that the output's resets and writes set up.
class AudioOutputClock {
 public:
  // None unless running and `generation` is the clock's; frozen while paused; else the base plus
  // the time played since the device's last timestamp, scaled by speed, never below the last
  // reported position.
  std::optional<int64_t> position_ms(Instant now, uint64_t generation) const;
  bool is_stale(Instant now) const;
  bool is_running() const;

  // The output's side.
  void set_running(bool running);
  void rebase(int64_t time_ms, uint64_t generation, std::optional<uint32_t> speed, Instant now);
  void set_paused(bool paused, Instant now);
  // The device says: at `at`, `played_us` of this generation's audio had been played since the
  // last rebase; the timestamp is good until `valid_until`.
  void report(Instant at, double played_us, Instant valid_until);
  uint64_t generation() const;
  uint32_t speed() const;

 private:
  double unlocked_position(Instant now) const;
  double unlocked_played_us(Instant now) const;

  mutable std::mutex m_;
  bool running_ = false;
  bool paused_ = false;
  uint64_t generation_ = 0;
  uint64_t report_generation_ = 0;
  double base_ms_ = 0;
  uint32_t speed_ = 100;
  double frozen_ms_ = 0;
  bool has_report_ = false;
  Instant report_at_{};
  double report_played_us_ = 0;
  double offset_us_ = 0;  // played amount at the base position
  double pause_played_us_ = 0;
  Instant valid_until_{};
  mutable double floor_ms_ = 0;
};

class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  virtual AudioOpenResult open_running() = 0;
  virtual AudioOpenResult open_paused() = 0;
  // Interleaved samples; returns how many it took (whole frames, up to 200 ms queued).
  virtual size_t write(const float* samples, size_t count, int64_t time_ms, uint64_t generation) = 0;
  virtual void reset(int64_t time_ms, uint64_t generation) = 0;
  virtual void reset_with_speed(int64_t time_ms, uint64_t generation, uint32_t speed) = 0;
  virtual void set_paused(bool paused) = 0;
  virtual void set_volume(float volume, bool muted) = 0;
  virtual bool has_failed() = 0;
  virtual DeviceCheck reopen_if_device_changed() = 0;
  virtual std::shared_ptr<AudioOutputClock> clock_handle() = 0;
  virtual void stop() = 0;
};

// The queue and clock bookkeeping every output shares; the rendering side pulls from it.
class AudioQueue {
 public:
  explicit AudioQueue(std::shared_ptr<AudioOutputClock> clock) : clock_(std::move(clock)) {}

  void configure(AudioFormat format);
  AudioFormat format() const;
  void set_running(bool running);
  bool running() const;
  size_t write(const float* samples, size_t count, int64_t time_ms, uint64_t generation, Instant now);
  void reset(int64_t time_ms, uint64_t generation, std::optional<uint32_t> speed, Instant now);
  void set_volume(float volume, bool muted);
  // Up to `frames` frames with the gain applied, into `dst`; the number of frames given.
  size_t pull(float* dst, size_t frames);
  size_t queued_frames() const;
  // Frames pulled since the last rebase (what the device has been given of this generation).
  uint64_t pulled_since_rebase() const;
  const std::shared_ptr<AudioOutputClock>& clock() const { return clock_; }

 private:
  mutable std::mutex m_;
  std::shared_ptr<AudioOutputClock> clock_;
  AudioFormat format_;
  bool running_ = false;
  std::vector<float> ring_;
  size_t head_ = 0;
  size_t size_ = 0;  // samples
  uint64_t generation_ = 0;
  uint64_t pulled_ = 0;
  float gain_ = 1.0f;
};

float output_gain(float volume, bool muted);

}  // namespace zandrel::platform_linux
