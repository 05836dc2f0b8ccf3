#pragma once
// The audio output on a PulseAudio server: one FLOAT32LE playback stream at the default sink's
// own rate and channel count, fed from the output's queue on the server connection's thread,
// its clock from the stream's timing; a change of default sink reopens on the new sink.

#include <atomic>

#include "zandrel/platform_linux/audio_output.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace zandrel::platform_linux {

class PulseAudioOutput final : public AudioOutput {
 public:
  // `server`: none for the environment's default server.
  explicit PulseAudioOutput(std::optional<std::string> server = std::nullopt);
  ~PulseAudioOutput() override;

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

  // The sink the stream plays into, and waiting for a failure of the connection (for tests).
  std::string sink_name() const;
  bool wait_failed(std::chrono::milliseconds timeout);

  // Server connection callbacks (internal).
  void on_context_state();
  void on_stream_state();
  void on_stream_write(size_t bytes);
  void on_timing();
  void on_server_event();
  void on_stream_moved();

 private:
  AudioOpenResult open(bool paused);
  std::optional<std::string> connect_locked();
  std::variant<std::pair<std::string, AudioFormat>, std::string> default_sink_locked();
  std::optional<std::string> create_stream_locked(const std::string& sink, AudioFormat format, bool corked);
  void destroy_stream_locked();
  void report_timing_locked();
  std::string error_text_locked(const char* what);
  void wait_locked(std::atomic<bool>& done);

  std::optional<std::string> server_;
  std::shared_ptr<AudioOutputClock> clock_;
  AudioQueue queue_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::string sink_;
  double origin_us_ = 0;  // the stream's time at the last rebase
  std::vector<float> scratch_;
  std::atomic<bool> paused_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> device_changed_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> rebased_{false};
  std::string failure_;
  std::mutex failed_m_;
  std::condition_variable failed_cv_;
};

}  // namespace zandrel::platform_linux
