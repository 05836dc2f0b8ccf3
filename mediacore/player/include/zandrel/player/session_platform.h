#pragma once
// The product's session platform: an X11 window's surface paced by the Linux vsync source,
// audio through PulseAudio and the libplacebo renderer.

#include <memory>

#include "zandrel/platform_linux/window_surface.h"
#include "zandrel/player/player_shared.h"

namespace zandrel::player {

std::shared_ptr<SessionPlatform> window_session_platform(platform_linux::SurfaceHandle surface);

}  // namespace zandrel::player
