#pragma once
// The audio output on a PulseAudio server. Each open runs the thread "zandrel-wasapi" with a
// main loop of its own: one FLOAT32NE playback stream on the default sink at the sink's rate and
// channel map (stereo for a sink of more than 8 channels), 20 ms of target latency, each request
// of the server filled through the render side. Other threads reach the loop through atomics and
// a wake-up. The device goes invalid when the default sink changes, our sink goes away or
// changes its format, the stream is moved, or anything fails; the next poll reopens on the
// default sink (the server itself never moves the stream).

#include <atomic>
#include <mutex>

#include "zandrel/platform_linux/audio_output.h"

namespace zandrel::platform_linux {

class PulseAudioOutput final : public RingAudioOutput {
 public:
  struct Options {
    std::optional<std::string> server;         // none: the environment's default server
    std::shared_ptr<PacingClock> retry_clock;  // none: the steady clock
  };
  explicit PulseAudioOutput(std::optional<std::string> server = std::nullopt);
  explicit PulseAudioOutput(Options options);
  ~PulseAudioOutput() override;

  // The sink the stream plays into (empty while closed).
  std::string sink_name() const;
  // Waits until the device went invalid; false after `timeout`.
  bool wait_failed(std::chrono::milliseconds timeout);
  // Devices opened (format reported) and stream starts (uncorks) since the output was made.
  uint64_t device_opens() const { return status_->opens.load(); }
  uint64_t stream_starts() const { return status_->starts.load(); }

  // What the loop shares with the output beyond one run.
  struct Status {
    std::atomic<uint64_t> opens{0};
    std::atomic<uint64_t> starts{0};
    mutable std::mutex m;
    std::condition_variable invalid_cv;
    bool invalid = false;
    std::string sink;
  };
  struct Control;

 private:
  std::optional<PlatformError> create_native() override;
  void run_native(AudioRenderer& renderer, bool paused) override;
  bool has_native() const override { return control_ != nullptr; }
  void request_native_stop() override;
  void destroy_native() override;
  void native_set_paused(bool paused) override;
  void native_flush() override;
  bool native_device_invalid() const override;

  Options options_;
  std::shared_ptr<Status> status_ = std::make_shared<Status>();
  std::unique_ptr<Control> control_;
};

}  // namespace zandrel::platform_linux
