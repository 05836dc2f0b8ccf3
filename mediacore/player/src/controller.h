#pragma once
// The control thread's state and its controller, shared by the files that handle its commands:
// control_thread.cpp (rounds, loads, stop, settings, queries), playback_commands.cpp,
// presentation_tick.cpp, render_surface.cpp and quality_governor.cpp.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "control_thread.h"
#include "zandrel/media_ffmpeg/sup.h"
#include "zandrel/player/custom_source.h"
#include "zandrel/player_core/session/session.h"
#include "zandrel/player_core/subtitles/dynamic_tracks.h"
#include "zandrel/player_core/subtitles/stream.h"

namespace zandrel::player::control_impl {

namespace pc = ::zandrel::player_core;

using control::build_render_settings;

struct Pending {
  bool active = false;
  uint64_t generation = 0;
};

struct AbLoop {
  bool enabled = false;
  int64_t a_ms = 0;
  int64_t b_ms = 0;
};

// A text sidecar read on its own thread for one slot.
struct PendingSubtitleLoad {
  int64_t track_id = 0;
  Receiver<media::Result<std::shared_ptr<const pc::SubtitleRenderSource>, PlayerError>> reply;
  SharedSource source;
  std::optional<std::thread> loader;
};

// The stream a slot's worker decodes now.
struct SlotStream {
  int64_t track_id = 0;
  std::shared_ptr<const pc::SubtitleRenderSource> output;
};

inline constexpr size_t kPrimarySlot = 0;
inline constexpr size_t kSecondarySlot = 1;

// The subtitle part of the state; slot 0 is the primary, slot 1 the secondary.
struct SubtitleState {
  std::optional<int64_t> secondary_subtitle_id;
  std::array<std::optional<int64_t>, 2> deferred;
  std::array<pc::SubtitleParams, 2> slot_params{
      pc::SubtitleParams{0, 1.0, static_cast<double>(0.92f), 203.0f, false, {}},
      pc::SubtitleParams{0, 0.85, static_cast<double>(0.10f), 203.0f, false, {}}};
  std::array<std::optional<PendingSubtitleLoad>, 2> pending_load;
  std::array<std::optional<pc::SubtitleStreamHandle>, 2> workers;
  std::array<std::optional<SlotStream>, 2> streams;
  // Parsed text documents (sidecars and online attachments), as the renderer takes them.
  std::map<int64_t, std::shared_ptr<const pc::SubtitleRenderSource>> documents;
  std::map<int64_t, std::filesystem::path> sidecar_paths;
  std::map<int64_t, SharedSource> sidecar_sources;
  pc::DynamicTrackTable dynamic_tracks;
  // The generated script of each dynamic track as last built: kept while its cues stay, so that
  // a publish with nothing new hands the renderer the same source.
  std::map<int64_t, std::shared_ptr<const pc::SubtitleRenderSource>> dynamic_scripts;
  std::shared_ptr<media::PgsMemoryBudget> pgs_budget = media::make_pgs_memory_budget();
  // Where a seek restarted the workers (the playhead, before the delays): a seek that lands
  // elsewhere restarts them again there.
  std::optional<int64_t> seek_restart_ms;
};

// What activating a slot came to: shown now, or a background load completes it later.
enum class SlotActivation { Ready, Loading };

struct FrameWindow {
  pc::MonoInstant start{};
  uint64_t frames_at_start = 0;
};

// The frames dropped in a window of two whole seconds, counted from `window`, which then restarts
// at `now`; none while the window lasts. A counter below the window's start (a new session's)
// counts 0.
std::optional<uint64_t> take_drop_window(FrameWindow& window, uint64_t dropped_frames, pc::MonoInstant now);

struct OpenMedia {
  SharedSource source;
  std::string location;
  std::optional<std::string> local_path;
};

struct AttachedSurface {
  std::shared_ptr<SurfaceChanges> changes;
  uint32_t width = 0;
  uint32_t height = 0;
};

}  // namespace zandrel::player::control_impl

namespace zandrel::player::control {

// The quality governor's rules (quality_governor.cpp).
inline constexpr const char* kLowPowerReason = "macOS Low Power Mode";
struct PresetChange {
  QualityPreset preset = QualityPreset::Balanced;
  std::string reason;
  bool operator==(const PresetChange&) const = default;
};
// What a thermal report asks for, from the preset in force and the host's own choice.
PresetChange thermal_preset(ThermalHint hint, bool low_power_mode, QualityPreset active, QualityPreset requested);
// True when `a` is below `b` in PowerSaving < Balanced < HighQuality.
bool preset_lower(QualityPreset a, QualityPreset b);
// The drop check's verdict on one window's drops: none below 30.
std::optional<PresetChange> drop_downgrade(uint64_t drops, QualityPreset active);

}  // namespace zandrel::player::control

namespace zandrel::player::control_impl {

struct ControllerState {
  AbLoop ab_loop;
  SubtitleState subtitles;
  std::vector<ChapterInfo> chapters;
  std::optional<OpenMedia> media;
  std::shared_ptr<pc::PreviewContext> preview_service;
  uint64_t presentation_tag = 0;
  int64_t next_track_id = -1;
  int32_t speed_percent = 100;
  bool first_frame_presented = false;
  Pending pending_seek;
  Pending end_pending;
  std::unique_ptr<pc::PlaybackSession> session;
  std::vector<TrackInfo> tracks;
  VideoParams video_params = control::default_video_params();
  CacheConfig cache;
  DisplayEnvironment display = control::default_display_environment();
  std::optional<int32_t> selected_audio;
  FrameWindow fps_window;
  FrameWindow drop_window;
  std::optional<pc::MonoInstant> buffering_grace;
  std::optional<pc::MonoInstant> last_buffer_check;
  std::optional<uint8_t> last_buffer_percent;
  pc::AudioParams audio_params;
  std::shared_ptr<UrlRefresher> url_refresh;
  std::optional<AttachedSurface> surface;
  // A detach that overtook its surface's attach, still queued: until that attach comes, the
  // attaches install nothing.
  std::weak_ptr<SurfaceChanges> detached_queued;
  bool play_intent = false;
  bool dv_warning_sent = false;
  QualityPreset active_preset = QualityPreset::Balanced;
  // The session's event channels have all closed: waiting on them would never block.
  bool session_channels_closed = false;
};

class Controller {
 public:
  explicit Controller(ControlThreadInputs& in);

  void run();
  // Ends the session and the media; the queues go with the inputs.
  void shut_down();

 private:
  SharedRecords& rec() { return *in_.shared; }
  void send(PlayerEvent event) { (void)in_.events.try_send(EventItem{std::move(event)}); }

  void handle_command(PlayerCommand command);
  void on(command::Load& c);
  void on(command::SetUrlRefresh& c) { st_.url_refresh = std::move(c.refresher); }
  void on(command::Stop& c);
  void on(command::SetVolume& c) {
    pc::AudioParams p = st_.audio_params;
    p.volume = c.volume;
    apply_audio_params(p);
  }
  void on(command::SetMuted& c) {
    pc::AudioParams p = st_.audio_params;
    p.muted = c.muted;
    apply_audio_params(p);
  }
  void on(command::SetAudioParams& c) { apply_audio_params(c.params); }
  void on(command::SetVideoParams& c);
  void on(command::SetCompareSplit& c);
  // Playback commands (playback_commands.cpp).
  void on(command::Play& c);
  void on(command::Pause& c);
  void on(command::Seek& c);
  void on(command::SelectTrack& c);
  void on(command::SetSpeed& c);
  void on(command::FrameStep& c);
  void on(command::SetAbLoop& c);
  void on(command::SeekChapter& c);
  void seek_to(int64_t target_ms, SeekMode mode);
  // A restart the session began (a seek, a switch, a speed or delay change): the tick waits for
  // its completion. One the session could not begin fails the playback (false).
  bool await_restart(const media::Result<uint64_t, std::string>& generation);
  void pause_playback();
  // Display and surface (render_surface.cpp).
  void on(command::UpdateDisplayEnvironment& c);
  void apply_surface_changes();
  void on(command::AttachSurface& c);
  void on(command::DetachSurface& c);
  // Ends the session on the attached surface and lets the surface go.
  void release_surface();
  void on(command::Shutdown&) {}  // the round intercepts it
  // Subtitles (player_subtitles.cpp).
  void on(command::AddExternalSubtitle& c);
  void on(command::SetSubtitleParams& c);
  void on(command::SelectSecondarySubtitle& c);
  void on(command::CreateDynamicSubtitleTrack& c);
  void on(command::UpsertSubtitleCues& c);
  void on(command::SetSubtitleDisplayMode& c);
  void on(command::ClearDynamicSubtitleTrack& c);
  // Queries of the text-track reading and the audio extraction.
  void on(command::QueryTextTrackSource& c);  // text_subtitle_reading.cpp
  void on(command::QueryAudioSource& c);      // audio_window_extraction.cpp
  // Online subtitles (online_subtitle_media.cpp).
  void on(command::CaptureSubtitleMedia& c);
  void on(command::AttachOnlineSubtitle& c);
  // The quality governor (quality_governor.cpp).
  void on(command::ReportThermalHint& c);
  void set_active_quality_preset(QualityPreset preset, const std::string& reason);
  // Round step 12: the dropped frames of the last two seconds.
  void drop_check(uint64_t dropped_frames, pc::MonoInstant now);
  // The pictures' queries.
  void on(command::QueryPreviewService& c);
  void on(command::QueryCapturedFrame& c);
  bool playback_starting() const;

  void set_state(PlaybackState state, std::optional<std::string> reason = std::nullopt);
  void fail_playback(PlayerError error);
  void dispose_session();
  void ensure_session();
  void apply_audio_params(pc::AudioParams params);
  void reset_media_state();
  void reset_subtitle_state();
  void install_preview_service(const OpenedSource& opened);
  void register_companion_sidecars(const OpenedSource& opened);
  // Slot kPrimarySlot or kSecondarySlot; none clears the slot.
  void select_subtitle_slot(size_t slot, std::optional<int64_t> id);
  std::variant<SlotActivation, PlayerError> activate_subtitle_slot(size_t slot, const TrackInfo& track,
                                                                   int64_t position_ms);
  // The next id of a track the player creates (-1, -2, ...; saturating).
  int64_t take_track_id();
  void publish_subtitles();
  // Round steps of the subtitles: the workers' errors and the finished loads; the selections put
  // off until the first picture; the playhead (`seek`: the streams restart there).
  void subtitle_tick();
  void apply_deferred_subtitles();
  void feed_subtitle_workers(int64_t position_ms, bool seek);
  // After a seek's completion at `position_ms`.
  void subtitle_seek_completed(int64_t position_ms);
  // The workers' error receivers join the round's wait set; `discard` drops what they hold.
  void collect_subtitle_wait_channels(std::vector<::zandrel::detail::ChannelCore*>& wait_set);
  void discard_subtitle_worker_errors();
  void stop_subtitle_load(size_t slot);
  void stop_slot_stream(size_t slot);
  media::Result<pc::SubtitleStreamHandle*, PlayerError> subtitle_worker(size_t slot);
  std::shared_ptr<const pc::SubtitleRenderSource> subtitle_source(size_t slot, int64_t id);
  bool subtitle_shown(int64_t id) const;
  CancelToken sidecar_token() const;
  void publish_video_info(const media::VideoStreamInfo& info);
  // Round step 8 (presentation_tick.cpp).
  void presentation_tick();
  bool apply_worker_event(pc::WorkerEvent& event);
  void take_worker_events(bool report);
  void publish_session_stats(const pc::SessionStatsSnapshot& stats, pc::MonoInstant now);
  void buffering_check(pc::SessionStatsSnapshot& stats, pc::MonoInstant now);
  void end_check(int64_t presented);
  std::optional<PlayerError> open_load_source(const LoadSource& source, const CancelToken& token,
                                              std::optional<OpenedSource>& opened);

  ControlThreadInputs& in_;
  const pc::MonotonicClock* clock_;
  std::shared_ptr<pc::OffscreenRendererFactory> renderers_;
  control::PositionReporter positions_;
  ControllerState st_;
};

}  // namespace zandrel::player::control_impl
