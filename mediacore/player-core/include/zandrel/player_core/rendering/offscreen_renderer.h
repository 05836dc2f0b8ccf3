#pragma once
// The offscreen renderer: a decoded picture rendered upright (its rotation applied) and in SDR
// to an RGBA picture of a chosen size, with the two subtitle slots drawn over it. Previews,
// covers and screenshots get their renderers from a factory, so that what renders them (a GPU
// renderer, or the CPU one of the tests) is chosen by whoever makes the preview context.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zandrel/media_ffmpeg/result.h"
#include "zandrel/media_ffmpeg/video_decoder.h"
#include "zandrel/player_core/rendering/png_image.h"
#include "zandrel/player_core/rendering/render_settings.h"
#include "zandrel/subtitle_ass/subtitle_overlay.h"

namespace zandrel::player_core {

// Used by one thread at a time. The overlay slots copy the pixels they are given.
class OffscreenRenderer : public subtitles::OverlaySlots {
 public:
  // "decoded frame has invalid dimensions" when the size is not allowed
  // (offscreen_size_allowed); "libplacebo failed to render the decoded frame" when the picture
  // cannot be rendered.
  virtual media::Result<RgbaPicture, RenderError> render_frame_to_rgba(const media::DecodedVideoFrame& frame,
                                                                       int64_t width, int64_t height) = 0;
  // The picture settings for the renders that follow, as the live renderer takes them. A
  // renderer without picture settings of its own ignores them.
  virtual void apply_video_params(const RenderSettings& settings) { (void)settings; }
};

class OffscreenRendererFactory {
 public:
  virtual ~OffscreenRendererFactory() = default;
  // A renderer on a device of its own.
  virtual media::Result<std::unique_ptr<OffscreenRenderer>, RenderError> create(
      const std::optional<std::string>& shader_cache_dir) = 0;
  // A renderer that can render this frame: on the frame's own device when it is a device
  // picture, else as create().
  virtual media::Result<std::unique_ptr<OffscreenRenderer>, RenderError> create_for_frame(
      const std::optional<std::string>& shader_cache_dir, const media::DecodedVideoFrame& frame) = 0;
};

// What the product renders with. There is no GPU renderer in this build yet, so every creation
// fails with "could not initialize libplacebo Vulkan renderer".
std::shared_ptr<OffscreenRendererFactory> default_offscreen_renderers();

}  // namespace zandrel::player_core
