#pragma once
// The exported player: the host's thread-safe handle. Its methods never do media work on the
// host's thread: they queue a command for the control thread, copy a shared record, or wait for
// a completion.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "player_types.h"
#include "zandrel/player/player_error.h"
#include "zandrel/player/player_shared.h"

namespace zandrel::player {

// The completion of a stop or a surface detach.
class PlaybackTeardown : public ffi::RefCounted {
 public:
  explicit PlaybackTeardown(Receiver<Completion> done) : done_(std::move(done)) {}
  // Already complete: its sender is gone.
  static ffi::Ref<PlaybackTeardown> completed();
  // Until a completion arrives or its sender is gone; no deadline.
  void wait();

 private:
  std::mutex m_;
  Receiver<Completion> done_;
  bool complete_ = false;
};

// The load that can still be cancelled.
struct ActiveLoad {
  CancelToken token;
  ffi::Ref<CustomDataSource> host_cancel;  // the custom source of a load_custom; else empty
  uint64_t presentation_tag = 0;
};

// Cancels the token and calls the host's cancel on a detached "zandrel-source-cancel" thread.
void cancel_load_sources(ActiveLoad load);

// Everything a Player reaches; its release runs player_shutdown.
struct PlayerShared {
  Sender<PlayerCommand> regular;
  Sender<PlayerCommand> priority;
  Sender<Completion> surface_signal;
  std::atomic<uint64_t> command_epoch{0};
  std::mutex load_m;  // active_load, and the increment of command_epoch
  std::optional<ActiveLoad> active_load;
  std::shared_ptr<SharedRecords> records;
  std::mutex surface_m;  // taken before any other lock
  std::shared_ptr<SurfaceChanges> attached_surface;
  ffi::Ref<PlaybackTeardown> pending_detach;
  std::mutex threads_m;
  std::optional<std::thread> control_thread;
  std::optional<std::thread> event_thread;
  // Set by a thread body that ended by an exception; reported when the thread is joined.
  std::shared_ptr<std::atomic<bool>> control_panicked = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> event_panicked = std::make_shared<std::atomic<bool>>(false);

  PlayerShared() = default;
  PlayerShared(const PlayerShared&) = delete;
  PlayerShared& operator=(const PlayerShared&) = delete;
  ~PlayerShared();  // player_shutdown
};

// Ends the player: cancels the active load, queues Shutdown, joins the control and then the
// event thread (a thread never joins itself; it is let go instead).
void player_shutdown(PlayerShared& shared);
// Takes the active load and cancels its sources.
void cancel_active_load(PlayerShared& shared);

class Player : public ffi::RefCounted {
 public:
  static ffi::Ref<Player> ctor_new(PlayerConfig config, ffi::Ref<PlayerListener> listener);
  // As ctor_new, with what tests replace.
  static ffi::Ref<Player> make(PlayerConfig config, ffi::Ref<PlayerListener> listener, PlayerHooks hooks);

  void load(MediaSource source);
  void load_with_options(MediaSource source, LoadOptions options);
  void load_with_presentation_tag(MediaSource source, LoadOptions options, uint64_t tag);
  void load_custom(ffi::Ref<CustomDataSource> source, std::string hint, std::optional<std::string> cache_key);
  void set_url_refresh_provider(std::optional<ffi::Ref<UrlRefreshProvider>> provider);
  void cancel_windows_load(uint64_t tag);
  void stop();
  ffi::Ref<PlaybackTeardown> begin_stop();
  ffi::Ref<PlaybackTeardown> begin_detach_layer();
  void detach_layer();
  void play();
  void pause();
  void seek(int64_t target_ms, SeekMode mode);
  void seek_chapter(int64_t chapter_id);
  void frame_step(bool forward);
  void set_speed(double speed);
  void set_ab_loop(std::optional<int64_t> a_ms, std::optional<int64_t> b_ms);
  void select_track(TrackKind kind, std::optional<int64_t> id);
  // Subtitles (player_subtitles.cpp).
  void select_secondary_subtitle(std::optional<int64_t> id);
  void set_subtitle_params(SubtitleParams params);
  void set_subtitle_display_mode(int64_t track_id, SubtitleDisplayMode mode);
  int64_t add_external_subtitle(MediaSource source);
  int64_t create_dynamic_subtitle_track(std::string label, std::optional<std::string> language);
  void upsert_subtitle_cue(int64_t track_id, SubtitleCue cue);
  void upsert_subtitle_cues(int64_t track_id, std::vector<SubtitleCue> cues);
  void clear_dynamic_subtitle_track(int64_t track_id);
  // A window of the playing media's audio (audio_window_extraction.cpp).
  ExtractedAudioChunk extract_audio_window(int64_t start_ms, int64_t duration_ms);
  void set_volume(float volume);
  void set_muted(bool muted);
  void set_audio_params(AudioParams params);
  void set_audio_equalizer(AudioEqualizerSettings settings);
  void set_video_params(VideoParams params);
  void set_compare_split(std::optional<float> split);
  void report_thermal_hint(ThermalHint hint, bool low_power_mode);
  // Still pictures (thumbnail_requests.cpp, picture_requests.cpp).
  EncodedImage thumbnail(int64_t position_ms, uint32_t max_width);
  void clear_thumbnail_cache();
  EncodedImage screenshot(ScreenshotOptions opts);
  uint64_t attach_windows_surface(uint64_t hwnd, uint32_t width, uint32_t height, double scale, bool composition);
  void attach_layer(uint64_t layer_ptr, uint32_t width, uint32_t height, double scale);
  void resize(uint32_t width, uint32_t height, double scale);
  void refresh_windows_display(uint64_t hwnd, bool read_icc);
  void update_display_environment(DisplayEnvironment environment);
  PlayerSnapshot snapshot();
  PlaybackStats stats();
  DiagnosticsReport export_diagnostics();
  std::string export_diagnostics_json();

  // Attaches a surface and waits for the control thread's answer (the attach methods and the
  // test probe come through here).
  std::optional<PlayerError> attach_surface(std::shared_ptr<SurfaceChanges> surface, DisplayEnvironment environment);
  // A command for the control thread with the current epoch: the refusing send when `wait` is
  // false, else the waiting one.
  std::optional<SendError> send_command(CommandBody body, bool wait);
  // The waiting send of the command `build` makes around a one-slot reply queue, then the answer:
  // none when the queue closed unanswered (a stop discarded the command, or the control thread
  // ended). The control thread gone: Internal "sending on a disconnected channel".
  template <class T, class Build>
  std::optional<T> ask(Build build) {
    auto [tx, rx] = bounded_channel<T>(1);
    if (send_command(build(std::move(tx)), true)) throw internal_error(send_error_text(SendError::Disconnected));
    return rx.recv();
  }
  // As ask; a command left unanswered is Internal "receiving on a closed channel".
  template <class T, class Build>
  T ask_answer(Build build) {
    auto answer = ask<T>(std::move(build));
    if (!answer) throw internal_error(recv_error_text(RecvError::Disconnected));
    return std::move(*answer);
  }

  PlayerShared& shared() { return *shared_; }

 private:
  void enqueue_load(LoadSource source, LoadOptions options, uint64_t tag);
  std::unique_ptr<PlayerShared> shared_;
};

CoreVersions core_versions();
// The ten band gains of a preset, in band order.
std::vector<float> audio_eq_preset(AudioEqPreset preset);

}  // namespace zandrel::player
