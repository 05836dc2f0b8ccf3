#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "m1/media.h"
#include "m1/peer_transport.h"

namespace m1 {

struct DesktopDisplayMode {
  int32_t width = 0;
  int32_t height = 0;
  int32_t refresh_hz = 0;
};

// The host's encoder health, shared by its capture, its encoder and the engine's watchdog.
struct DesktopEncoderHealth {
  enum Failure : int32_t { kHealthy = 0, kInitFailed = 1, kOutputFailed = 2, kNoFirstFrame = 3 };
  std::atomic<uint8_t> key_pending{0};    // the encoder waits for a key frame: key repeats come sooner
  std::atomic<uint8_t> key_delivered{0};  // a key frame has reached a connected peer
  std::atomic<int32_t> failure{kHealthy};
  // The frame rate the encoder announced (0 before it started): the capture never offers more.
  std::atomic<uint32_t> encode_fps{0};
  // The capture id of the last picture the encoder took in but did not send (its rate control
  // skipped it, or the packetiser refused it); 0 once a later picture went out. The capture
  // offers that picture again at its next slot.
  std::atomic<uint32_t> unsent_capture{0};
};

// A limit on bit rate, frame rate and height that applies when `active`.
struct ProfileCaps {
  uint32_t bitrate_limit = 0;
  uint32_t fps_limit = 0;
  uint32_t height_limit = 0;
  bool active = false;
};

// The profile that capture and encoder follow.
struct ProfileTarget {
  uint32_t bitrate_bps = 45000000;
  uint32_t fps = 60;
  uint32_t height = 2160;
  bool lan_mode = false;  // computed in LAN mode: capture paces by cadence, the encoder takes 4/5 above 60 fps
};

// The host's quality profile, shared between the engine, the capture and the encoder. Every field
// after `lock` is read and written under it.
struct QualityProfile {
  std::atomic<uint32_t> encoder_height_hint{0};  // the engine's LAN height limit for H.264
  std::mutex lock;
  ProfileCaps hevc_caps_60;
  ProfileCaps hevc_caps_120;
  ProfileCaps link_caps;
  ProfileTarget target;
  uint32_t hold_floor_bps = 0;
  int64_t hold_until_ms = 0;
  bool low_rate_cap = false;

  // `target` limited by `link_caps`; the caller holds `lock`.
  ProfileTarget snapshot_locked() const;
  ProfileTarget snapshot();
};

// Why a static-desktop refinement was not made; the index orders the skip lines' keys.
// (k-prefixed: X11 headers define None.)
enum class RefinementSkipReason : uint32_t {
  kNone = 0,
  kDisplayPending = 1,
  kObsoleteFrame = 2,
  kStaleEstimate = 3,
  kIndirect = 4,
  kUnhealthy = 5,
  kStaleQueue = 6,
  kBusyQueue = 7,
  kLowBitrate = 8,
  kEncoderBusy = 9,
  kEncoderQp = 10,
  kEncoderOutput = 11,
  kOversized = 12,
  kWindowExpired = 13,
  kAlreadySubmitted = 14,
};
const char* refinement_skip_text(RefinementSkipReason reason);

struct RefinementEstimate {
  uint32_t budget_bytes = 0;
  double queue_ms = -1;
  double bps = 0;
  int64_t sample_age_ms = -1;
  RefinementSkipReason reason = RefinementSkipReason::kStaleEstimate;
};

// The capture thread's record of an idle desktop (one per capture).
struct StaticDecisionState {
  int64_t last_change_ms = -1;
  int64_t last_emit_ms = -1;
  bool refined = false;
};

// Shared by capture, encoder and engine. The refresh word: bit 0 refresh pending, bit 1 peer
// connected, bits 2-31 a request counter, bits 32-63 the capture epoch; changed only by
// compare-and-swap, so concurrent requests are never lost.
struct StaticDesktopVideo {
  enum Counter : size_t {
    kSckComplete,
    kSckIdle,
    kSckSmallDirty,
    kDxgiChanged,
    kDxgiIdle,
    kCaptureEmit,
    kEncoderEncode,
    kEncoderSubmit,
    kLanUnique,
    kLanRepeat,
    kCounterCount
  };
  static constexpr uint64_t kInitialWord = 0x100000001ULL;  // epoch 1, refresh pending, not connected

  // Read from the environment (M1_STATIC_DESKTOP_VIDEO, M1_STATIC_REFINEMENT_V2, M1_STATS_LOG).
  static std::shared_ptr<StaticDesktopVideo> from_environment();

  bool enabled = false;                        // static repeats and refinement
  bool refinement_v2 = false;                  // the tighter refinement rules (only with `enabled`)
  bool stats_log = false;                      // counters are counted, skip lines written
  std::atomic<uint64_t> capture_to_submit{0};  // frames in the top 24 bits, microseconds in the low 40
  std::atomic<uint32_t> counters[kCounterCount] = {};
  std::atomic<uint64_t> refresh_word{kInitialWord};
  std::atomic<uint32_t> generation{0};
  std::atomic<uint8_t> refresh_now{0};
  std::atomic<uint8_t> display_pending{0};
  std::mutex estimate_lock;  // guards the six estimate fields
  int64_t sample_ms = 0;
  double bps = 0;
  double queue_ms = -1;
  int64_t queue_sample_ms = 0;
  bool direct = false;
  bool healthy = false;
  int64_t queue_logged_ms = 0;  // the engine's statistics tick only
  std::atomic<uint32_t> submitted_generation{0};
  std::atomic<uint64_t> last_skip_key{0};

  void request_refresh();
  void advance_epoch();
  void set_connected(bool connected);
  // Clears the pending bit only when the word is still `snapshot`.
  bool clear_refresh(uint64_t snapshot);
  RefinementEstimate read_estimate(int64_t now_ms, bool refinement_v2_rules);
  // Asked by the capture thread while the desktop is idle and a frame is held: the kind of frame
  // to send now (1 refinement, 2 repeat, 3 key repeat), or 0 for nothing.
  uint32_t static_decision(StaticDecisionState& state, int64_t now_ms, uint32_t frame_generation);
  void log_skip(RefinementSkipReason reason, uint32_t frame_generation, const RefinementEstimate& estimate,
                size_t encoded_bytes);
  // Readers may wait for a count to move (std::atomic::wait): a notify without waiters is cheap.
  void count(Counter c) {
    if (!stats_log) return;
    counters[c].fetch_add(1, std::memory_order_relaxed);
    counters[c].notify_all();
  }
  static uint32_t epoch_of(uint64_t word) { return static_cast<uint32_t>(word >> 32); }
  static bool refresh_pending(uint64_t word) { return word & 1u; }
  static bool connected(uint64_t word) { return word & 2u; }
};

namespace audio {

// The engine's side of an audio device: it takes captured blocks and hands out blocks to play.
// Named and shaped after the usual WebRTC device interface.
class AudioTransport {
 public:
  virtual ~AudioTransport() = default;
  virtual int32_t RecordedDataIsAvailable(const void* samples, size_t samples_per_channel, size_t bytes_per_frame,
                                          size_t channels, uint32_t sample_rate, uint32_t total_delay_ms,
                                          int32_t clock_drift, uint32_t current_mic_level, bool key_pressed,
                                          uint32_t& new_mic_level) = 0;
  virtual int32_t NeedMorePlayData(size_t samples_per_channel, size_t bytes_per_frame, size_t channels,
                                   uint32_t sample_rate, void* samples, size_t& samples_out, int64_t* elapsed_time_ms,
                                   int64_t* ntp_time_ms) = 0;
};

// An audio device module; every operation answers neutrally unless a module overrides it.
class AudioDeviceModule {
 public:
  virtual ~AudioDeviceModule() = default;
  virtual int32_t RegisterAudioCallback(AudioTransport* transport) {
    (void)transport;
    return 0;
  }
  virtual int32_t Init() { return 0; }
  virtual int32_t Terminate() { return 0; }
  virtual bool Initialized() const { return true; }
  virtual int16_t PlayoutDevices() { return 0; }
  virtual int16_t RecordingDevices() { return 0; }
  virtual int32_t PlayoutIsAvailable(bool* available) {
    *available = false;
    return 0;
  }
  virtual int32_t InitPlayout() { return 0; }
  virtual bool PlayoutIsInitialized() const { return false; }
  virtual int32_t StartPlayout() { return 0; }
  virtual int32_t StopPlayout() { return 0; }
  virtual bool Playing() const { return false; }
  virtual int32_t RecordingIsAvailable(bool* available) {
    *available = false;
    return 0;
  }
  virtual int32_t InitRecording() { return 0; }
  virtual bool RecordingIsInitialized() const { return false; }
  virtual int32_t StartRecording() { return 0; }
  virtual int32_t StopRecording() { return 0; }
  virtual bool Recording() const { return false; }
  virtual int32_t StereoPlayoutIsAvailable(bool* available) const {
    *available = false;
    return 0;
  }
  virtual int32_t SetStereoPlayout(bool) { return 0; }
  virtual int32_t StereoPlayout(bool*) const { return 0; }
  virtual int32_t StereoRecordingIsAvailable(bool* available) const {
    *available = false;
    return 0;
  }
  virtual int32_t SetStereoRecording(bool) { return 0; }
  virtual int32_t StereoRecording(bool*) const { return 0; }
  virtual int32_t PlayoutDelay(uint16_t* delay_ms) const {
    *delay_ms = 0;
    return 0;
  }
  virtual bool BuiltInAECIsAvailable() const { return false; }
  virtual bool BuiltInAGCIsAvailable() const { return false; }
  virtual bool BuiltInNSIsAvailable() const { return false; }
  // Set through the engine's `audio_mute` only: the host then delivers silence, the viewer plays it.
  virtual void set_muted(bool muted) { (void)muted; }
};

}  // namespace audio

}  // namespace m1

struct M1EngineConfig {
  bool data_only = false;
  bool role = false;
  std::shared_ptr<m1::VideoTrackSource> video_source;
  std::unique_ptr<m1::VideoEncoderFactory> encoder_factory;
  std::unique_ptr<m1::VideoDecoderFactory> decoder_factory;
  std::function<void(const uint8_t*, size_t)> input_callback;
  std::function<void(const uint8_t*, size_t)> binary_callback;
  std::function<void(std::string_view)> text_callback;
  std::function<void()> control_ready_callback;
  std::function<void()> watchdog_tick;
  std::function<bool()> capture_failed;
  std::shared_ptr<m1::DesktopEncoderHealth> encoder_health;
  std::function<bool()> stop_predicate;
  std::function<void(bool)> main10_callback;
  std::function<void()> budget_change_callback;
  std::function<m1::DesktopDisplayMode()> display_mode;
  std::function<void()> lan_capability_callback;
  bool high_tier = false;
  int32_t tier_frame_rate = 60;
  std::shared_ptr<m1::audio::AudioDeviceModule> audio_device;
  std::function<void(bool)> audio_mute_callback;
  bool audio_device_ready = false;
  std::shared_ptr<m1::QualityProfile> quality_profile;
  std::shared_ptr<m1::StaticDesktopVideo> static_video;
  std::function<void(void*, int32_t)> state_callback;
  void* user = nullptr;
};

struct M1Engine;

extern "C" {
M1Engine* m1_create(M1EngineConfig config);
M1Engine* m1_data_only_create(void* user, int32_t role, void (*on_binary)(void*, const uint8_t*, size_t),
                              void (*on_state)(void*, int32_t), void (*on_text)(void*, const char*, size_t),
                              void (*on_ready)(void*));
int32_t m1_run(M1Engine* engine);
void m1_destroy(M1Engine* engine);
int32_t m1_send_control(M1Engine* engine, const char* text, size_t length);
int32_t m1_send_input(M1Engine* engine, const uint8_t* record, size_t length);
void m1_request_stop(M1Engine* engine);
int32_t m1_set_audio_enabled(M1Engine* engine, int32_t enabled);
}

namespace m1 {

// The time of the engine's session timers (watchdog, heartbeat, deadman, delayed ICE checks), in
// milliseconds of a monotonic clock. Tests drive a manual one.
class EngineClock {
 public:
  virtual ~EngineClock() = default;
  virtual int64_t now_ms() = 0;  // any thread
  // Runs `task` through `runner` once `delay_ms` of this clock's time have passed.
  virtual void schedule(TaskRunner& runner, int64_t delay_ms, std::function<void()> task) = 0;
  // The runner is going away: its timers that have not run are dropped.
  virtual void forget(TaskRunner&) {}
};
std::shared_ptr<EngineClock> steady_engine_clock();

// Creation with a chosen transport backend (tests and test programs); m1_create uses GStreamer.
struct EngineOptions {
  std::unique_ptr<PeerTransportFactory> transport_factory;
  bool loopback_candidates = false;  // test configurations only
  int input_fd = 0;                  // the command lines
  // Receives the standard-output lines (signalling, codec and connection lines); null writes stdout.
  std::function<void(const std::string&)> output;
  std::shared_ptr<EngineClock> clock;  // null: the steady clock
  // Where the interfaces ICE may gather on are described (tests give recorded folders).
  std::string sys_class_net = "/sys/class/net";
};
M1Engine* create_engine(M1EngineConfig config, EngineOptions options);
// The configuration m1_data_only_create gives m1_create: programs whose tests make the engine with
// their own options (loopback candidates) build the same one.
M1EngineConfig data_only_config(void* user, int32_t role, void (*on_binary)(void*, const uint8_t*, size_t),
                                void (*on_state)(void*, int32_t), void (*on_text)(void*, const char*, size_t),
                                void (*on_ready)(void*));

}  // namespace m1
