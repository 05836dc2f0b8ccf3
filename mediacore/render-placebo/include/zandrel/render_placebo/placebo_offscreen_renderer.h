#pragma once
// The offscreen renderer on libplacebo: one decoded picture into an 8-bit SDR sRGB RGBA picture of
// a chosen size, with the live picture's settings, enhancement passes, user shaders, comparison
// split and subtitle slots, drawn into a texture on the process's shared headless Vulkan device
// and downloaded.

#include <memory>
#include <optional>
#include <string>

#include "zandrel/player_core/rendering/offscreen_renderer.h"

namespace zandrel::render_placebo {

// "could not initialize libplacebo Vulkan renderer" when the device or the renderer cannot be
// made. With `cache_dir` the compiled shaders persist in "shaders/libplacebo-headless.cache".
media::Result<std::unique_ptr<player_core::OffscreenRenderer>, player_core::RenderError> offscreen_renderer_new(
    const std::optional<std::string>& cache_dir);

// What the product renders previews, covers and screenshots with.
std::shared_ptr<player_core::OffscreenRendererFactory> placebo_offscreen_renderers();

}  // namespace zandrel::render_placebo
