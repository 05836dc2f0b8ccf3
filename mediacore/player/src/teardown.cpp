// Stop, detach and the release of the player: the host's side, which never waits for media work
// except in the waiting forms.
#include <cstdio>
#include <utility>

#include "zandrel/player/player.h"

namespace zandrel::player {

namespace {
namespace teardown_detail {

// Waits for the thread unless it is the calling one, whose handle is let go instead.
void join_player_thread(std::optional<std::thread>& thread, const char* short_name, const std::atomic<bool>& panicked) {
  if (!thread || !thread->joinable()) return;
  if (thread->get_id() == std::this_thread::get_id()) {
    thread->detach();
    return;
  }
  thread->join();
  if (panicked.load(std::memory_order_acquire)) {
    std::fprintf(stderr, "zandrel: %s thread terminated with a panic\n", short_name);
  }
}

}  // namespace teardown_detail
}  // namespace

ffi::Ref<PlaybackTeardown> PlaybackTeardown::completed() {
  auto [tx, rx] = bounded_channel<Completion>(1);
  tx.reset();
  return ffi::Ref<PlaybackTeardown>::make(std::move(rx));
}

void PlaybackTeardown::wait() {
  std::lock_guard lock(m_);
  if (complete_) return;
  done_.recv();  // a signal, or the sender gone: complete either way
  complete_ = true;
}

ffi::Ref<PlaybackTeardown> Player::begin_stop() {
  auto [done_tx, done_rx] = bounded_channel<Completion>(1);
  auto teardown = ffi::Ref<PlaybackTeardown>::make(std::move(done_rx));
  std::lock_guard lock(shared_->load_m);
  const uint64_t epoch = shared_->command_epoch.load(std::memory_order_acquire) + 1;
  // Refused only without a control thread; the dropped command completes the teardown.
  shared_->priority.send(PlayerCommand{command::Stop{std::move(done_tx)}, epoch});
  shared_->command_epoch.store(epoch, std::memory_order_release);
  // Only once the stop is queued: a control thread freed from a cancelled read must find it before
  // it takes a command that the stop makes stale.
  if (auto load = std::exchange(shared_->active_load, std::nullopt)) cancel_load_sources(std::move(*load));
  return teardown;
}

void Player::stop() { begin_stop(); }

ffi::Ref<PlaybackTeardown> Player::begin_detach_layer() {
  auto [done_tx, done_rx] = bounded_channel<Completion>(1);
  std::lock_guard lock(shared_->surface_m);
  std::shared_ptr<SurfaceChanges> surface = std::exchange(shared_->attached_surface, nullptr);
  if (!surface) {
    if (shared_->pending_detach) return shared_->pending_detach;
    return PlaybackTeardown::completed();
  }
  auto teardown = ffi::Ref<PlaybackTeardown>::make(std::move(done_rx));
  shared_->records->render_gate.begin_detach();
  const bool loading =
      shared_->records->snapshot.with([](const PlayerSnapshot& s) { return s.state == PlaybackState::Loading; });
  if (loading) cancel_active_load(*shared_);
  PlayerCommand detach{command::DetachSurface{std::move(done_tx), std::move(surface)},
                       shared_->command_epoch.load(std::memory_order_acquire)};
  if (shared_->priority.send(std::move(detach))) shared_->records->render_gate.end_detach();
  shared_->pending_detach = teardown;
  return teardown;
}

void Player::detach_layer() { begin_detach_layer()->wait(); }

void player_shutdown(PlayerShared& shared) {
  cancel_active_load(shared);
  shared.priority.send(PlayerCommand{command::Shutdown{}, shared.command_epoch.load(std::memory_order_acquire)});
  std::optional<std::thread> control;
  std::optional<std::thread> events;
  {
    std::lock_guard lock(shared.threads_m);
    control = std::exchange(shared.control_thread, std::nullopt);
    events = std::exchange(shared.event_thread, std::nullopt);
  }
  if (control && control->joinable() && control->get_id() == std::this_thread::get_id()) {
    // The last reference went inside a host call of the control thread (a cancel run by a
    // stop, say). Joining the event thread here would wait for the event sender this thread
    // still holds; both go free instead, and the queued Shutdown ends the loop.
    control->detach();
    if (events && events->joinable()) events->detach();
    return;
  }
  teardown_detail::join_player_thread(control, "control", *shared.control_panicked);
  teardown_detail::join_player_thread(events, "event", *shared.event_panicked);
}

PlayerShared::~PlayerShared() {
  // Destructors must not throw; a failure here (out of memory) still lets the threads go.
  try {
    player_shutdown(*this);
  } catch (...) {
    std::lock_guard lock(threads_m);
    if (control_thread && control_thread->joinable()) control_thread->detach();
    if (event_thread && event_thread->joinable()) event_thread->detach();
  }
}

}  // namespace zandrel::player
