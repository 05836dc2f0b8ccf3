#pragma once
// The audio output a worker plays into: interleaved 32-bit float frames in the output's own
// format, at most 200 ms queued in a lock-free ring, volume and mute applied by the output's
// rendering thread, and the device clock that drives playback positions. One output per audio
// worker; its operations come from one thread at a time, its clock is read from any.
//
// Every output shares the pieces below: the state of atomics the rendering thread and the clocks
// read (`AudioShared`), the ring of samples tagged with the stream generation they were written
// under, the render side that drains it into device buffers (`AudioRenderer`) and the writer
// side with opening, retries and reopening (`RingAudioOutput`). A device backend supplies only
// its rendering loop.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "zandrel/platform_linux/platform_error.h"
#include "zandrel/shared/channel.h"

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

// Time for the rendering threads and retries: the steady clock, or a manual one that tests advance.
class PacingClock {
 public:
  virtual ~PacingClock() = default;
  virtual Instant now() = 0;
  // Blocks until now() >= t or `stop()` holds after a notify().
  virtual void wait_until(Instant t, const std::function<bool()>& stop) = 0;
  virtual void notify() = 0;
};

class SteadyPacingClock final : public PacingClock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  void wait_until(Instant t, const std::function<bool()>& stop) override;
  void notify() override;

 private:
  std::mutex m_;
  std::condition_variable cv_;
};

class ManualPacingClock final : public PacingClock {
 public:
  explicit ManualPacingClock(Instant start = Instant{} + std::chrono::hours(1)) : now_(start) {}
  Instant now() override;
  void wait_until(Instant t, const std::function<bool()>& stop) override;
  void notify() override;
  void advance(std::chrono::nanoseconds d);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  Instant now_;
};

// Device times are nanoseconds of the steady clock (an instant before its epoch counts as 0).
inline uint64_t device_time_ns(Instant t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

inline constexpr uint32_t kAudioMinSpeedPercent = 25;
inline constexpr uint32_t kAudioMaxSpeedPercent = 400;

// Linear gain: 0 when muted, else the volume within 0..=2 (a non-finite volume plays at 1).
float output_gain(float volume, bool muted);

// What the writer, the rendering thread and every clock share; each field is one atomic word.
// The first cache line holds what a clock read needs and the rendering thread writes.
struct AudioShared {
  // Odd while the rendering thread writes a clock sample.
  alignas(64) std::atomic<uint64_t> sequence{0};
  // Bumped for every new stream; tags the ring's samples.
  std::atomic<uint64_t> generation{1};
  // Generation of the published clock sample; 0: none.
  std::atomic<uint64_t> published_generation{0};
  // Device times (ns) when the last rendered buffer starts and ends playing.
  std::atomic<uint64_t> anchor_start_ns{0};
  std::atomic<uint64_t> anchor_end_ns{0};
  // Media position (ns) of that buffer's first frame.
  std::atomic<int64_t> anchor_media_ns{0};
  // Media position (ms) where the current stream starts.
  std::atomic<int64_t> base_ms{0};
  // The writer's identity of the stream being played.
  std::atomic<uint64_t> stream_id{1};

  alignas(64) std::atomic<int64_t> frozen_ms{0};  // the position while paused
  std::atomic<uint32_t> speed_percent{100};
  std::atomic<float> gain{1.0f};
  std::atomic<bool> playing{false};
  // A device is open and has reported its format.
  std::atomic<bool> running{false};
};

// The clock of one output, shared with whoever reads playback positions; never blocks.
class AudioOutputClock {
 public:
  // A clock of its own that never runs.
  AudioOutputClock() : AudioOutputClock(std::make_shared<AudioShared>()) {}
  explicit AudioOutputClock(std::shared_ptr<const AudioShared> shared) : shared_(std::move(shared)) {}

  // None unless a device runs and plays the stream `stream_id`; while paused the frozen
  // position; before the stream's first buffer was handed to the device its start position;
  // else the position heard at `now` (extrapolated from the last buffer, not beyond its end,
  // scaled by the speed, never before the stream's start). A read racing a new clock sample
  // gives none rather than a torn value.
  std::optional<int64_t> position_ms(Instant now, uint64_t stream_id) const;
  // True when no device runs, the current stream has no clock sample yet, or `now` lies after
  // the end of everything handed to the device.
  bool is_stale(Instant now) const;
  bool is_running() const;
  // The stream id of the stream being played (callers number their streams by generation).
  uint64_t generation() const;
  uint32_t speed() const;

 private:
  std::shared_ptr<const AudioShared> shared_;
};

// Seqlock read of the current stream's clock sample at `time_ns`; none on a torn read or when
// the sample is not the current stream's (then `unpublished`, when given, is set).
std::optional<int64_t> read_clock_sample(const AudioShared& shared, uint64_t time_ns, bool* unpublished = nullptr);

// One entry of the sample ring: the generation it was written under and the sample.
struct AudioRingEntry {
  uint64_t generation;
  float sample;
  uint32_t unused;
};
static_assert(sizeof(AudioRingEntry) == 16);

// Single-producer single-consumer ring of tagged samples. Positions only grow; each end keeps
// its own position and a cached copy of the other's, exchanged with acquire/release.
class AudioSampleRing {
 public:
  static constexpr size_t kCapacity = 307200;  // 200 ms of 8 channels at 192 kHz
  AudioSampleRing() : entries_(new AudioRingEntry[kCapacity]) {}
  // Positions for observers (the ends keep their own).
  uint64_t written() const { return written_.load(std::memory_order_acquire); }
  uint64_t read() const { return read_.load(std::memory_order_acquire); }

 private:
  friend class AudioRingProducer;
  friend class AudioRingConsumer;
  alignas(64) std::atomic<uint64_t> written_{0};
  alignas(64) std::atomic<uint64_t> read_{0};
  std::unique_ptr<AudioRingEntry[]> entries_;
};

class AudioRingProducer {
 public:
  AudioRingProducer() = default;
  explicit AudioRingProducer(std::shared_ptr<AudioSampleRing> ring) : ring_(std::move(ring)) {}
  explicit operator bool() const { return ring_ != nullptr; }
  // Entries written and not yet taken by the consumer.
  size_t queued();
  // Entries written from position `from` on that the consumer has not taken.
  size_t queued_since(uint64_t from);
  size_t free_entries() { return AudioSampleRing::kCapacity - queued(); }
  // Appends `n` samples (at most free_entries()) tagged with `generation`.
  void push(const float* samples, size_t n, uint64_t generation);
  uint64_t position() const { return written_; }

 private:
  std::shared_ptr<AudioSampleRing> ring_;
  uint64_t written_ = 0;
  uint64_t cached_read_ = 0;
};

class AudioRingConsumer {
 public:
  explicit AudioRingConsumer(std::shared_ptr<AudioSampleRing> ring) : ring_(std::move(ring)) {}
  // Entries ready to take (looks at the producer's position again).
  size_t available();
  // The k-th entry not yet taken; k < available().
  const AudioRingEntry& peek(size_t k) const { return ring_->entries_[(read_ + k) % AudioSampleRing::kCapacity]; }
  void take(size_t n);

 private:
  std::shared_ptr<AudioSampleRing> ring_;
  uint64_t read_ = 0;
  uint64_t cached_written_ = 0;
};

// The rendering thread's side of one open device: takes the format once, and fills each device
// buffer from the ring. Neither call takes a lock or allocates, except the format's one send.
class AudioRenderer {
 public:
  // `hook`, when set, runs in every render between reading the generation and taking samples
  // (tests start a stream there).
  AudioRenderer(std::shared_ptr<AudioShared> shared, AudioRingConsumer ring, Sender<AudioFormat> format,
                const std::function<void()>* hook = nullptr);

  // The device's format: stored (channels 2 if the value does not fit 16 bits), the output
  // marked running and the format sent once.
  void on_format(uint32_t sample_rate, uint32_t channels);
  // Fills `frames` frames of `buffer` that the device plays from `device_time_ns` on, and
  // publishes the clock sample of that buffer.
  void render(float* buffer, uint32_t frames, uint64_t device_time_ns);

  AudioFormat format() const { return {rate_, channels_}; }
  // Ring entries the consumer could take now (the null device drains what is there).
  size_t available() { return ring_.available(); }

 private:
  std::shared_ptr<AudioShared> shared_;
  AudioRingConsumer ring_;
  std::optional<Sender<AudioFormat>> format_sender_;
  const std::function<void()>* hook_;
  uint32_t rate_ = 48000;
  uint16_t channels_ = 2;
  uint64_t last_generation_ = 0;
  uint64_t frames_rendered_ = 0;
  uint32_t fade_remaining_ = 0;
};

class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  virtual AudioOpenResult open_running() = 0;
  virtual AudioOpenResult open_paused() = 0;
  // Interleaved samples of the stream `generation` starting at `time_ms`; returns how many it
  // took (whole frames, up to 200 ms queued; all of them while no device runs).
  virtual size_t write(const float* samples, size_t count, int64_t time_ms, uint64_t generation) = 0;
  // A new stream at `time_ms`: what is queued is never played.
  virtual void reset(int64_t time_ms, uint64_t generation) = 0;
  virtual void reset_with_speed(int64_t time_ms, uint64_t generation, uint32_t speed) = 0;
  virtual void set_paused(bool paused) = 0;
  virtual void set_volume(float volume, bool muted) = 0;
  // The device went away or changed; the next reopen_if_device_changed reopens it.
  virtual bool has_failed() = 0;
  virtual DeviceCheck reopen_if_device_changed() = 0;
  virtual std::shared_ptr<AudioOutputClock> clock_handle() = 0;
  virtual void stop() = 0;
};

// The writer side every output shares, over a device backend's rendering loop. Derived classes
// call stop() in their destructor (the loop's hooks are theirs).
class RingAudioOutput : public AudioOutput {
 public:
  using ThreadStarter = std::function<std::thread(std::string, std::function<void()>)>;

  ~RingAudioOutput() override;

  // Open playing: the device's format, or why no device could be opened.
  std::variant<AudioFormat, PlatformError> start();
  // Open paused; with no device the output stays closed, reports the last format and tries
  // again at a poll a second later.
  std::variant<AudioFormat, PlatformError> start_paused();
  // Reopens a device that went invalid, or retries a failed open once its second has passed.
  // Nothing, the new format, or the first failure (later ones are silent).
  std::variant<std::monostate, AudioFormat, PlatformError> poll();

  AudioOpenResult open_running() override;
  AudioOpenResult open_paused() override;
  size_t write(const float* samples, size_t count, int64_t time_ms, uint64_t generation) override;
  void reset(int64_t time_ms, uint64_t generation) override;
  void reset_with_speed(int64_t time_ms, uint64_t generation, uint32_t speed) override;
  void set_paused(bool paused) override;
  void set_volume(float volume, bool muted) override;
  bool has_failed() override;
  DeviceCheck reopen_if_device_changed() override;
  std::shared_ptr<AudioOutputClock> clock_handle() override;
  void stop() override;

  // Frames of the current stream still queued; from any thread.
  size_t queued_frames();
  // From any thread.
  bool paused() const { return !shared_->playing.load(std::memory_order_acquire); }
  // The open device's format (the last one when closed).
  AudioFormat format() const { return {sample_rate_, channels_}; }
  float gain() const { return shared_->gain.load(std::memory_order_relaxed); }
  // Tests: how the output thread is started; a hook inside every render (see AudioRenderer).
  void set_thread_starter(ThreadStarter starter) { starter_ = std::move(starter); }
  void set_render_hook(std::function<void()> hook) { render_hook_ = std::move(hook); }

 protected:
  // `device_clock`: the time base of device times; `retry_clock`: when retries fall due (none:
  // the device clock).
  RingAudioOutput(std::shared_ptr<PacingClock> device_clock, std::shared_ptr<PacingClock> retry_clock,
                  std::string thread_name);

  // The backend. create_native makes the control of one run (an error when it cannot);
  // run_native runs on the output thread until the loop ends, calling the renderer; the others
  // come from the writer's thread while a control exists.
  virtual std::optional<PlatformError> create_native() = 0;
  virtual void run_native(AudioRenderer& renderer, bool paused) = 0;
  virtual bool has_native() const = 0;
  virtual void request_native_stop() = 0;
  virtual void destroy_native() = 0;
  virtual void native_set_paused(bool paused) = 0;
  virtual void native_flush() = 0;
  virtual bool native_device_invalid() const = 0;
  // After every write (what it took) and every new stream, on the writer's thread.
  virtual void after_write(const float* /*samples*/, size_t /*taken*/) {}
  virtual void after_begin_stream() {}

  Instant device_now() { return device_clock_->now(); }
  PacingClock& device_clock() { return *device_clock_; }
  const std::shared_ptr<AudioShared>& shared() const { return shared_; }

 private:
  std::variant<AudioFormat, PlatformError> open_device(bool paused);
  void begin_stream(int64_t position_ms, uint64_t stream_id, std::optional<uint32_t> speed);
  // Where a reopened device continues the stream.
  int64_t resume_position_ms() const;

  std::shared_ptr<PacingClock> device_clock_;
  std::shared_ptr<PacingClock> retry_clock_;
  std::string thread_name_;
  ThreadStarter starter_;
  std::function<void()> render_hook_;
  std::optional<Instant> retry_at_;
  std::shared_ptr<AudioShared> shared_ = std::make_shared<AudioShared>();
  std::thread thread_;
  AudioRingProducer producer_;
  uint64_t stream_start_ = 0;  // ring position where the current stream's samples begin
  // The ring and where the stream begins in it, for queued_frames() on other threads.
  struct Observed {
    std::shared_ptr<AudioSampleRing> ring;
    uint64_t stream_start = 0;
    uint16_t channels = 1;
  };
  std::mutex observed_m_;
  Observed observed_;
  uint32_t sample_rate_ = 48000;
  uint16_t channels_ = 2;
  bool paused_ = true;
  bool base_set_ = false;
};

// The text the AudioOutput interface gives for a platform error.
std::string audio_error_text(const PlatformError& error);

}  // namespace zandrel::platform_linux
