#pragma once
// An audio output without a sound server: a rendering thread consumes the queue at the
// output's rate, paced by an injectable clock (or as fast as it can), and can keep every
// sample that writes took, for tests and benchmarks.

#include <atomic>
#include <functional>
#include <thread>

#include "zandrel/platform_linux/audio_output.h"

namespace zandrel::platform_linux {

// Time for the rendering thread: the steady clock, or a manual one that tests advance.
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

class NullAudioOutput final : public AudioOutput {
 public:
  struct Options {
    AudioFormat format{48000, 2};
    std::shared_ptr<PacingClock> clock;  // none: unpaced, the queue drains as fast as it fills
    std::chrono::milliseconds period{10};
    bool keep = false;       // keep every sample that writes took
    std::string open_error;  // non-empty: opening fails with this text
  };
  explicit NullAudioOutput(Options options);
  ~NullAudioOutput() override;

  AudioOpenResult open_running() override;
  AudioOpenResult open_paused() override;
  size_t write(const float* samples, size_t count, int64_t time_ms, uint64_t generation) override;
  void reset(int64_t time_ms, uint64_t generation) override;
  void reset_with_speed(int64_t time_ms, uint64_t generation, uint32_t speed) override;
  void set_paused(bool paused) override;
  void set_volume(float volume, bool muted) override;
  bool has_failed() override { return failed_.load(); }
  DeviceCheck reopen_if_device_changed() override;
  std::shared_ptr<AudioOutputClock> clock_handle() override { return clock_; }
  void stop() override;

  // Tests: what writes took, per generation in order; the format the next check reports; a
  // failure; and waiting until the rendering thread has caught up with a clock time.
  std::vector<float> kept() const;
  void switch_format(AudioFormat format);
  void fail() { failed_.store(true); }
  void wait_rendered(Instant t);
  size_t queued_frames() const { return queue_.queued_frames(); }
  bool paused() const { return paused_.load(); }
  // Called after every write and reset, on the writer's thread: lets a test wait for what the
  // output holds instead of looking again and again. Set before the output is handed over.
  void set_activity_callback(std::function<void()> f) { on_activity_ = std::move(f); }
  float gain() const;

 private:
  AudioOpenResult open(bool paused);
  void render_loop(Instant start);

  Options options_;
  std::shared_ptr<AudioOutputClock> clock_;
  AudioQueue queue_;
  std::shared_ptr<PacingClock> pacing_;
  std::thread thread_;
  std::function<void()> on_activity_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> failed_{false};
  mutable std::mutex m_;
  std::condition_variable rendered_cv_;
  Instant rendered_until_{};
  std::vector<float> kept_;
  std::optional<AudioFormat> pending_format_;
  float volume_ = 1.0f;
  bool muted_ = false;
};

}  // namespace zandrel::platform_linux
