// The exported player: construction with its two threads, the queued settings, the surface
// attach, the shared records and the versions.
#include "zandrel/player/player.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

#include "zandrel/media_ffmpeg/media_input.h"
#include "zandrel/media_ffmpeg/native_helpers.h"
#include "zandrel/platform_linux/placebo_log.h"
#include "zandrel/player/diagnostics.h"
#include "zandrel/player/player_error.h"
#include "zandrel/shared/diagnostics_log.h"
#include "zandrel/shared/thread_names.h"

namespace zandrel::player {

namespace {
namespace player_object_detail {

// The ring first: when it is the subscriber, the bridge's first lines already land in it.
void install_process_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    diagnostics_log::install_diagnostics_log();
    media::install_native_log_bridge();
    // libplacebo's half is the log each Vulkan device is created with; nothing process-wide.
  });
}

std::string start_error_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& se) {
    return se.code().message();
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

// A body that throws ends its thread only; the flag tells the joiner.
std::function<void()> guarded_body(std::function<void()> body, std::shared_ptr<std::atomic<bool>> panicked) {
  return [body = std::move(body), panicked = std::move(panicked)]() mutable {
    try {
      body();
    } catch (...) {
      panicked->store(true, std::memory_order_release);
    }
    body = nullptr;  // what the body holds goes before the thread counts as ended
  };
}

// None when the thread could not start; the body (and what it holds) is gone then.
std::optional<std::thread> start_player_thread(const PlayerThreadStarter& starter, const char* name,
                                               const char* short_name, std::function<void()> body) {
  try {
    return starter(name, std::move(body));
  } catch (...) {
    const std::string text = start_error_text(std::current_exception());
    std::fprintf(stderr, "zandrel: could not spawn %s thread: %s\n", short_name, text.c_str());
    return std::nullopt;
  }
}

}  // namespace player_object_detail
}  // namespace

namespace pod = player_object_detail;

ffi::Ref<Player> Player::ctor_new(PlayerConfig config, ffi::Ref<PlayerListener> listener) {
  return make(std::move(config), std::move(listener), PlayerHooks{});
}

ffi::Ref<Player> Player::make(PlayerConfig config, ffi::Ref<PlayerListener> listener, PlayerHooks hooks) {
  pod::install_process_logging();

  auto records = std::make_shared<SharedRecords>();
  records->equalizer = std::make_shared<pc::EqualizerSlot>(std::make_shared<const pc::AudioEqualizerSettings>());

  auto [regular_tx, regular_rx] = bounded_channel<PlayerCommand>(std::max<uint32_t>(config.command_queue_capacity, 1));
  auto [priority_tx, priority_rx] = unbounded_channel<PlayerCommand>();
  auto [surface_tx, surface_rx] = bounded_channel<Completion>(1);
  auto [events_tx, events_rx] = unbounded_channel<EventItem>();

  PlayerThreadStarter starter = hooks.start_thread;
  if (!starter) {
    starter = [](const std::string& name, std::function<void()> body) {
      return start_named_thread(name, std::move(body));
    };
  }

  auto player = ffi::Ref<Player>::adopt(new Player());
  player->shared_ = std::make_unique<PlayerShared>();
  PlayerShared& shared = *player->shared_;

  std::optional<std::thread> event_thread = pod::start_player_thread(
      starter, kEventThreadName, "event",
      pod::guarded_body([rx = std::move(events_rx), listener = std::move(listener),
                         records]() mutable { run_event_loop(std::move(rx), std::move(listener), std::move(records)); },
                        shared.event_panicked));

  events_tx.try_send(EventItem{PlayerEvent{PlayerEvent::StateChanged{PlaybackState::Idle, "initialized"}}});
  events_tx.try_send(EventItem{int64_t{0}});

  ControlThreadInputs inputs{std::move(events_tx),    std::move(regular_rx),
                             std::move(priority_rx),  std::move(surface_rx),
                             std::move(config.cache), records,
                             std::move(hooks.clock),  nullptr};
  std::optional<std::thread> control_thread = pod::start_player_thread(
      starter, kControlThreadName, "control",
      pod::guarded_body([inputs = std::move(inputs)]() mutable { run_control_thread(std::move(inputs)); },
                        shared.control_panicked));

  shared.regular = std::move(regular_tx);
  shared.priority = std::move(priority_tx);
  shared.surface_signal = std::move(surface_tx);
  shared.records = std::move(records);
  {
    std::lock_guard lock(shared.threads_m);
    shared.control_thread = std::move(control_thread);
    shared.event_thread = std::move(event_thread);
  }
  return player;
}

std::optional<SendError> Player::send_command(CommandBody body, bool wait) {
  PlayerCommand command{std::move(body), shared_->command_epoch.load(std::memory_order_acquire)};
  if (wait) return shared_->regular.send(std::move(command));
  return shared_->regular.try_send(command);
}

// The audio parameters' own rule: 1.0 when not finite, else 0.0..=2.0.
void Player::set_volume(float volume) {
  send_command(command::SetVolume{pc::sanitize_audio_params(pc::AudioParams{volume}).volume}, false);
}

void Player::set_muted(bool muted) { send_command(command::SetMuted{muted}, false); }

void Player::set_video_params(VideoParams params) { send_command(command::SetVideoParams{std::move(params)}, false); }

void Player::report_thermal_hint(ThermalHint hint, bool low_power_mode) {
  send_command(command::ReportThermalHint{low_power_mode, hint}, false);
}

void Player::set_compare_split(std::optional<float> split) { send_command(command::SetCompareSplit{split}, true); }

std::optional<PlayerError> Player::attach_surface(std::shared_ptr<SurfaceChanges> surface,
                                                  DisplayEnvironment environment) {
  auto [reply_tx, reply_rx] = bounded_channel<std::optional<PlayerError>>(1);
  {
    // The slot follows the queue's order: an attach accepted here is the surface a later
    // detach takes away.
    std::lock_guard lock(shared_->surface_m);
    if (send_command(command::AttachSurface{surface, std::move(environment), std::move(reply_tx)}, true)) {
      return internal_error(send_error_text(SendError::Disconnected));
    }
    shared_->attached_surface = std::move(surface);
    shared_->pending_detach = nullptr;
  }
  auto answer = reply_rx.recv();
  if (!answer) return internal_error(recv_error_text(RecvError::Disconnected));
  return std::move(*answer);
}

PlayerSnapshot Player::snapshot() { return shared_->records->snapshot.copy(); }

PlaybackStats Player::stats() { return shared_->records->stats.copy(); }

DiagnosticsReport Player::export_diagnostics() { return build_diagnostics_report(*shared_->records); }

std::string Player::export_diagnostics_json() { return diagnostics_report_json(export_diagnostics()); }

CoreVersions core_versions() {
  return CoreVersions{media::ffmpeg_version_string(), platform_linux::libplacebo_version_string(), kZandrelVersion};
}

}  // namespace zandrel::player
