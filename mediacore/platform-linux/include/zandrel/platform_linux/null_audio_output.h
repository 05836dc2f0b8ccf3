#pragma once
// An audio output without a sound server: a rendering thread drains the ring at the output's
// rate one period at a time, paced by an injectable clock (or as fast as it fills), through the
// same render side and clock as a device; it can keep every sample that writes took and every
// buffer it rendered, for tests and benchmarks.

#include <atomic>
#include <functional>
#include <thread>

#include "zandrel/platform_linux/audio_output.h"

namespace zandrel::platform_linux {

class NullAudioOutput final : public RingAudioOutput {
 public:
  struct Options {
    AudioFormat format{48000, 2};
    std::shared_ptr<PacingClock> clock;  // none: unpaced, the ring drains as fast as it fills
    std::chrono::milliseconds period{10};
    bool keep = false;           // keep every sample that writes took
    std::string open_error;      // non-empty: opening fails with this text
    bool keep_rendered = false;  // keep every buffer the rendering thread filled
  };
  explicit NullAudioOutput(Options options);
  ~NullAudioOutput() override;

  AudioOpenResult open_running() override;
  AudioOpenResult open_paused() override;

  // Tests: what writes took, in order; what the device was given; the format the next check
  // reopens at; a failure; and waiting until the rendering thread has caught up with a clock time.
  std::vector<float> kept() const;
  std::vector<float> rendered() const;
  void switch_format(AudioFormat format);
  void fail() { failed_.store(true); }
  void wait_rendered(Instant t);
  // Called after every write, reset and pause, on the writer's thread: lets a test wait for what the
  // output holds instead of looking again and again. Set before the output is handed over.
  void set_activity_callback(std::function<void()> f) { on_activity_ = std::move(f); }

 private:
  struct Control {
    std::atomic<bool> stop{false};
    std::atomic<bool> paused{true};
  };

  std::optional<PlatformError> create_native() override;
  void run_native(AudioRenderer& renderer, bool paused) override;
  bool has_native() const override { return control_ != nullptr; }
  void request_native_stop() override;
  void destroy_native() override { control_.reset(); }
  void native_set_paused(bool paused) override;
  void native_flush() override {}
  bool native_device_invalid() const override;
  void after_write(const float* samples, size_t taken) override;
  void after_begin_stream() override;
  void rendered_until(Instant t);

  Options options_;
  std::shared_ptr<PacingClock> pacing_;
  std::unique_ptr<Control> control_;
  std::function<void()> on_activity_;
  std::atomic<bool> failed_{false};
  mutable std::mutex m_;
  std::condition_variable rendered_cv_;
  bool loop_ended_ = true;
  Instant rendered_until_{};
  std::vector<float> kept_;
  std::vector<float> rendered_;
  std::optional<AudioFormat> pending_format_;
};

}  // namespace zandrel::platform_linux
