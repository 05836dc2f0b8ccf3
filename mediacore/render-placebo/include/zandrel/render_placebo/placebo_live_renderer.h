#pragma once
// The window's renderer on libplacebo: decoded pictures go into a libplacebo frame queue, and at
// each display tick the picture due then is drawn into the window's swapchain with the quality
// preset, tone mapping, adjustments, framing, the display's ICC profile and both subtitle slots,
// and presented. Used by one thread at a time (the presenter's).

#include <memory>
#include <optional>
#include <string>

#include "zandrel/platform_linux/vsync_source.h"
#include "zandrel/platform_linux/window_surface.h"
#include "zandrel/player_core/rendering/live_renderer.h"
#include "zandrel/player_core/rendering/presenter_host.h"
#include "zandrel/player_core/session/session.h"

namespace zandrel::render_placebo {

// "could not initialize libplacebo Vulkan renderer" when anything cannot be made;
// "decoded frame has invalid dimensions" for a missing surface or a side below 1.
media::Result<std::shared_ptr<player_core::LiveRenderer>, player_core::RenderError> live_renderer_new(
    platform_linux::SurfaceHandle surface, int32_t width, int32_t height, const std::optional<std::string>& cache_dir);

// The session's renderer factory for a surface the control thread attached.
player_core::LiveRendererFactory placebo_live_renderer_factory(platform_linux::SurfaceHandle surface);

// The session's presenter host: a vsync source ticking for the surface's window.
std::unique_ptr<player_core::PresenterHost> vsync_presenter_host(std::unique_ptr<platform_linux::VsyncSource> source,
                                                                 platform_linux::SurfaceHandle surface);

}  // namespace zandrel::render_placebo
