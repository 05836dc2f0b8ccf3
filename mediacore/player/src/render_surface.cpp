// The host's window on the player: attaching it, resizes, the display it is on; and what the
// control thread does with them.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "controller.h"
#include "zandrel/platform_linux/display_query.h"
#include "zandrel/platform_linux/platform_error.h"
#include "zandrel/platform_linux/window_surface.h"
#include "zandrel/player/player.h"
#include "zandrel/player/player_error.h"
#include "zandrel/player/session_platform.h"

namespace zandrel::player {

namespace {
namespace render_surface_detail {

namespace pl = ::zandrel::platform_linux;

constexpr const char* kCompositionScaleText = "DXGI composition scale";

// Headroom below 1 means nothing to a renderer; a refresh rate outside 1..=1000 Hz is a broken
// query, and pacing on it would stall or spin.
DisplayEnvironment sanitize_display_environment(DisplayEnvironment e) {
  const auto headroom = [](double v) { return std::isfinite(v) ? std::max(v, 1.0) : 1.0; };
  e.edr_headroom = headroom(e.edr_headroom);
  e.max_edr_headroom = headroom(e.max_edr_headroom);
  e.refresh_rate_hz = std::isfinite(e.refresh_rate_hz) ? std::clamp(e.refresh_rate_hz, 1.0, 1000.0) : 60.0;
  return e;
}

DisplayEnvironment exported_environment(pl::DisplayEnvironment e) {
  DisplayEnvironment out;
  out.edr_headroom = e.edr_headroom;
  out.max_edr_headroom = e.max_edr_headroom;
  out.refresh_rate_hz = e.refresh_rate_hz;
  out.icc_profile = std::move(e.icc_profile);
  out.supports_display_p3 = e.supports_display_p3;
  return out;
}

// An X11 window id has 29 bits: anything wider names no window, and the query falls back to
// the first monitor.
uint32_t window_id(uint64_t hwnd) {
  return hwnd <= std::numeric_limits<uint32_t>::max() ? static_cast<uint32_t>(hwnd) : 0;
}

int32_t output_side(uint32_t side) {
  return static_cast<int32_t>(std::min<uint32_t>(side, static_cast<uint32_t>(std::numeric_limits<int32_t>::max())));
}

// Puts the surface into the slot with the waiting send; false when the control thread is gone
// (the command, and the surface in it, are released then).
bool attach_surface_command(Player& player, std::shared_ptr<SurfaceChanges> surface, DisplayEnvironment environment) {
  PlayerShared& shared = player.shared();
  // Nobody waits for the answer: the control thread may be busy with a long open.
  auto [reply_tx, reply_rx] = bounded_channel<std::optional<PlayerError>>(1);
  reply_rx.reset();
  std::lock_guard slot(shared.surface_m);
  if (player.send_command(command::AttachSurface{surface, std::move(environment), std::move(reply_tx)}, true)) {
    return false;
  }
  shared.attached_surface = std::move(surface);
  shared.pending_detach = nullptr;
  return true;
}

}  // namespace render_surface_detail
}  // namespace

namespace rsd = render_surface_detail;

namespace control_impl {

void Controller::on(command::AttachSurface& c) {
  if (!c.surface || !c.surface->platform) {
    (void)c.reply.try_send(std::optional<PlayerError>(internal_error("no surface to attach")));
    return;
  }
  // A detach overtook this attach, or one queued after it: the host holds no surface now, so
  // neither this one nor the one installed before stays.
  if (const auto detached = st_.detached_queued.lock()) {
    if (detached == c.surface) st_.detached_queued.reset();
    release_surface();
    (void)c.reply.try_send(std::optional<PlayerError>());
    return;
  }
  // The session is ended next: the new environment reaches the session that follows.
  st_.display = rsd::sanitize_display_environment(std::move(c.environment));
  rec().stats.with([&](PlaybackStats& s) { s.edr_headroom = st_.display.edr_headroom; });

  dispose_session();
  st_.first_frame_presented = false;
  st_.pending_seek = st_.end_pending = Pending{};

  AttachedSurface attached{c.surface};
  {
    std::lock_guard lock(c.surface->m);
    attached.width = c.surface->width;
    attached.height = c.surface->height;
  }
  st_.surface = std::move(attached);
  // A resize that came before this command applies now.
  apply_surface_changes();
  // The snapshot's position stays: the new session starts where the old one was.
  ensure_session();
  (void)c.reply.try_send(std::optional<PlayerError>());
}

void Controller::on(command::UpdateDisplayEnvironment& c) {
  st_.display = rsd::sanitize_display_environment(std::move(c.environment));
  if (st_.session) {
    pc::session_update_render_settings(*st_.session,
                                       build_render_settings(st_.video_params, st_.display, st_.active_preset));
  }
  rec().stats.with([&](PlaybackStats& s) { s.edr_headroom = st_.display.edr_headroom; });
}

void Controller::apply_surface_changes() {
  if (!st_.surface) return;
  SurfaceChanges& changes = *st_.surface->changes;
  double scale = 1.0;
  uint32_t width = 0, height = 0;
  {
    std::lock_guard lock(changes.m);
    if (!changes.pending) return;
    changes.pending = false;
    scale = changes.scale;
    width = changes.width;
    height = changes.height;
  }
  auto* scaled = dynamic_cast<ScaledSessionPlatform*>(changes.platform.get());
  if (scaled && !scaled->set_composition_scale(scale)) {
    std::fprintf(stderr, "zandrel: could not apply DXGI composition scale\n");
  }
  // A minimised window reports 0 x 0: a session started on that size could not make its
  // renderer, so the last real size stays.
  if (width == 0 || height == 0) return;
  if (st_.session) pc::session_set_output_size(*st_.session, rsd::output_side(width), rsd::output_side(height));
  st_.surface->width = width;
  st_.surface->height = height;
}

}  // namespace control_impl

uint64_t Player::attach_windows_surface(uint64_t hwnd, uint32_t width, uint32_t height, double scale,
                                        bool composition) {
  // Sides go on as int32, as the surface takes them: one above 2^31-1 is negative there.
  auto made =
      rsd::pl::create_window_surface(hwnd, static_cast<int32_t>(width), static_cast<int32_t>(height), composition);
  if (made.error || !made.surface) {
    const auto error = made.error.value_or(
        rsd::pl::PlatformError{rsd::pl::PlatformErrorKind::Unavailable, rsd::pl::kWindowSurfaceUnavailable});
    throw PlayerError{PlayerError::Render{rsd::pl::platform_error_text(error)}};
  }
  if (!rsd::pl::surface_set_composition_scale(made.surface, scale)) {
    made.surface.reset();
    throw PlayerError{PlayerError::Render{rsd::kCompositionScaleText}};
  }
  const uint64_t pointer = rsd::pl::surface_composition_swapchain(made.surface);
  DisplayEnvironment environment = rsd::exported_environment(
      rsd::pl::query_display_environment(made.surface->display_name(), made.surface->window(), true));

  auto changes = std::make_shared<SurfaceChanges>();
  changes->handle = hwnd;
  changes->width = width;
  changes->height = height;
  changes->scale = scale;
  changes->platform = window_session_platform(std::move(made.surface));
  if (!rsd::attach_surface_command(*this, std::move(changes), std::move(environment))) {
    // The surface went with the refused command: no pointer to hand out.
    throw internal_error(send_error_text(SendError::Disconnected));
  }
  return pointer;
}

void Player::attach_layer(uint64_t layer_ptr, uint32_t width, uint32_t height, double scale) {
  try {
    (void)attach_windows_surface(layer_ptr, width, height, scale, false);
  } catch (const PlayerError&) {
    // A layer reports nothing: a handle that cannot be attached leaves everything as it was.
  }
}

void Player::resize(uint32_t width, uint32_t height, double scale) {
  std::lock_guard slot(shared_->surface_m);
  const std::shared_ptr<SurfaceChanges>& surface = shared_->attached_surface;
  if (!surface) return;
  {
    std::lock_guard lock(surface->m);
    surface->pending = true;
    surface->scale = scale;
    // A minimised window's 0 x 0 is no size to draw at: the attach's, or the last real one, stays.
    if (width > 0 && height > 0) {
      surface->width = width;
      surface->height = height;
    }
  }
  // A full queue already holds a wake-up, and the control thread reads the latest values.
  (void)shared_->surface_signal.try_send(Completion{});
}

void Player::refresh_windows_display(uint64_t hwnd, bool read_icc) {
  // The window lives where the attached surface's does: on $DISPLAY.
  DisplayEnvironment environment =
      rsd::exported_environment(rsd::pl::query_display_environment(std::nullopt, rsd::window_id(hwnd), read_icc));
  (void)send_command(command::UpdateDisplayEnvironment{std::move(environment)}, true);
}

void Player::update_display_environment(DisplayEnvironment environment) {
  (void)send_command(command::UpdateDisplayEnvironment{std::move(environment)}, false);
}

}  // namespace zandrel::player
