#pragma once
// One medium being played: the byte source, the video worker with its two threads, the optional
// audio worker, the presenter on the host's display thread, and the shared cells that tie them
// together. The player's control thread starts it, steers it with the operations below (none of
// them waits for a worker), collects its events and shuts it down.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zandrel/media_ffmpeg/result.h"
#include "zandrel/media_ffmpeg/video_decoder.h"
#include "zandrel/platform_linux/audio_output.h"
#include "zandrel/player_core/audio_pipeline/audio_worker.h"
#include "zandrel/player_core/equalizer.h"
#include "zandrel/player_core/monotonic_clock.h"
#include "zandrel/player_core/playback_clock.h"
#include "zandrel/player_core/presentation/capture.h"
#include "zandrel/player_core/presentation/presentation.h"
#include "zandrel/player_core/rendering/live_renderer.h"
#include "zandrel/player_core/rendering/presenter_host.h"
#include "zandrel/player_core/rendering/render_settings.h"
#include "zandrel/player_core/video_pipeline/video_worker.h"
#include "zandrel/player_core/worker_events.h"
#include "zandrel/shared/channel.h"
#include "zandrel/source/byte_source.h"

namespace zandrel::player_core {

inline constexpr const char* kVideoWorkerStoppedText = "video worker has stopped";
inline constexpr const char* kAudioWorkerStoppedText = "audio worker has stopped";
inline constexpr const char* kAudioUnavailableText = "audio output is unavailable";
inline constexpr const char* kAudioStartPanickedText = "audio startup panicked";

// The player's audio parameters; every record that reaches a session passes sanitize_audio_params.
struct AudioParams {
  float volume = 1.0f;
  bool muted = false;
  int64_t delay_ms = 0;
  bool drc_enabled = false;
  bool operator==(const AudioParams&) const = default;
};

// Volume 1.0 when not finite, else 0.0..=2.0; delay -2000..=2000.
AudioParams sanitize_audio_params(AudioParams params);

struct SessionStartOptions {
  std::optional<int> audio_stream;  // none: automatic
  int64_t delay_ms = 0;
  float volume = 1.0f;
  bool muted = false;
  bool drc_enabled = false;
  int64_t start_ms = 0;
  uint32_t speed_percent = 100;
  bool start_paused = false;
};

// The native window surface (an X11 window id here); opaque to the engine.
using SurfaceHandle = uint64_t;

struct LiveRendererRequest {
  SurfaceHandle surface = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::optional<std::string> shader_cache_dir;
};

struct CreatedLiveRenderer {
  std::shared_ptr<LiveRenderer> renderer;
  // The renderer's device for hardware decoding; none: the video is decoded in software.
  std::shared_ptr<media::HardwareDevice> hardware_device;
};

// Makes the window's renderer; the product's GPU renderer and the tests' recording one come
// through here.
using LiveRendererFactory =
    std::function<media::Result<CreatedLiveRenderer, RenderError>(const LiveRendererRequest& request)>;

// Starts a named thread; tests replace it to make a start fail.
using SessionThreadStarter = std::function<std::thread(const std::string& name, std::function<void()> body)>;

struct SessionStartInputs {
  SharedSource source;
  std::optional<std::string> name_hint;
  SurfaceHandle surface = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::unique_ptr<PresenterHost> presenter_host;
  // None: the session has no audio worker.
  std::unique_ptr<platform_linux::AudioOutput> audio_output;
  std::shared_ptr<AudioTap> audio_tap;
  bool hardware_decoding = false;
  RenderSettings render_settings;
  std::optional<std::string> shader_cache_dir;
  SessionStartOptions options;
  std::shared_ptr<EqualizerSlot> equalizer;
  LiveRendererFactory renderer_factory;
  // The presenter's "now" (the tick brings its own target).
  const MonotonicClock* presenter_clock = &steady_monotonic_clock();
  SessionThreadStarter start_thread;  // none: start_named_thread
};

enum class BufferingVerdict : uint8_t { Stall = 0, Resume = 1, Keep = 2 };

// What the statistics show of the picture on screen: the renderer's texts for it, and the
// frame's own colour range and Dolby Vision facts.
struct PresentedPictureStats {
  PictureDescription picture;
  std::optional<std::string> color_range;  // none when the frame does not say
  float peak_luminance = 0;
  uint8_t bit_depth = 0;
  bool dolby_vision = false;  // the stream has a Dolby Vision configuration
  uint8_t dolby_vision_profile = 0;
  uint8_t dolby_vision_compatibility = 0;
  bool dolby_vision_rpu = false;  // this frame's RPU is usable
  std::optional<EnhancementReport> enhancement;
};

// A copy of the presenter's counters and positions.
struct SessionStatsSnapshot {
  uint64_t rendered_frames = 0;
  uint64_t skipped_present_ticks = 0;
  uint64_t dropped_frames = 0;
  double av_sync_ms = 0;
  int64_t presented_position_ms = 0;
  int64_t queued_until_ms = 0;  // how far the pictures handed to the renderer reach
  int64_t buffer_target_ms = 0;
  // None while no picture of the current generation is on screen.
  std::optional<PresentedPictureStats> picture;
};

// Owned by the control thread; every call below is made there, one at a time. The fields are
// what the operations below work on; the other threads hold their own references to the cells.
class PlaybackSession {
 public:
  PlaybackSession() = default;
  ~PlaybackSession();
  PlaybackSession(const PlaybackSession&) = delete;
  PlaybackSession& operator=(const PlaybackSession&) = delete;

  // Released in reverse order of declaration: from the presenter host down to the source.
  SharedSource source;
  std::optional<std::string> shader_cache_dir;
  std::shared_ptr<StartGate> start_gate;
  Sender<uint8_t> step_sender;
  std::shared_ptr<PresentedFrameSlot> presented_frame;
  std::shared_ptr<SubtitleRenderSettings> subtitle_render;
  std::shared_ptr<std::atomic<bool>> software_decoding;
  std::shared_ptr<RenderSettingsCell> render_settings;
  Receiver<PresenterMessage> presenter_events;
  std::unique_ptr<WorkerEventMerge> merge;
  std::shared_ptr<SessionStats> stats;
  std::shared_ptr<PlaybackClock> clock;
  std::shared_ptr<GenerationCounter> generation;
  std::shared_ptr<std::atomic<bool>> video_paused;
  std::shared_ptr<std::atomic<uint64_t>> output_size;
  // Whether the audio worker has a stream open; only then does its output drive the clock.
  std::shared_ptr<std::atomic<bool>> audio_stream_open;
  std::unique_ptr<AudioWorker> audio;
  std::unique_ptr<VideoWorker> video;
  std::unique_ptr<PresenterHost> presenter_host;
};

// Blocks until the renderer, both workers and the presenter exist; a failed start leaves no
// thread running.
media::Result<std::unique_ptr<PlaybackSession>, std::string> session_start(SessionStartInputs inputs);
// Cancels the reads, detaches the presenter, empties the presented-frame slot, stops the audio
// and then the video worker. A second call does nothing.
void session_shutdown(PlaybackSession& session);

// Restarting operations: the new generation, or the text of a stopped worker (the generation
// and the clock have changed all the same).
media::Result<uint64_t, std::string> session_seek(PlaybackSession& session, int64_t target_ms, bool exact);
media::Result<uint64_t, std::string> session_set_speed(PlaybackSession& session, uint32_t percent, int64_t position_ms);
media::Result<uint64_t, std::string> session_switch_video_track(PlaybackSession& session,
                                                                std::optional<uint32_t> stream);
media::Result<uint64_t, std::string> session_switch_audio_track(PlaybackSession& session,
                                                                std::optional<uint32_t> stream);
// A generation only when the delay changed.
media::Result<std::optional<uint64_t>, std::string> session_set_audio_params(PlaybackSession& session,
                                                                             AudioParams params);

void session_set_paused(PlaybackSession& session, bool paused);
// kStepForward or kStepBackward; dropped when 8 requests are waiting.
void session_step_frame(PlaybackSession& session, uint8_t direction);
media::Result<media::Ok, std::string> session_fallback_to_software(PlaybackSession& session, int64_t position_ms);
void session_resync_audio(PlaybackSession& session, int64_t position_ms);
// Sizes not above 0 are ignored.
void session_set_output_size(PlaybackSession& session, int32_t width, int32_t height);
void session_update_render_settings(PlaybackSession& session, RenderSettings settings);
void session_set_compare_split(PlaybackSession& session, bool enabled, float split);
void session_update_subtitle_render(PlaybackSession& session, SharedSubtitleSource primary,
                                    SharedSubtitleSource secondary, SubtitleParams primary_params,
                                    SubtitleParams secondary_params);

int64_t session_clock_position(const PlaybackSession& session);
uint64_t session_generation(const PlaybackSession& session);
std::optional<int64_t> session_presented_position(const PlaybackSession& session);
bool session_has_presented_frame(const PlaybackSession& session);
// An own copy of the picture on screen with the subtitle state; none when nothing of the current
// generation is shown, or the generation moved while the copy was made.
std::optional<CapturedFrame> session_capture_current_frame(const PlaybackSession& session);
std::string session_decode_mode(const PlaybackSession& session);
bool session_start_pending(const PlaybackSession& session);
uint64_t session_skipped_audio_packets(const PlaybackSession& session);
SessionStatsSnapshot session_stats_snapshot(const PlaybackSession& session);

// Appends the presenter's, the video worker's and (with audio) the audio worker's event channels,
// in this order, for one multi-channel wait.
void session_collect_wait_channels(PlaybackSession& session, std::vector<detail::ChannelCore*>& channels);
// Never blocks; call it after a wake-up until it gives none.
std::optional<WorkerEvent> session_next_worker_event(PlaybackSession& session);
// Whether one of those channels has lost all its senders (it stays ready with nothing to take).
bool session_worker_channels_closed(const PlaybackSession& session);

// Whether the player enters (Stall) or leaves (Resume) buffering. `low_since` is the caller's.
BufferingVerdict buffering_verdict(std::optional<MonoInstant>& low_since, MonoInstant now, int64_t buffered_ms,
                                   int64_t target_ms, bool applies, bool buffering, bool at_end);

}  // namespace zandrel::player_core
