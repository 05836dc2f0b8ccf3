#pragma once

// The engine's audio: its device module, the bridge between the module and the transport's
// audio branches, and the mute switch.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "m1/engine.h"
#include "m1/peer_transport.h"

namespace m1 {

// The module's transport: recorded blocks go to the sender's buffer (through `post`, on the
// thread that owns the transport, so that no block reaches a transport being replaced), and
// the playout pulls the receiver's buffer (silence when it is empty).
class AudioBridge final : public audio::AudioTransport {
 public:
  // The playout buffer keeps at most a block beyond what each pull takes, the jitter's room; more
  // than that standing for half a second, after a start or a stall, is delay that goes.
  static constexpr AudioBlockBuffer::PlayoutPace kPlayoutPace{};

  explicit AudioBridge(std::function<void(std::function<void()>)> post) : post_(std::move(post)) {}

  // Signalling thread: the sender's buffer for the current transport (empty: none).
  void set_captured(std::shared_ptr<AudioBlockBuffer> captured) { captured_ = std::move(captured); }
  const std::shared_ptr<AudioBlockBuffer>& captured() const { return captured_; }
  const std::shared_ptr<AudioBlockBuffer>& playout() const { return playout_; }

  int32_t RecordedDataIsAvailable(const void* samples, size_t samples_per_channel, size_t bytes_per_frame,
                                  size_t channels, uint32_t sample_rate, uint32_t total_delay_ms, int32_t clock_drift,
                                  uint32_t current_mic_level, bool key_pressed, uint32_t& new_mic_level) override;
  int32_t NeedMorePlayData(size_t samples_per_channel, size_t bytes_per_frame, size_t channels, uint32_t sample_rate,
                           void* samples, size_t& samples_out, int64_t* elapsed_time_ms, int64_t* ntp_time_ms) override;

 private:
  std::function<void(std::function<void()>)> post_;
  std::shared_ptr<AudioBlockBuffer> captured_;  // signalling thread
  const std::shared_ptr<AudioBlockBuffer> playout_ = std::make_shared<AudioBlockBuffer>();
};

class EngineAudio {
 public:
  virtual ~EngineAudio() = default;

  std::shared_ptr<audio::AudioDeviceModule> module;
  bool own_module = false;  // the engine made it (loopback or playout), so it starts and stops it
  std::unique_ptr<AudioBridge> bridge;
  bool playout_started = false;
  bool source_accepted = false;  // host: the current transport takes the recorded blocks
};

}  // namespace m1
