#include <algorithm>
#include <cmath>
#include <libplacebo/colorspace.h>
#include <libplacebo/gpu.h>
#include <libplacebo/renderer.h>
#include <mutex>
#include <new>

extern "C" {
#include <libavutil/frame.h>
}

#include "enhancement.h"
#include "headless_gpu.h"
#include "offscreen_renderer_stats.h"
#include "overlay_slots.h"
#include "placebo_av.h"
#include "render_params.h"
#include "zandrel/platform_linux/placebo_log.h"
#include "zandrel/render_placebo/placebo_offscreen_renderer.h"
#include "zandrel/render_placebo/renderer_settings.h"
#include "zandrel/render_placebo/shader_cache_file.h"

namespace zandrel::render_placebo {

namespace {
namespace offscreen_impl {

using player_core::RenderError;
using player_core::RgbaPicture;

constexpr float kSdrWhiteNits = 203.0f;

// A Dolby Vision profile 5 picture has no backward-compatible base layer: without its reshaping
// metadata the colours come out wrong, so no picture is better than that one.
bool unusable_dolby_vision(const media::DecodedVideoFrame& frame) {
  return frame.has_dolby_vision && frame.dolby_vision_profile == 5 && !frame.has_dolby_vision_rpu;
}

class PlaceboOffscreenRenderer final : public player_core::OffscreenRenderer {
 public:
  static media::Result<std::unique_ptr<player_core::OffscreenRenderer>, RenderError> create(
      const std::optional<std::string>& cache_dir);
  ~PlaceboOffscreenRenderer() override;

  media::Result<RgbaPicture, RenderError> render_frame_to_rgba(const media::DecodedVideoFrame& frame, int64_t width,
                                                               int64_t height) override;
  void apply_video_params(const player_core::RenderSettings& settings) override;
  bool set_subtitle_overlay(int32_t slot, int32_t canvas_width, int32_t canvas_height,
                            const subtitles::OverlayRectRecord* records, int32_t count, float reference_white_nits,
                            float max_scale, float vertical_anchor) override {
    // The images are uploaded here: a submit like any draw's, so under the device's draw lock.
    std::lock_guard drawing(device_->draw_lock());
    return overlays_->set(slot, canvas_width, canvas_height, records, count, reference_white_nits, max_scale,
                          vertical_anchor);
  }

  OffscreenRendererStats stats() const { return {target_allocations_, renders_, cpu_device_}; }

 private:
  PlaceboOffscreenRenderer() { settings_.quality_preset = QualityPreset::Balanced; }
  bool ensure_target(int width, int height);
  bool download(std::vector<uint8_t>& out, int width, int height);
  pl_frame target_frame(int width, int height) const;
  bool draw(const pl_frame& image, const pl_frame& target, const AVFrame* av, bool sample_directly);

  const pl_log_t* log_ = nullptr;
  std::unique_ptr<ShaderCacheFile> cache_;
  std::shared_ptr<HeadlessGpu> device_;
  pl_gpu gpu_ = nullptr;
  pl_renderer renderer_ = nullptr;
  std::unique_ptr<EnhancementState> enhancement_;
  std::unique_ptr<CompareSplit> split_;
  std::unique_ptr<OverlaySlotSet> overlays_;
  bool cpu_device_ = false;

  RendererSettings settings_;
  IccProfileState icc_;

  pl_tex planes_[4] = {};
  // Kept across pictures: a transfer from or to host memory makes and drops a buffer per plane
  // and picture, destroyed by libplacebo's next wait (see HeadlessGpu::drain_queue).
  pl_buf staging_[4] = {};
  pl_buf download_ = nullptr;
  pl_dovi_metadata dovi_{};
  pl_tex target_ = nullptr;
  bool cache_level_lowered_ = false;
  uint64_t target_allocations_ = 0;
  uint64_t renders_ = 0;
};

media::Result<std::unique_ptr<player_core::OffscreenRenderer>, RenderError> PlaceboOffscreenRenderer::create(
    const std::optional<std::string>& cache_dir) {
  std::unique_ptr<PlaceboOffscreenRenderer> r(new PlaceboOffscreenRenderer());
  r->log_ = platform_linux::create_placebo_log();
  if (!r->log_) return RenderError::initialization();
  r->cache_ = ShaderCacheFile::open(cache_dir, kHeadlessShaderCacheName, r->log_);
  r->device_ = HeadlessGpu::shared();
  if (!r->device_) return RenderError::initialization();
  r->gpu_ = r->device_->gpu();
  r->cpu_device_ = r->device_->is_cpu_device();
  // The device is shared, so its own log is not this renderer's: only the renderer's messages
  // reach the cache's counting log.
  r->renderer_ = pl_renderer_create(r->cache_ ? r->cache_->log() : r->log_, r->gpu_);
  if (!r->renderer_) return RenderError::initialization();
  if (r->cache_) r->cache_->load_into(r->renderer_, r->gpu_);
  r->enhancement_ = std::make_unique<EnhancementState>(r->gpu_);
  r->split_ = std::make_unique<CompareSplit>(r->gpu_);
  r->overlays_ = std::make_unique<OverlaySlotSet>(r->gpu_);
  return std::unique_ptr<player_core::OffscreenRenderer>(std::move(r));
}

PlaceboOffscreenRenderer::~PlaceboOffscreenRenderer() {
  // Hooks, split textures and overlays belong to this renderer's GPU objects: they go first.
  overlays_.reset();
  split_.reset();
  if (device_) device_->drain_queue();
  enhancement_.reset();
  if (gpu_) {
    for (pl_tex& t : planes_) pl_tex_destroy(gpu_, &t);
    for (pl_buf& b : staging_) pl_buf_destroy(gpu_, &b);
    pl_buf_destroy(gpu_, &download_);
    pl_tex_destroy(gpu_, &target_);
  }
  if (renderer_ && cache_) cache_->save_from(renderer_);
  pl_renderer_destroy(&renderer_);
  device_.reset();
  cache_.reset();
  pl_log_destroy(&log_);
}

void PlaceboOffscreenRenderer::apply_video_params(const player_core::RenderSettings& engine_settings) {
  RendererSettings next = renderer_settings_from(engine_settings);
  RendererSettings& cur = settings_;
  // User shaders' textures are uploaded and the queue drained here, as in a draw.
  std::lock_guard drawing(device_->draw_lock());
  // Pictures are drawn whole each time: no display state, no renderer cache to flush.
  take_picture_settings(cur, next);
  take_icc_profile(cur, std::move(next.icc_profile), icc_);
  enhancement_->apply_settings(next, renderer_);
  enhancement_->user_shaders().apply(next.custom_shaders);
  split_->set(next.compare_split);
}

bool PlaceboOffscreenRenderer::ensure_target(int width, int height) {
  if (target_ && target_->params.w == width && target_->params.h == height) return true;
  // The last picture's download used it.
  if (target_) device_->drain_queue();
  pl_tex_destroy(gpu_, &target_);
  pl_fmt format = pl_find_named_fmt(gpu_, "rgba8");
  if (!format) return false;
  pl_tex_params params{};
  params.w = width;
  params.h = height;
  params.format = format;
  params.renderable = true;
  params.host_readable = true;
  params.blit_dst = (format->caps & PL_FMT_CAP_BLITTABLE) != 0;
  target_ = pl_tex_create(gpu_, &params);
  if (!target_) return false;
  ++target_allocations_;
  return true;
}

bool PlaceboOffscreenRenderer::download(std::vector<uint8_t>& out, int width, int height) {
  const size_t size = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
  if (!download_ || download_->params.size < size) {
    if (download_) device_->drain_queue();
    pl_buf_destroy(gpu_, &download_);
    pl_buf_params params{};
    params.size = size;
    params.host_readable = true;
    // Mapped, so reads and writes are copies: an unmapped buffer goes through a temporary one.
    params.host_mapped = true;
    download_ = pl_buf_create(gpu_, &params);
    if (!download_) return false;
  }
  pl_tex_transfer_params transfer{};
  transfer.tex = target_;
  transfer.row_pitch = static_cast<size_t>(width) * 4;
  transfer.buf = download_;
  // The read waits for the copy.
  return pl_tex_download(gpu_, &transfer) && pl_buf_read(gpu_, download_, 0, out.data(), size);
}

pl_frame PlaceboOffscreenRenderer::target_frame(int width, int height) const {
  pl_frame target{};
  target.num_planes = 1;
  target.planes[0].texture = target_;
  target.planes[0].components = 4;
  for (int i = 0; i < 4; ++i) target.planes[0].component_mapping[i] = i;
  target.repr = pl_color_repr_rgb;
  target.color = pl_color_space_srgb;
  target.crop = {0, 0, static_cast<float>(width), static_cast<float>(height)};
  if (settings_.color_management == ColorManagementMode::IccProfile && icc_.valid)
    target.profile = {settings_.icc_profile->data(), settings_.icc_profile->size(), icc_.signature};
  return target;
}

bool PlaceboOffscreenRenderer::draw(const pl_frame& image, const pl_frame& target, const AVFrame* av,
                                    bool sample_directly) {
  RenderParamsSet params;
  build_render_params(params, settings_, image.color, cpu_device_);
  params.params.skip_target_clearing = true;
  if (sample_directly) {
    // No downscaler: the planes are sampled straight into the target in one pass, without the
    // full-size intermediate picture and linear-light copies that the filtered shrink needs.
    params.params.downscaler = nullptr;
    params.params.skip_anti_aliasing = true;
    params.params.disable_linear_scaling = true;
  }
  enhancement_->assemble(params, image, target, av, false);
  if (split_->on() && split_->render(renderer_, image, target, params.params)) return true;
  return pl_render_image(renderer_, &image, &target, &params.params);
}

media::Result<RgbaPicture, RenderError> PlaceboOffscreenRenderer::render_frame_to_rgba(
    const media::DecodedVideoFrame& frame, int64_t width, int64_t height) {
  // Sizes come from the medium: refused before anything is allocated.
  const int64_t max_side = gpu_->limits.max_tex_2d_dim;
  if (!player_core::offscreen_size_allowed(width, height) || width > max_side || height > max_side)
    return RenderError::invalid_dimensions();
  const AVFrame* av = frame.frame.get();
  if (!av || av->width < 1 || av->height < 1) return RenderError::render_failed();
  // Decided by the frame's facts alone, so the GPU is spared a picture that would be dropped.
  if (unusable_dolby_vision(frame)) return RenderError::render_failed();
  const int w = static_cast<int>(width), h = static_cast<int>(height);

  RgbaPicture out;
  try {
    out.bytes.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  } catch (const std::bad_alloc&) {
    return RenderError::render_failed();
  }
  std::lock_guard drawing(device_->draw_lock());
  if (!ensure_target(w, h)) return RenderError::render_failed();

  pl_frame image{};
  if (!zandrel_placebo_upload_avframe(gpu_, planes_, staging_, &dovi_, av, &image)) return RenderError::render_failed();
  image.rotation = static_cast<pl_rotation>((frame_quarter_turns(frame.rotation) + settings_.rotation) % 4);

  pl_frame target = target_frame(w, h);
  const double sar = av->sample_aspect_ratio.num > 0 && av->sample_aspect_ratio.den > 0
                         ? static_cast<double>(av->sample_aspect_ratio.num) / av->sample_aspect_ratio.den
                         : 1.0;
  const Rect full{target.crop.x0, target.crop.y0, target.crop.x1, target.crop.y1};
  const Rect source{image.crop.x0, image.crop.y0, image.crop.x1, image.crop.y1};
  const Placement placed = place_picture(source, full, sar, static_cast<uint8_t>(image.rotation), settings_);
  if (placement_needs_clear(placed.target, full)) {
    const float black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    pl_tex_clear(gpu_, target_, black);
  }
  image.crop = {placed.source.x0, placed.source.y0, placed.source.x1, placed.source.y1};
  target.crop = {placed.target.x0, placed.target.y0, placed.target.x1, placed.target.y1};
  overlays_->apply(target, target.crop, false, kSdrWhiteNits);

  // On a software rasteriser the filtered shrink costs several times the rest of a thumbnail:
  // a picture shrunk to half or less on both sides is sampled directly (as the Balanced and
  // power-saving presets allow; high quality keeps its filters).
  const bool quarter_turn = image.rotation % 2 != 0;
  const float src_w = std::fabs(placed.source.x1 - placed.source.x0),
              src_h = std::fabs(placed.source.y1 - placed.source.y0);
  const float dst_w = std::fabs(placed.target.x1 - placed.target.x0),
              dst_h = std::fabs(placed.target.y1 - placed.target.y0);
  const bool sample_directly = cpu_device_ && settings_.quality_preset != QualityPreset::HighQuality &&
                               (quarter_turn ? src_h : src_w) >= 2 * dst_w &&
                               (quarter_turn ? src_w : src_h) >= 2 * dst_h;
  bool drawn = draw(image, target, av, sample_directly);
  // A user shader that failed is out of the table now: the picture is drawn again without it.
  if (enhancement_->after_render(0).user_shader_disabled && drawn) {
    drawn = draw(image, target, av, sample_directly);
    enhancement_->after_render(0);
  }
  // The render's own temporaries (intermediate targets, the picture's staging) are destroyed by
  // libplacebo's wait: only once the queue is drained is the submit thread done with them.
  device_->drain_queue();
  zandrel_placebo_unmap_avframe(gpu_, &image);
  if (!drawn) return RenderError::render_failed();

  if (!download(out.bytes, w, h)) return RenderError::render_failed();
  if (cache_ && !cache_level_lowered_) cache_->lower_log_level();
  cache_level_lowered_ = true;
  ++renders_;
  out.width = static_cast<uint32_t>(w);
  out.height = static_cast<uint32_t>(h);
  return out;
}

// There are no device pictures here: a frame never needs a device of its own.
class PlaceboOffscreenRenderers final : public player_core::OffscreenRendererFactory {
 public:
  media::Result<std::unique_ptr<player_core::OffscreenRenderer>, RenderError> create(
      const std::optional<std::string>& shader_cache_dir) override {
    return PlaceboOffscreenRenderer::create(shader_cache_dir);
  }
  media::Result<std::unique_ptr<player_core::OffscreenRenderer>, RenderError> create_for_frame(
      const std::optional<std::string>& shader_cache_dir, const media::DecodedVideoFrame&) override {
    return PlaceboOffscreenRenderer::create(shader_cache_dir);
  }
};

}  // namespace offscreen_impl
}  // namespace

media::Result<std::unique_ptr<player_core::OffscreenRenderer>, player_core::RenderError> offscreen_renderer_new(
    const std::optional<std::string>& cache_dir) {
  return offscreen_impl::PlaceboOffscreenRenderer::create(cache_dir);
}

std::shared_ptr<player_core::OffscreenRendererFactory> placebo_offscreen_renderers() {
  return std::make_shared<offscreen_impl::PlaceboOffscreenRenderers>();
}

std::optional<OffscreenRendererStats> offscreen_renderer_stats(const player_core::OffscreenRenderer& renderer) {
  const auto* placebo = dynamic_cast<const offscreen_impl::PlaceboOffscreenRenderer*>(&renderer);
  if (!placebo) return std::nullopt;
  return placebo->stats();
}

}  // namespace zandrel::render_placebo
