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

// The refresh word shared by capture, encoder and engine: bit 0 refresh pending, bit 1 peer
// connected, bits 2-31 a request counter, bits 32-63 the capture epoch. Changed only by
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

  bool enabled = false;        // static repeats (not built: always off)
  bool refinement_v2 = false;  // refinement (not built: always off)
  bool stats_log = false;      // counters are counted
  std::atomic<uint64_t> refresh_word{kInitialWord};
  std::atomic<uint32_t> generation{0};
  std::atomic<uint32_t> counters[kCounterCount] = {};

  void request_refresh();
  void advance_epoch();
  void set_connected(bool connected);
  // Clears the pending bit only when the word is still `snapshot`.
  bool clear_refresh(uint64_t snapshot);
  void count(Counter c) {
    if (stats_log) counters[c].fetch_add(1, std::memory_order_relaxed);
  }
  static uint32_t epoch_of(uint64_t word) { return static_cast<uint32_t>(word >> 32); }
  static bool refresh_pending(uint64_t word) { return word & 1u; }
  static bool connected(uint64_t word) { return word & 2u; }
};

namespace audio {
class AudioDeviceModule {
 public:
  virtual ~AudioDeviceModule() = default;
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
