// The load family: argument checks, the Load command, the active load and its cancellation.
#include <utility>

#include "zandrel/player/player.h"
#include "zandrel/player/player_error.h"
#include "zandrel/shared/thread_names.h"
#include "zandrel/shared/unicode_text.h"

namespace zandrel::player {

namespace {
namespace load_detail {

void validate_load_source(const MediaSource& source) {
  if (unicode::trim(source.uri).empty()) throw source_error("file path is empty");
}

}  // namespace load_detail
}  // namespace

void cancel_load_sources(ActiveLoad load) {
  load.token.cancel();
  if (load.host_cancel) {
    // The host's cancel may block; nobody waits for it. The thread keeps the last reference
    // it needs, so the host's release of its source happens there too.
    try {
      start_named_thread(kSourceCancelThreadName, [hook = std::move(load.host_cancel)]() mutable {
        try {
          hook->cancel();
        } catch (...) {
        }
        hook = nullptr;
      }).detach();
    } catch (...) {
    }
  }
}

namespace {
namespace load_detail {

// Takes the active load when `wanted` holds for it and cancels its sources after the lock.
template <class Wanted>
void cancel_active_load_if(PlayerShared& shared, Wanted&& wanted) {
  std::optional<ActiveLoad> taken;
  {
    std::lock_guard lock(shared.load_m);
    if (shared.active_load && wanted(*shared.active_load)) taken = std::exchange(shared.active_load, std::nullopt);
  }
  if (taken) cancel_load_sources(std::move(*taken));
}

}  // namespace load_detail
}  // namespace

void cancel_active_load(PlayerShared& shared) {
  load_detail::cancel_active_load_if(shared, [](const ActiveLoad&) { return true; });
}

void Player::load(MediaSource source) { load_with_presentation_tag(std::move(source), LoadOptions{}, 0); }

void Player::load_with_options(MediaSource source, LoadOptions options) {
  load_with_presentation_tag(std::move(source), std::move(options), 0);
}

void Player::load_with_presentation_tag(MediaSource source, LoadOptions options, uint64_t tag) {
  load_detail::validate_load_source(source);
  enqueue_load(std::move(source), std::move(options), tag);
}

void Player::load_custom(ffi::Ref<CustomDataSource> source, std::string hint, std::optional<std::string> cache_key) {
  enqueue_load(CustomLoadSource{std::move(source), std::move(hint), std::move(cache_key)}, LoadOptions{}, 0);
}

void Player::enqueue_load(LoadSource source, LoadOptions options, uint64_t tag) {
  CancelToken token;
  ffi::Ref<CustomDataSource> hook;
  if (auto* custom = std::get_if<CustomLoadSource>(&source)) hook = custom->source;

  // Declared before the lock, so they go after it: a refused command may hold the host's last
  // reference to its source, whose release calls the host.
  std::optional<PlayerCommand> refused;
  std::optional<ActiveLoad> previous;
  std::optional<SendError> error;
  {
    std::lock_guard lock(shared_->load_m);
    PlayerCommand command{command::Load{std::move(source), std::move(options), token.clone(), tag},
                          shared_->command_epoch.load(std::memory_order_acquire)};
    error = shared_->regular.try_send(command);
    if (error) {
      refused = std::move(command);
    } else {
      previous = std::exchange(shared_->active_load, ActiveLoad{token, std::move(hook), tag});
    }
  }
  if (previous) cancel_load_sources(std::move(*previous));
  if (error) throw internal_error("control queue unavailable: " + send_error_text(*error));
}

void Player::cancel_windows_load(uint64_t tag) {
  load_detail::cancel_active_load_if(*shared_, [tag](const ActiveLoad& load) { return load.presentation_tag == tag; });
}

}  // namespace zandrel::player
