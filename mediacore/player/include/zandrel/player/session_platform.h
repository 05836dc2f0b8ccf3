#pragma once
// The product's session platform: an X11 window's surface paced by the Linux vsync source,
// audio through PulseAudio and the libplacebo renderer.

#include <memory>

#include "zandrel/platform_linux/window_surface.h"
#include "zandrel/player/player_shared.h"

namespace zandrel::player {

// A session platform whose surface keeps a composition scale; a resize hands it the new one.
// Platforms that are not one take every scale.
class ScaledSessionPlatform : public SessionPlatform {
 public:
  // False when the surface cannot take `scale`.
  virtual bool set_composition_scale(double scale) = 0;
};

std::shared_ptr<SessionPlatform> window_session_platform(platform_linux::SurfaceHandle surface);

}  // namespace zandrel::player
