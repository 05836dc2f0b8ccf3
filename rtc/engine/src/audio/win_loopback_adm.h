#pragma once

// The host's audio device: records what the computer plays (the default sink's monitor) and
// delivers it as 10 ms blocks of 48 kHz stereo 16-bit PCM to the registered transport. The only
// thing it plays is a silent keep-alive stream on the same sink.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "m1/engine.h"

namespace m1::audio {

// Where the module's sound server is and how it records; tests name their own server.
struct PulseOptions {
  std::optional<std::string> server;  // none: the environment's (PULSE_SERVER, then the default)
  // Ask the server for 48 kHz stereo 16-bit first; off: record in the sink's own format.
  bool server_conversion = true;
  bool keep_alive = true;
};

struct CaptureFormat {
  uint32_t rate = 48000;
  uint16_t channels = 2;
  uint16_t bits = 16;
  bool is_float = false;
};

// Capture samples to 48 kHz stereo 16-bit frames: the first two channels (mono doubled), linear
// interpolation between capture frames.
class LoopbackConverter {
 public:
  static constexpr uint32_t kRate = 48000;
  static constexpr size_t kBlockFrames = 480;
  // Frames that wait for a transport: 2 s at most, the newest kept.
  static constexpr size_t kMaxOutputFrames = 200 * kBlockFrames;

  void reset(const CaptureFormat& format);
  const CaptureFormat& format() const { return format_; }
  // One packet of `frames` capture frames; false (nothing staged) for a sample width other than
  // 16 or 32 bits. A silent packet stages zeros.
  bool convert(const uint8_t* bytes, size_t frames, bool silent);
  // 10 ms of silence at the capture rate; the capture frames it stood for.
  size_t fill_silence();
  // Frames at 48 kHz waiting for delivery (at most kMaxOutputFrames).
  size_t output_frames() const { return output_.size() / 2; }
  // Takes the oldest kBlockFrames frames into `out` (2 * kBlockFrames samples); false when fewer wait.
  bool take_block(int16_t* out);

 private:
  CaptureFormat format_;
  std::vector<float> staging_;
  double position_ = 0;
  std::vector<int16_t> output_;
};

// Replaces what looks like a network address in a device name, for log lines.
std::string without_addresses(const std::string& text);

class WinLoopbackAdm final : public AudioDeviceModule {
 public:
  explicit WinLoopbackAdm(PulseOptions options = {});
  ~WinLoopbackAdm() override;

  // The server has a default sink.
  bool loopback_endpoint_available();

  int32_t RegisterAudioCallback(AudioTransport* transport) override;
  int16_t RecordingDevices() override { return 1; }
  int32_t RecordingIsAvailable(bool* available) override;
  int32_t StartRecording() override;
  int32_t StopRecording() override;
  bool Recording() const override { return recording_.load(); }
  int32_t StereoRecordingIsAvailable(bool* available) const override;
  int32_t StereoRecording(bool* enabled) const override;
  void set_muted(bool muted) override { muted_.store(muted); }

  // Blocks handed to the transport, and whether the capture streams are open.
  uint64_t callbacks() const { return callbacks_.load(); }
  // Capture frames converted (packets accepted) since the module was made.
  uint64_t captured_frames() const { return captured_frames_.load(); }
  // Capture frames of silence the filler stood in with while no packet came.
  uint64_t filled_frames() const { return filled_frames_.load(); }
  bool capturing() const { return capturing_.load(); }

 private:
  struct Capture;
  void capture_thread();

  const PulseOptions options_;
  std::atomic<AudioTransport*> transport_{nullptr};
  std::atomic<bool> capturing_{false};
  std::atomic<bool> muted_{false};
  std::atomic<bool> recording_{false};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> callbacks_{0};
  std::atomic<uint64_t> captured_frames_{0};
  std::atomic<uint64_t> filled_frames_{0};
  std::mutex wake_lock_;
  Capture* capture_ = nullptr;  // the capture thread's streams, for its wake-up (under wake_lock_)
  std::mutex control_;
  std::thread thread_;
};

}  // namespace m1::audio
