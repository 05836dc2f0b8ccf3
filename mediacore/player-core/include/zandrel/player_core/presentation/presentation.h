#pragma once
// The presenter: at every display tick it moves decoded pictures from the video worker into the
// live renderer, paces them against the playback clock, opens the start gate, serves frame
// steps and keeps the subtitle slots on screen. It runs on the host's display thread only;
// what it shares with session control and the workers are the cells below.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zandrel/media_ffmpeg/video_decoder.h"
#include "zandrel/player_core/audio_pipeline/audio_worker.h"
#include "zandrel/player_core/monotonic_clock.h"
#include "zandrel/player_core/playback_clock.h"
#include "zandrel/player_core/rendering/enhancement_report.h"
#include "zandrel/player_core/rendering/live_renderer.h"
#include "zandrel/player_core/rendering/presenter_host.h"
#include "zandrel/player_core/rendering/render_settings.h"
#include "zandrel/player_core/shared_slot.h"
#include "zandrel/player_core/subtitles/render_source.h"
#include "zandrel/player_core/subtitles/subtitle_slot.h"
#include "zandrel/player_core/worker_events.h"
#include "zandrel/shared/channel.h"

namespace zandrel::player_core {

// Step requests: 1 forward, 0 backward.
inline constexpr uint8_t kStepForward = 1;
inline constexpr uint8_t kStepBackward = 0;
inline constexpr size_t kStepRequestCapacity = 8;
inline constexpr uint64_t kUnknownFrameRateUs = 33333;

struct SubtitleParams {
  int64_t delay_ms = 0;
  double scale = 1.0;
  double vertical_position = 0.92;
  float hdr_reference_white_nits = 203.0f;
  bool override_ass_style = false;
  std::string language;  // of the track shown
  bool operator==(const SubtitleParams&) const = default;
  SlotParams slot_params() const { return {delay_ms, scale, vertical_position, override_ass_style, language}; }
};

using SharedSubtitleSource = std::shared_ptr<const SubtitleRenderSource>;

// What one subtitle slot shows: a source (none: nothing) and how.
struct SubtitleSlotSetting {
  SharedSubtitleSource source;
  SubtitleParams params;
  bool operator==(const SubtitleSlotSetting&) const = default;  // the source by identity
};

struct SubtitleRenderSnapshot {
  SubtitleSlotSetting primary;
  SubtitleSlotSetting secondary;
  uint64_t version = 0;
};

// The subtitle render settings shared by session control (the writer), the presenter and the
// capture code: both slots under a lock, with a version that moves on every change.
class SubtitleRenderSettings {
 public:
  void publish(SubtitleSlotSetting primary, SubtitleSlotSetting secondary);
  SubtitleRenderSnapshot snapshot() const;
  // Without the lock.
  uint64_t version() const { return version_.load(); }

 private:
  mutable std::mutex m_;
  SubtitleSlotSetting primary_;
  SubtitleSlotSetting secondary_;
  std::atomic<uint64_t> version_{0};  // bumped under the lock
};

// What is on screen; immutable once published.
struct PresentedFrame {
  SubtitleSlotSetting primary_subtitle;
  SubtitleSlotSetting secondary_subtitle;
  SharedVideoFrame frame;
  uint64_t frame_id = 0;
  uint32_t output_width = 0;
  uint32_t output_height = 0;
  uint32_t video_rect_width = 0;
  uint32_t video_rect_height = 0;
  subtitles::SharedOverlay primary_overlay;
  subtitles::SharedOverlay secondary_overlay;
};

// Only the presenter stores; any thread loads a snapshot.
class PresentedFrameSlot {
 public:
  std::shared_ptr<const PresentedFrame> load() const { return slot_.load(); }
  void store(std::shared_ptr<const PresentedFrame> frame) { slot_.store(std::move(frame)); }
  void clear() { slot_.store(nullptr); }
  bool shown() const { return load() != nullptr; }
  // The shown picture's pts when it belongs to `current_generation`.
  std::optional<int64_t> position_ms(uint64_t current_generation) const;

 private:
  SharedSlot<const PresentedFrame> slot_;
};

// The colour and output description of the presented picture.
struct PresentedDescription {
  PictureDescription picture;
  PresentedColorInfo color;
  float peak_luminance = 0;
  uint8_t bit_depth = 0;
  bool has_dolby_vision = false;
  uint8_t dolby_vision_profile = 0;
  uint8_t dolby_vision_compatibility = 0;
  std::optional<EnhancementReport> enhancement;
  bool operator==(const PresentedDescription&) const = default;
};

inline constexpr uint8_t kDolbyVisionStateUnknown = 2;

// The presenter's part of the session statistics.
struct SessionStats {
  std::atomic<uint64_t> rendered_frames{0};
  std::atomic<uint64_t> skipped_present_ticks{0};
  std::atomic<uint64_t> dropped_frames{0};
  std::atomic<uint64_t> stale_presents{0};
  std::atomic<int64_t> av_sync_us{0};
  std::atomic<int64_t> presenter_position_ms{0};
  std::atomic<int64_t> buffered_until_ms{0};
  std::atomic<int64_t> queue_latency_ms{0};
  std::atomic<uint8_t> frame_map_path{0};

  mutable std::mutex m;
  std::optional<PresentedDescription> description;        // under m
  uint8_t dolby_vision_state = kDolbyVisionStateUnknown;  // under m

  int64_t av_sync_ms() const { return av_sync_us.load() / 1000; }
};

// "d3d11va-zerocopy", "d3d11va-copy" or "software".
std::string decode_mode_text(uint8_t frame_map_path);

// Everything a presenter is made of; session start fills it.
struct PresenterSetup {
  std::shared_ptr<LiveRenderer> renderer;
  Receiver<SharedVideoFrame> frames;
  Sender<PresenterMessage> events;
  Receiver<uint8_t> step_requests;
  std::shared_ptr<GenerationCounter> generation;
  std::shared_ptr<PlaybackClock> clock;
  // Width << 32 | height; 0: nothing pending.
  std::shared_ptr<std::atomic<uint64_t>> output_size;
  std::shared_ptr<std::atomic<bool>> video_paused;
  std::shared_ptr<std::atomic<bool>> software_decoding;
  std::shared_ptr<RenderSettingsCell> render_settings;
  std::shared_ptr<SubtitleRenderSettings> subtitle_settings;
  std::shared_ptr<StartGate> gate;
  std::shared_ptr<SessionStats> stats;
  std::shared_ptr<PresentedFrameSlot> presented_slot;
  // Present when the session has an audio output: whether it runs.
  std::function<bool()> audio_active;
  uint64_t nominal_frame_us = kUnknownFrameRateUs;
  // The size the renderer was made at: what subtitles are fitted to until the first resize.
  uint32_t output_width = 0;
  uint32_t output_height = 0;
  // The presenter's "now" (gate waits, first-picture timing); the tick brings its own target.
  const MonotonicClock* now_clock = &steady_monotonic_clock();
};

// Packs a pending output size for the presenter.
inline uint64_t pack_output_size(uint32_t width, uint32_t height) {
  return (static_cast<uint64_t>(width) << 32) | height;
}

// clamp(floor(128 MiB / (3 x width x height)), 4, 32): the look-ahead's frame budget.
size_t lookahead_capacity_for(int64_t width, int64_t height);

class Presenter {
 public:
  explicit Presenter(PresenterSetup setup);
  ~Presenter();
  Presenter(const Presenter&) = delete;
  Presenter& operator=(const Presenter&) = delete;

  // The host's callback: one call per display refresh, always on the same thread.
  void tick(const VsyncTick& tick);

  // A host callback that owns the presenter.
  static VsyncCallback into_callback(std::shared_ptr<Presenter> presenter);

  // For tests: what the presenter currently holds.
  uint64_t generation() const { return generation_; }
  size_t queued_count() const { return queued_.size(); }
  size_t lookahead_count() const { return lookahead_.size(); }
  size_t lookahead_capacity() const { return lookahead_capacity_; }
  bool stopped() const { return stopped_; }

 private:
  struct QueuedFrame {
    uint64_t id;
    SharedVideoFrame frame;
  };
  struct Step {
    uint8_t direction;
    MonoInstant deadline;
  };
  struct SubtitleSlot {
    SubtitleRenderState state;
    SubtitleSlotSetting current;
    std::optional<SubtitleSlotSetting> presented;
    subtitles::SharedOverlay overlay;
  };

  // presentation.cpp
  bool offer(WorkerEvent event);
  void apply_settings();
  void apply_resize();
  void adopt_generation(uint64_t g);
  void flush_for_fallback();
  void receive_frames(const VsyncTick& tick, int64_t& y);
  bool run_start_gate(const VsyncTick& tick, int64_t y);
  bool serve_step(const VsyncTick& tick);
  std::optional<RenderResult> present_at(int64_t position_ms, const VsyncTick& tick, bool force);
  void count_passed_over(uint64_t passed_over, int64_t position_ms, const VsyncTick& tick);
  void report_shader_hooks();
  void report_shader_failures();
  void release_gate();
  size_t queue_depth() const;
  void reset_renderer_queue();

  // presentation_media.cpp
  void refill_renderer_queue(int64_t from_pts);
  std::optional<RenderError> push_frame_to_renderer(const SharedVideoFrame& frame);
  void remember_queued_frame(const SharedVideoFrame& frame);
  SharedVideoFrame find_step_target(int64_t pts, uint8_t direction) const;
  bool update_subtitle_overlays(int64_t position_ms);
  bool present_subtitle_slots(int64_t position_ms, uint32_t width, uint32_t height);
  void publish_presented_frame(uint64_t frame_id, const SharedVideoFrame& frame, uint32_t width, uint32_t height);

  PresenterSetup s_;
  uint64_t generation_ = 1;
  bool stopped_ = false;
  std::deque<SharedVideoFrame> lookahead_;
  size_t lookahead_capacity_ = 32;
  std::deque<QueuedFrame> queued_;
  std::optional<int64_t> last_queued_pts_;
  bool presented_ = false;
  int64_t presented_pts_ = 0;
  uint64_t first_frame_generation_ = 0;
  uint64_t lagging_reported_generation_ = 0;
  bool flushed_for_fallback_ = false;
  bool fallback_requested_ = false;
  bool hdr_unsupported_reported_ = false;
  bool redraw_ = false;
  uint64_t settings_counter_seen_ = 0;
  std::optional<RenderSettings> applied_settings_;
  uint32_t output_width_ = 0;
  uint32_t output_height_ = 0;
  uint32_t reported_hook_mask_ = 0;
  std::optional<Step> step_;
  std::optional<MonoInstant> gate_deadline_;
  std::optional<int64_t> last_present_position_;
  std::optional<MonoInstant> gate_wait_started_;
  std::optional<MonoInstant> gate_opened_at_;
  bool gate_ready_seen_ = false;
  std::optional<PresentedDescription> description_cache_;
  SubtitleSlot primary_;
  SubtitleSlot secondary_;
  uint64_t subtitle_settings_version_ = 0;
  uint32_t video_rect_width_ = 0;
  uint32_t video_rect_height_ = 0;
};

}  // namespace zandrel::player_core
