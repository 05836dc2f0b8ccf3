#include "zandrel/player_core/rendering/offscreen_renderer.h"

namespace zandrel::player_core {

namespace offscreen_renderer_impl {

class UnavailableRenderers final : public OffscreenRendererFactory {
 public:
  media::Result<std::unique_ptr<OffscreenRenderer>, RenderError> create(const std::optional<std::string>&) override {
    return RenderError::initialization();
  }
  media::Result<std::unique_ptr<OffscreenRenderer>, RenderError> create_for_frame(
      const std::optional<std::string>&, const media::DecodedVideoFrame&) override {
    return RenderError::initialization();
  }
};

}  // namespace offscreen_renderer_impl

std::shared_ptr<OffscreenRendererFactory> default_offscreen_renderers() {
  static const auto factory = std::make_shared<offscreen_renderer_impl::UnavailableRenderers>();
  return factory;
}

}  // namespace zandrel::player_core
