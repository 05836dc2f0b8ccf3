// The host's window on the player: attaching it, resizes, the display it is on; and what the
// control thread does with them.
#include "controller.h"
#include "zandrel/player/player.h"

namespace zandrel::player {

namespace control_impl {

void Controller::on(command::AttachSurface& c) {
  if (!c.surface || !c.surface->platform) {
    (void)c.reply.try_send(std::optional<PlayerError>(internal_error("no surface to attach")));
    return;
  }
  AttachedSurface attached{c.surface};
  {
    std::lock_guard lock(c.surface->m);
    attached.width = c.surface->width;
    attached.height = c.surface->height;
  }
  dispose_session();
  st_.pending_seek = st_.end_pending = Pending{};
  st_.surface = std::move(attached);
  st_.display = c.environment;
  rec().stats.with([&](PlaybackStats& s) { s.edr_headroom = st_.display.edr_headroom; });
  ensure_session();
  (void)c.reply.try_send(std::optional<PlayerError>());
}

void Controller::on(command::UpdateDisplayEnvironment& c) { st_.display = c.environment; }

void Controller::apply_surface_changes() {}

}  // namespace control_impl

uint64_t Player::attach_windows_surface(uint64_t, uint32_t, uint32_t, double, bool) {
  throw PlayerError{PlayerError::Render{"window surfaces are not attached yet"}};
}
void Player::attach_layer(uint64_t, uint32_t, uint32_t, double) {}
void Player::resize(uint32_t, uint32_t, double) {}
void Player::refresh_windows_display(uint64_t, bool) {}
void Player::update_display_environment(DisplayEnvironment) {}

}  // namespace zandrel::player
