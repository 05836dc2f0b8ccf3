#include "zandrel/render_placebo/placebo_offscreen_renderer.h"

namespace zandrel::render_placebo {

media::Result<std::unique_ptr<player_core::OffscreenRenderer>, player_core::RenderError> offscreen_renderer_new(
    const std::optional<std::string>&) {
  return player_core::RenderError::initialization();
}

std::shared_ptr<player_core::OffscreenRendererFactory> placebo_offscreen_renderers() {
  return player_core::default_offscreen_renderers();
}

}  // namespace zandrel::render_placebo
