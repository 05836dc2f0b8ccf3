#pragma once
// The audio decode worker of a playback session: its own input and decoder over the session's
// byte source, and the chain resampling -> exact-seek drop -> start gate -> silence fill ->
// tempo -> night mode -> equalizer -> audio output, on the thread zandrel-audio-decode.

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "zandrel/media_ffmpeg/stream_info.h"
#include "zandrel/platform_linux/audio_output.h"
#include "zandrel/player_core/equalizer.h"
#include "zandrel/player_core/playback_clock.h"
#include "zandrel/player_core/worker_commands.h"
#include "zandrel/player_core/worker_events.h"
#include "zandrel/shared/channel.h"
#include "zandrel/source/byte_source.h"

namespace zandrel::player_core {

inline constexpr int64_t kUnsetTime = std::numeric_limits<int64_t>::min();

// Makes sound and picture start together after a start or a seek.
struct StartGate {
  explicit StartGate(uint64_t generation) : generation(generation) {}
  const uint64_t generation;
  std::atomic<int64_t> audio_first_ms{kUnsetTime};
  std::atomic<int64_t> video_first_ms{kUnsetTime};
  std::atomic<int64_t> video_position_ms{kUnsetTime};
  std::atomic<bool> released{false};
  std::atomic<bool> audio_ended{false};
};

struct AudioStartParams {
  std::optional<int> stream;  // none: automatic
  int64_t delay_ms = 0;
  float volume = 1.0f;
  bool muted = false;
  bool drc_enabled = false;
  std::shared_ptr<StartGate> gate;
  int64_t start_position_ms = 0;
  uint32_t speed = 100;
  bool start_paused = false;
};

// Written by the session, read by the worker once per turn; no locks.
struct AudioControls {
  std::atomic<bool> stop{false};
  std::atomic<bool> paused{false};
  std::atomic<float> volume{1.0f};
  std::atomic<bool> muted{false};
  std::atomic<uint32_t> speed{100};
  std::atomic<bool> drc{false};
};

// The output's clock as the playback clock reads it.
class OutputClockAdapter final : public AudioOutputClock {
 public:
  explicit OutputClockAdapter(std::shared_ptr<platform_linux::AudioOutputClock> c) : c_(std::move(c)) {}
  std::optional<int64_t> position_ms(MonoInstant now, uint64_t generation) override {
    return c_->position_ms(now, generation);
  }
  bool is_stale(MonoInstant now) override { return c_->is_stale(now); }
  bool is_running() override { return c_->is_running(); }

 private:
  std::shared_ptr<platform_linux::AudioOutputClock> c_;
};

// 16 kHz mono copies of the decoded sound for the session's owner (speech recognition while
// playing), in step with the worker's generations.
struct AudioTapChunk {
  std::vector<float> samples;
  int64_t start_ms = 0;
  uint64_t generation = 0;
  uint32_t sample_rate = 16000;
  uint16_t channels = 1;
};

class AudioTap {
 public:
  virtual ~AudioTap() = default;
  virtual void send_chunk(AudioTapChunk chunk) = 0;
  // After every seek and track switch, with the new generation.
  virtual void reset(uint64_t generation) = 0;
};

class AudioWorker {
 public:
  struct Shared;
  // The worker, or the error text of the decoder, the output or the thread.
  static std::variant<std::unique_ptr<AudioWorker>, std::string> start(
      SharedSource source, std::optional<std::string> name_hint, std::unique_ptr<platform_linux::AudioOutput> output,
      std::optional<AudioStartParams> params, std::shared_ptr<EqualizerSlot> equalizer,
      std::shared_ptr<GenerationCounter> generation, std::shared_ptr<AudioTap> tap = nullptr);
  ~AudioWorker();
  AudioWorker(const AudioWorker&) = delete;
  AudioWorker& operator=(const AudioWorker&) = delete;

  // Only the first call stops; a blocked read returns through the source's cancellation.
  void stop();

  Receiver<AudioWorkerEvent>& events() { return events_; }
  const std::optional<media::AudioStreamInfo>& stream_info() const { return stream_info_; }
  std::shared_ptr<platform_linux::AudioOutputClock> clock() const { return clock_; }
  WorkerCommandQueue& commands() { return *commands_; }
  AudioControls& controls() { return *controls_; }
  uint64_t seeks_done() const;
  uint64_t skipped_packets() const;
  uint64_t stops_sent() const { return stops_sent_; }
  int64_t delay_ms() const { return delay_ms_; }

 private:
  AudioWorker(Receiver<AudioWorkerEvent> events) : events_(std::move(events)) {}

  Receiver<AudioWorkerEvent> events_;
  std::optional<media::AudioStreamInfo> stream_info_;
  std::shared_ptr<platform_linux::AudioOutputClock> clock_;
  std::shared_ptr<WorkerCommandQueue> commands_;
  std::shared_ptr<Shared> shared_;
  SharedSource source_;
  std::shared_ptr<AudioControls> controls_;
  int64_t delay_ms_ = 0;
  uint64_t stops_sent_ = 0;
  std::thread thread_;
};

}  // namespace zandrel::player_core
