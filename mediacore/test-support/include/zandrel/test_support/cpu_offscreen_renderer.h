#pragma once
// An offscreen renderer on the CPU for tests: the picture is turned upright as ffmpeg's
// autorotation turns it (90: transpose clockwise, 180: both flips, 270: transpose
// counterclockwise), scaled to RGBA by libswscale's bicubic scaler with the frame's matrix and
// range as ffmpeg's scale filter sets them up, and the subtitle slots are blended over it
// (straight alpha) where the renderers place them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zandrel/player_core/rendering/offscreen_renderer.h"

namespace zandrel::test_support {

// The frame's planes turned as the rotation (clockwise degrees) says; none for a hardware or
// missing picture or a format it cannot turn.
media::OwnedFrame upright_picture(const AVFrame& frame, int32_t rotation);

struct CpuRenderCounters {
  std::atomic<uint64_t> created{0};
  std::atomic<uint64_t> renders{0};
  std::atomic<uint64_t> destroyed{0};
};

class CpuOffscreenRenderer final : public player_core::OffscreenRenderer {
 public:
  explicit CpuOffscreenRenderer(std::shared_ptr<CpuRenderCounters> counters = nullptr,
                                std::function<void()> before_render = nullptr)
      : counters_(std::move(counters)), before_render_(std::move(before_render)) {}
  ~CpuOffscreenRenderer() override;

  media::Result<player_core::RgbaPicture, player_core::RenderError> render_frame_to_rgba(
      const media::DecodedVideoFrame& frame, int64_t width, int64_t height) override;
  bool set_subtitle_overlay(int32_t slot, int32_t canvas_width, int32_t canvas_height,
                            const subtitles::OverlayRectRecord* records, int32_t count, float reference_white_nits,
                            float max_scale, float vertical_anchor) override;
  // Recorded only: the CPU picture is the frame scaled, whatever the settings say.
  void apply_video_params(const player_core::RenderSettings& settings) override;
  const std::optional<player_core::RenderSettings>& applied_settings() const { return applied_; }

  struct Slot {
    std::vector<subtitles::OverlayRect> rects;
    int32_t canvas_width = 0;
    int32_t canvas_height = 0;
    float reference_white_nits = 0;
    float max_scale = 1;
    float vertical_anchor = -1;
  };
  const Slot& slot(int i) const { return slots_[i]; }
  // Every later overlay upload is refused.
  void refuse_overlays() { refuse_overlays_ = true; }
  // Every later render fails with "libplacebo failed to render the decoded frame".
  void fail_renders() { fail_renders_ = true; }

 private:
  std::shared_ptr<CpuRenderCounters> counters_;
  std::function<void()> before_render_;
  Slot slots_[2];
  std::optional<player_core::RenderSettings> applied_;
  bool refuse_overlays_ = false;
  bool fail_renders_ = false;
};

class CpuOffscreenRenderers final : public player_core::OffscreenRendererFactory {
 public:
  media::Result<std::unique_ptr<player_core::OffscreenRenderer>, player_core::RenderError> create(
      const std::optional<std::string>& shader_cache_dir) override;
  media::Result<std::unique_ptr<player_core::OffscreenRenderer>, player_core::RenderError> create_for_frame(
      const std::optional<std::string>& shader_cache_dir, const media::DecodedVideoFrame& frame) override;

  std::shared_ptr<CpuRenderCounters> counters = std::make_shared<CpuRenderCounters>();
  // Runs on the rendering thread before each render (a test can hold a render there).
  std::function<void()> before_render;
  // Creation fails with this error when set.
  std::optional<player_core::RenderError> fail_create;
  std::optional<std::string> last_shader_cache_dir;
  // Runs on each renderer just made, before it is handed out (a test can keep a pointer to it).
  std::function<void(CpuOffscreenRenderer&)> on_create;
};

}  // namespace zandrel::test_support
