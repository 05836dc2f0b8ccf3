#pragma once
// What the exported player, its control thread and its event thread share: the commands and
// their queues, the event items, the records the control thread publishes, the active load,
// the render gate and the surface slot.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "player_types.h"
#include "zandrel/platform_linux/audio_output.h"
#include "zandrel/player_core/equalizer.h"
#include "zandrel/player_core/monotonic_clock.h"
#include "zandrel/player_core/presentation/capture.h"
#include "zandrel/player_core/preview/preview.h"
#include "zandrel/player_core/rendering/offscreen_renderer.h"
#include "zandrel/player_core/rendering/presenter_host.h"
#include "zandrel/player_core/session/session.h"
#include "zandrel/player_core/subtitles/render_source.h"
#include "zandrel/shared/cancel_token.h"
#include "zandrel/shared/channel.h"
#include "zandrel/source/url_refresh.h"

namespace zandrel::player {

namespace pc = ::zandrel::player_core;

inline constexpr const char* kZandrelVersion = "0.1.0";
inline constexpr const char* kControlThreadName = "zandrel-control";
inline constexpr const char* kEventThreadName = "zandrel-events";
inline constexpr const char* kSourceCancelThreadName = "zandrel-source-cancel";

// A value guarded by its own mutex; every access is a short copy or swap.
template <class T>
class Guarded {
 public:
  explicit Guarded(T value = T{}) : value_(std::move(value)) {}
  T copy() const {
    std::lock_guard lock(m_);
    return value_;
  }
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(m_);
    return f(value_);
  }
  template <class F>
  auto with(F&& f) const {
    std::lock_guard lock(m_);
    return f(value_);
  }

 private:
  mutable std::mutex m_;
  T value_;
};

PlayerSnapshot initial_snapshot();
PlaybackStats initial_stats();

// Lets a detach interrupt the start of a session on the surface it takes away.
class RenderGate {
 public:
  // False (the token is not kept) while detaches are pending; otherwise replaces the installed
  // token without cancelling the one it replaces.
  bool install(CancelToken token);
  // One more pending detach; the installed token, if any, is cancelled and dropped.
  void begin_detach();
  // One pending detach fewer (never below 0).
  void end_detach();
  uint32_t pending_detaches() const;

 private:
  mutable std::mutex m_;
  std::optional<CancelToken> in_flight_;
  uint32_t pending_detaches_ = 0;
};

// What a session start takes from the platform for one surface: the pacing source, the audio
// output and the renderer. The product's comes from the Linux platform and the Vulkan renderer;
// tests attach a stepped host with a recording renderer.
class SessionPlatform {
 public:
  virtual ~SessionPlatform() = default;
  // The frame-pacing source of the surface; an error is the platform's text.
  virtual media::Result<std::unique_ptr<pc::PresenterHost>, std::string> new_vsync_source() = 0;
  // None: the session runs without audio output.
  virtual std::unique_ptr<platform_linux::AudioOutput> new_audio_output() = 0;
  virtual pc::LiveRendererFactory renderer_factory() = 0;
  // The presenter's "now"; the steady clock unless a test steps its own.
  virtual const pc::MonotonicClock* presenter_clock() { return &pc::steady_monotonic_clock(); }
  // Presents a blank picture on the surface (after a stop); nothing by default.
  virtual void present_blank() {}
};

// One attached surface: its native handle, its size and the platform that serves it. A detach
// names the surface it concerns by this object's identity.
struct SurfaceChanges {
  pc::SurfaceHandle handle = 0;
  std::shared_ptr<SessionPlatform> platform;
  std::mutex m;  // guards the size: resizes write it from host threads
  uint32_t width = 0;
  uint32_t height = 0;
  double scale = 1.0;
  bool pending = false;  // a resize waits for the control thread
};

// Completion of a stop or a detach: complete once a signal was sent or the sender is gone.
using Completion = std::monostate;

struct CustomLoadSource {
  ffi::Ref<CustomDataSource> source;
  std::string hint;
  std::optional<std::string> cache_key;
};
using LoadSource = std::variant<MediaSource, CustomLoadSource>;

namespace command {
struct Load {
  LoadSource source;
  LoadOptions options;
  CancelToken token;
  uint64_t presentation_tag = 0;
};
struct SetUrlRefresh {
  std::shared_ptr<UrlRefresher> refresher;  // none clears it
};
struct Stop {
  Sender<Completion> completion;
};
struct SetVolume {
  float volume = 1.0f;  // already clamped
};
struct SetMuted {
  bool muted = false;
};
struct SetAudioParams {
  pc::AudioParams params;  // already sanitised
};
struct SetVideoParams {
  VideoParams params;
};
struct SetCompareSplit {
  std::optional<float> split;
};
struct Play {};
struct Pause {};
struct Seek {
  int64_t target_ms = 0;  // at least 0
  SeekMode mode = SeekMode::Fast;
};
struct SelectTrack {
  TrackKind kind = TrackKind::Video;
  std::optional<int64_t> id;  // none disables the kind
};
struct SetSpeed {
  uint32_t percent = 100;  // 25..=400
};
struct FrameStep {
  bool forward = true;
};
struct SetAbLoop {
  std::optional<int64_t> a_ms;
  std::optional<int64_t> b_ms;
};
struct SeekChapter {
  int64_t chapter_id = 0;
};
struct UpdateDisplayEnvironment {
  DisplayEnvironment environment;  // as the host gave it: the control thread sanitises it
};
struct AttachSurface {
  std::shared_ptr<SurfaceChanges> surface;
  DisplayEnvironment environment;
  Sender<std::optional<PlayerError>> reply;
};
struct DetachSurface {
  Sender<Completion> completion;
  std::shared_ptr<SurfaceChanges> surface;
};
struct Shutdown {};

// What the audio extraction of the playing media reads.
struct ActiveAudioSource {
  std::string location;
  SharedSource source;
  std::optional<int32_t> audio_track;  // the first selected audio track
};
struct QueryAudioSource {
  Sender<std::optional<ActiveAudioSource>> reply;
};

// Where the cues of one of the player's text tracks come from.
struct EmbeddedTextStream {
  std::string location;
  SharedSource source;
  uint64_t stream_index = 0;
};
struct ParsedTextDocument {
  std::shared_ptr<const pc::SubtitleRenderSource> document;
};
struct TextSubtitleFile {
  std::filesystem::path path;
};
using TextTrackSource = std::variant<EmbeddedTextStream, ParsedTextDocument, TextSubtitleFile>;
struct QueryTextTrackSource {
  int64_t track_id = 0;
  Sender<std::optional<TextTrackSource>> reply;
};

using TrackIdReply = Sender<media::Result<int64_t, PlayerError>>;

struct AddExternalSubtitle {
  MediaSource source;
  TrackIdReply reply;
};
struct SetSubtitleParams {
  SubtitleParams params;  // as the host gave it: the control thread sanitises it
};
struct SelectSecondarySubtitle {
  std::optional<int64_t> id;
};
struct CreateDynamicSubtitleTrack {
  std::string label;
  std::optional<std::string> language;
  Sender<int64_t> reply;
};
struct UpsertSubtitleCues {
  int64_t track_id = 0;
  std::vector<SubtitleCue> cues;
};
struct SetSubtitleDisplayMode {
  int64_t track_id = 0;
  SubtitleDisplayMode mode = SubtitleDisplayMode::OriginalFirst;
};
struct ClearDynamicSubtitleTrack {
  int64_t track_id = 0;
};

// The byte source of the open media (none: a null pointer), for an online subtitle lookup.
struct CaptureSubtitleMedia {
  Sender<SharedSource> reply;
};
// The host's thermal and power state, for the quality governor.
struct ReportThermalHint {
  bool low_power_mode = false;
  ThermalHint hint = ThermalHint::Nominal;
};

// The preview service of the current media; a null answer: none. Without `clear_cache` (the
// thumbnail requests) none is also the answer while playback is starting.
struct QueryPreviewService {
  Sender<std::shared_ptr<pc::PreviewContext>> reply;
  bool clear_cache = false;
};

// The latest presented picture of the current generation, with the settings it is rendered
// with again and the renderers that do it.
struct CapturedPicture {
  pc::CapturedFrame frame;
  pc::RenderSettings settings;
  std::shared_ptr<pc::OffscreenRendererFactory> renderers;
};
struct QueryCapturedFrame {
  Sender<std::optional<CapturedPicture>> reply;
};

struct AttachOnlineSubtitle {
  std::shared_ptr<const pc::SubtitleRenderSource> document;
  SharedSource source;  // the media the lookup was made for
  std::string label;
  std::string format;
  std::optional<std::string> language;
  bool secondary = false;
  CancelToken token;
  TrackIdReply reply;
};
}  // namespace command

using CommandBody =
    std::variant<command::Load, command::SetUrlRefresh, command::Stop, command::SetVolume, command::SetMuted,
                 command::SetAudioParams, command::SetVideoParams, command::SetCompareSplit, command::Play,
                 command::Pause, command::Seek, command::SelectTrack, command::SetSpeed, command::FrameStep,
                 command::SetAbLoop, command::SeekChapter, command::UpdateDisplayEnvironment, command::AttachSurface,
                 command::DetachSurface, command::Shutdown, command::QueryAudioSource, command::QueryTextTrackSource,
                 command::AddExternalSubtitle, command::SetSubtitleParams, command::SelectSecondarySubtitle,
                 command::CreateDynamicSubtitleTrack, command::UpsertSubtitleCues, command::SetSubtitleDisplayMode,
                 command::ClearDynamicSubtitleTrack, command::CaptureSubtitleMedia, command::AttachOnlineSubtitle,
                 command::ReportThermalHint, command::QueryPreviewService, command::QueryCapturedFrame>;

struct PlayerCommand {
  CommandBody body;
  uint64_t epoch = 0;  // command_epoch when the command was built
};

// Settings survive a stop: a regular command queued before one still applies after it.
bool kept_after_stop(const PlayerCommand& command);

// A position report, or an event for the listener.
using EventItem = std::variant<PlayerEvent, int64_t>;

// The records the control thread writes and the host's calls read.
struct SharedRecords {
  Guarded<PlayerSnapshot> snapshot{initial_snapshot()};
  Guarded<PlaybackStats> stats{initial_stats()};
  // Written by the event thread, read by the diagnostics export.
  Guarded<std::optional<MediaInfo>> last_media_info;
  RenderGate render_gate;
  std::shared_ptr<pc::EqualizerSlot> equalizer;
};

// Starts a named thread; tests replace it to make a start fail (it throws std::system_error).
using PlayerThreadStarter = std::function<std::thread(const std::string& name, std::function<void()> body)>;

// What tests replace in a player: how its threads start, and its control thread's clock.
struct PlayerHooks {
  PlayerThreadStarter start_thread;                 // none: start_named_thread
  std::shared_ptr<const pc::MonotonicClock> clock;  // none: the steady clock
};

// What the control thread is started with.
struct ControlThreadInputs {
  Sender<EventItem> events;
  Receiver<PlayerCommand> regular;
  Receiver<PlayerCommand> priority;
  Receiver<Completion> surface_signal;
  CacheConfig cache;
  std::shared_ptr<SharedRecords> shared;
  // The round's time (deadlines aside) and the position rule's; none: the steady clock.
  std::shared_ptr<const pc::MonotonicClock> clock;
  // What previews, covers and screenshots render with; none: the product's GPU renderers.
  std::shared_ptr<pc::OffscreenRendererFactory> offscreen_renderers;
};

// The body of "zandrel-control": builds the controller state, runs the rounds until a
// Shutdown, then lets the queues and finally the event sender go.
void run_control_thread(ControlThreadInputs inputs);

// The body of "zandrel-events": delivers every item, in order, until every sender is gone.
void run_event_loop(Receiver<EventItem> events, ffi::Ref<PlayerListener> listener,
                    std::shared_ptr<SharedRecords> shared);

}  // namespace zandrel::player
