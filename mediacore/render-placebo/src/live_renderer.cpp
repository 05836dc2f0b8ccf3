#include <algorithm>
#include <atomic>
#include <cmath>
#include <libplacebo/colorspace.h>
#include <libplacebo/renderer.h>
#include <libplacebo/utils/frame_queue.h>
#include <limits>
#include <unordered_set>

extern "C" {
#include <libavutil/frame.h>
}

#include "enhancement.h"
#include "overlay_slots.h"
#include "placebo_av.h"
#include "platform/gpu_drain.h"
#include "render_params.h"
#include "zandrel/platform_linux/gpu_binding.h"
#include "zandrel/platform_linux/placebo_log.h"
#include "zandrel/render_placebo/placebo_live_renderer.h"
#include "zandrel/render_placebo/renderer_settings.h"
#include "zandrel/render_placebo/shader_cache_file.h"

namespace zandrel::render_placebo {

namespace {
namespace live_impl {

using player_core::RenderError;
using player_core::RenderResult;
using player_core::RenderStatus;

constexpr int kModeUnset = -1;
constexpr int kModeSdr = 0;
constexpr int kModeHdr = 1;
constexpr int kModeIcc = 3;

const char* output_mode_label(int mode) {
  switch (mode) {
    case 1:
      return "HDR EDR";
    case 2:
      return "SDR P3";
    case 3:
      return "SDR ICC";
    default:
      return "SDR sRGB";
  }
}

// libplacebo's own names of its matrix and primaries enums (this version has no name tables).
const char* matrix_name(pl_color_system sys) {
  static constexpr const char* kNames[] = {"",          "BT.601",     "BT.709",      "SMPTE-240M",   "BT.2020-NC",
                                           "BT.2020-C", "BT.2100-PQ", "BT.2100-HLG", "Dolby Vision", "YCgCo",
                                           "RGB",       "XYZ"};
  const auto i = static_cast<size_t>(sys);
  return i < std::size(kNames) ? kNames[i] : "";
}

const char* primaries_name(pl_color_primaries prim) {
  static constexpr const char* kNames[] = {
      "",          "BT.601-525",   "BT.601-625",   "BT.709", "BT.470M",    "EBU-Tech-3213", "BT.2020", "Apple RGB",
      "Adobe RGB", "ProPhoto RGB", "CIE 1931 RGB", "DCI-P3", "Display P3", "V-Gamut",       "S-Gamut", "Film C"};
  const auto i = static_cast<size_t>(prim);
  return i < std::size(kNames) ? kNames[i] : "";
}

uint8_t small_code(int code) { return code >= 0 && code < 5 ? static_cast<uint8_t>(code) : 0; }

class PlaceboLiveRenderer;

// One pushed picture, owned by the queue from the push until its unmap or discard callback.
struct QueuedFrame {
  player_core::SharedVideoFrame frame;  // dropping it is the engine's release
  uint64_t id = 0;
  int64_t pts_ms = 0;
  double duration_s = 0;
  uint8_t rotation = 0;
  void* av_user_data = nullptr;  // libplacebo's FFmpeg mapping keeps its frame reference here
  PlaceboLiveRenderer* owner = nullptr;
};

class PlaceboLiveRenderer final : public player_core::LiveRenderer {
 public:
  static media::Result<std::shared_ptr<player_core::LiveRenderer>, RenderError> create(
      platform_linux::SurfaceHandle surface, int32_t width, int32_t height,
      const std::optional<std::string>& cache_dir);
  ~PlaceboLiveRenderer() override;

  int32_t device_lost_code() override { return gpu_->device_status(); }
  bool poll_occlusion(bool& redraw) override {
    bool became_visible = false;
    const bool visible = gpu_->poll_occlusion(&became_visible);
    if (became_visible) {
      redraw = true;
      dirty_ = true;
    }
    return visible;
  }
  void apply_video_params(const player_core::RenderSettings& settings) override;
  void set_compare_split(bool enabled, float split) override;
  media::Result<media::Ok, RenderError> resize_swapchain(int32_t width, int32_t height) override;
  void queue_reset() override;
  media::Result<uint64_t, RenderError> queue_push_frame(player_core::SharedVideoFrame frame) override;
  RenderResult render_frame(int64_t position_ms, std::chrono::nanoseconds vsync_period, bool force) override;
  player_core::PresentedColorInfo presented_color_info() override {
    player_core::PresentedColorInfo info = color_info_;
    const auto signatures = enhancement_->disabled_signatures();
    std::copy_n(signatures.begin(), std::min(signatures.size(), info.hook_signatures.size()),
                info.hook_signatures.begin());
    info.disabled_hook_mask = enhancement_->runtime_failure_mask();
    return info;
  }
  std::vector<player_core::CustomShaderFailure> custom_shader_failures() override {
    return enhancement_->user_shaders().failures();
  }
  void mark_shader_failure_reported(uint64_t shader_id) override {
    enhancement_->user_shaders().mark_reported(shader_id);
  }
  std::optional<player_core::EnhancementReport> enhancement_activity() override {
    if (!presented_since_creation_) return std::nullopt;
    return enhancement_->activity();
  }
  bool take_map_failure_flag() override { return map_failed_.exchange(false); }
  player_core::FrameMapPath frame_map_path() override {
    return static_cast<player_core::FrameMapPath>(std::clamp(upload_path_.load(), 0, 2));
  }
  player_core::ShaderCacheStats shader_cache_stats() override {
    if (!cache_) return {};
    const auto [objects, reuses] = cache_->statistics();
    return {objects, reuses};
  }
  bool set_subtitle_overlay(int32_t slot, int32_t canvas_width, int32_t canvas_height,
                            const subtitles::OverlayRectRecord* records, int32_t count, float reference_white_nits,
                            float max_scale, float vertical_anchor) override {
    if (!overlays_->set(slot, canvas_width, canvas_height, records, count, reference_white_nits, max_scale,
                        vertical_anchor))
      return false;
    dirty_ = true;
    return true;
  }

  // Queue callbacks.
  static bool map_frame(pl_gpu gpu, pl_tex* tex, const pl_source_frame* src, pl_frame* out);
  static void unmap_frame(pl_gpu gpu, pl_frame* frame, const pl_source_frame* src);
  static void discard_frame(const pl_source_frame* src);

 private:
  PlaceboLiveRenderer() = default;
  void free_frame(QueuedFrame* qf);
  RenderResult fail_drawing();

  const pl_log_t* log_ = nullptr;
  std::unique_ptr<ShaderCacheFile> cache_;
  std::unique_ptr<platform_linux::GpuBinding> gpu_;
  pl_gpu pl_gpu_ = nullptr;
  pl_renderer renderer_ = nullptr;
  pl_queue queue_ = nullptr;
  std::unique_ptr<OverlaySlotSet> overlays_;
  std::unique_ptr<EnhancementState> enhancement_;
  std::unique_ptr<CompareSplit> split_;
  std::unordered_set<QueuedFrame*> live_frames_;  // what the queue still owns

  RendererSettings settings_;
  IccProfileState icc_;
  uint64_t next_id_ = 0;
  int64_t base_ms_ = 0, last_target_ms_ = 0, last_pushed_ms_ = 0;
  double vsync_s_ = 0;
  bool has_frames_ = false;
  int output_mode_ = kModeUnset;
  bool hdr_failed_ = false;
  bool dirty_ = true;
  bool presented_ = false;
  bool presented_since_creation_ = false;
  uint64_t last_signature_ = 0;
  int32_t width_ = 0, height_ = 0;
  std::atomic<int> upload_path_{0};
  std::atomic<bool> map_failed_{false};
  player_core::PresentedColorInfo color_info_;
};

media::Result<std::shared_ptr<player_core::LiveRenderer>, RenderError> PlaceboLiveRenderer::create(
    platform_linux::SurfaceHandle surface, int32_t width, int32_t height, const std::optional<std::string>& cache_dir) {
  if (!surface || width < 1 || height < 1) return RenderError::invalid_dimensions();
  std::shared_ptr<PlaceboLiveRenderer> r(new PlaceboLiveRenderer());
  r->log_ = platform_linux::create_placebo_log();
  if (!r->log_) return RenderError::initialization();
  r->cache_ = ShaderCacheFile::open(cache_dir, kLiveShaderCacheName, r->log_);
  const pl_log_t* log = r->cache_ ? r->cache_->log() : r->log_;
  r->gpu_ = platform_linux::GpuBinding::create(log, std::move(surface));
  if (!r->gpu_ || !r->gpu_->resize(width, height)) return RenderError::initialization();
  r->pl_gpu_ = r->gpu_->gpu();
  if (!r->pl_gpu_) return RenderError::initialization();
  r->renderer_ = pl_renderer_create(log, r->pl_gpu_);
  if (!r->renderer_) return RenderError::initialization();
  if (r->cache_) r->cache_->load_into(r->renderer_, r->pl_gpu_);
  r->queue_ = pl_queue_create(r->pl_gpu_);
  if (!r->queue_) return RenderError::initialization();
  r->overlays_ = std::make_unique<OverlaySlotSet>(r->pl_gpu_);
  r->enhancement_ = std::make_unique<EnhancementState>(r->pl_gpu_);
  r->split_ = std::make_unique<CompareSplit>(r->pl_gpu_);
  r->width_ = width;
  r->height_ = height;
  return std::shared_ptr<player_core::LiveRenderer>(std::move(r));
}

PlaceboLiveRenderer::~PlaceboLiveRenderer() {
  // Nothing below is destroyed while the last frames may still use it.
  velmora::platform::drain_gpu_queue(pl_gpu_);
  // The queue hands its frames back through the callbacks; anything it did not is let go here.
  pl_queue_destroy(&queue_);
  for (QueuedFrame* qf : live_frames_) delete qf;
  live_frames_.clear();
  overlays_.reset();
  split_.reset();
  enhancement_.reset();
  if (renderer_ && cache_) cache_->save_from(renderer_);
  pl_renderer_destroy(&renderer_);
  gpu_.reset();
  cache_.reset();
  pl_log_destroy(&log_);
}

void PlaceboLiveRenderer::free_frame(QueuedFrame* qf) {
  qf->owner->live_frames_.erase(qf);
  delete qf;
}

bool PlaceboLiveRenderer::map_frame(pl_gpu gpu, pl_tex* tex, const pl_source_frame* src, pl_frame* out) {
  auto* qf = static_cast<QueuedFrame*>(src->frame_data);
  const AVFrame* av = qf->frame->frame.get();
  // A failed map is neither retried nor discarded by the queue: the frame goes here.
  if (!av || !zandrel_placebo_map_avframe(gpu, tex, av, out)) {
    qf->owner->free_frame(qf);
    return false;
  }
  qf->av_user_data = out->user_data;
  out->user_data = qf;
  out->rotation = qf->rotation;
  qf->owner->upload_path_.store(0);
  return true;
}

void PlaceboLiveRenderer::unmap_frame(pl_gpu gpu, pl_frame* frame, const pl_source_frame* src) {
  auto* qf = static_cast<QueuedFrame*>(src->frame_data);
  frame->user_data = qf->av_user_data;
  zandrel_placebo_unmap_avframe(gpu, frame);
  qf->owner->free_frame(qf);
}

void PlaceboLiveRenderer::discard_frame(const pl_source_frame* src) {
  auto* qf = static_cast<QueuedFrame*>(src->frame_data);
  qf->owner->free_frame(qf);
}

void PlaceboLiveRenderer::apply_video_params(const player_core::RenderSettings& engine_settings) {
  RendererSettings next = renderer_settings_from(engine_settings);
  RendererSettings& cur = settings_;
  if (take_picture_settings(cur, next)) pl_renderer_flush_cache(renderer_);
  cur.max_edr_headroom = std::max(next.max_edr_headroom, 1.0);
  cur.refresh_rate_hz = next.refresh_rate_hz;
  cur.supports_display_p3 = next.supports_display_p3;

  gpu_->refresh_luminance();

  const double headroom = std::isfinite(next.edr_headroom) && next.edr_headroom > 1.0 ? next.edr_headroom : 1.0;
  if ((headroom > 1.0) != (cur.edr_headroom > 1.0)) hdr_failed_ = false;
  cur.edr_headroom = headroom;

  dirty_ = true;

  take_icc_profile(cur, std::move(next.icc_profile), icc_);
  enhancement_->apply_settings(next, renderer_);
  if (enhancement_->user_shaders().apply(next.custom_shaders)) dirty_ = true;
  if (split_->set(next.compare_split)) dirty_ = true;
}

void PlaceboLiveRenderer::set_compare_split(bool enabled, float split) {
  if (split_->set(enabled ? std::optional<float>(split) : std::nullopt)) dirty_ = true;
}

media::Result<media::Ok, RenderError> PlaceboLiveRenderer::resize_swapchain(int32_t width, int32_t height) {
  if (width < 0 || height < 0) return RenderError::invalid_dimensions();
  if (width == 0 || height == 0) return RenderError::render_failed();
  if (width == width_ && height == height_) return media::Ok{};
  dirty_ = true;
  if (!gpu_->resize(width, height)) return RenderError::render_failed();
  width_ = width;
  height_ = height;
  return media::Ok{};
}

void PlaceboLiveRenderer::queue_reset() {
  pl_queue_reset(queue_);
  has_frames_ = false;
  presented_ = false;
  base_ms_ = last_target_ms_ = last_pushed_ms_ = 0;
  dirty_ = true;
}

media::Result<uint64_t, RenderError> PlaceboLiveRenderer::queue_push_frame(player_core::SharedVideoFrame frame) {
  const uint64_t id = ++next_id_;
  if (!frame || !frame->frame || frame->frame->width < 1 || frame->frame->height < 1)
    return RenderError::render_failed();
  // The queue needs rising times within one time base; an older picture would corrupt its order.
  if (has_frames_ && frame->pts_ms < last_pushed_ms_) return RenderError::render_failed();
  QueuedFrame* qf = nullptr;
  try {
    qf = new QueuedFrame();
    live_frames_.insert(qf);
  } catch (const std::exception&) {
    delete qf;
    return RenderError::render_failed();
  }
  qf->id = id;
  qf->pts_ms = frame->pts_ms;
  qf->duration_s = static_cast<double>(std::max<uint64_t>(frame->duration_ms, 1)) / 1000.0;
  qf->rotation = frame_quarter_turns(frame->rotation);
  qf->owner = this;
  qf->frame = std::move(frame);
  if (!has_frames_) {
    base_ms_ = last_target_ms_ = qf->pts_ms;
    has_frames_ = true;
  }
  last_pushed_ms_ = qf->pts_ms;
  pl_source_frame src{};
  src.pts = static_cast<float>(static_cast<double>(qf->pts_ms - base_ms_) / 1000.0);
  src.frame_data = qf;
  src.map = &PlaceboLiveRenderer::map_frame;
  src.unmap = &PlaceboLiveRenderer::unmap_frame;
  src.discard = &PlaceboLiveRenderer::discard_frame;
  pl_queue_push(queue_, &src);
  return id;
}

RenderResult PlaceboLiveRenderer::fail_drawing() {
  gpu_->drop_frame();
  return RenderResult{};
}

RenderResult PlaceboLiveRenderer::render_frame(int64_t position_ms, std::chrono::nanoseconds vsync_period, bool force) {
  const double vsync = std::chrono::duration<double>(vsync_period).count();
  if (!(vsync > 0) || !has_frames_) return RenderResult{};
  const int64_t target_ms = std::max(last_target_ms_, std::max(base_ms_, position_ms));
  last_target_ms_ = target_ms;
  vsync_s_ = vsync;

  const bool hq = settings_.quality_preset == QualityPreset::HighQuality;
  pl_queue_params qp{};
  qp.pts = static_cast<float>(static_cast<double>(target_ms - base_ms_) / 1000.0);
  qp.radius = 0;
  qp.vsync_duration = static_cast<float>(vsync);
  qp.interpolation_threshold = hq && !split_->on() ? 0.01f : std::numeric_limits<float>::infinity();
  qp.timeout = 0;
  pl_frame_mix mix{};
  const pl_queue_status status = pl_queue_update(queue_, &mix, &qp);
  if (status == PL_QUEUE_ERR || mix.num_frames < 1) return RenderResult{};

  int nearest = 0;
  for (int i = 1; i < mix.num_frames; ++i)
    if (std::fabs(mix.timestamps[i]) < std::fabs(mix.timestamps[nearest])) nearest = i;
  if (!mix.frames[nearest] || !mix.frames[nearest]->user_data) return RenderResult{};
  pl_frame image = *mix.frames[nearest];
  const uint64_t signature = mix.signatures[nearest];
  const auto* qf = static_cast<const QueuedFrame*>(image.user_data);
  image.rotation = (image.rotation + settings_.rotation) % 4;

  const bool hdr = !hdr_failed_ && pl_color_space_is_hdr(&image.color) && settings_.edr_headroom > 1.0;
  int mode = kModeSdr;
  if (hdr)
    mode = kModeHdr;
  else if (settings_.color_management == ColorManagementMode::IccProfile && icc_.valid && gpu_->is_sdr_display())
    mode = kModeIcc;
  if (mode != output_mode_ || (hdr && dirty_)) {
    if (!gpu_->set_hdr_output(hdr)) {
      // HDR refused: SDR from the next tick on, until the headroom crosses 1.0 again.
      if (hdr) hdr_failed_ = true;
      return RenderResult{};
    }
    if (mode != output_mode_) dirty_ = true;
    output_mode_ = mode;
  }

  const bool mixing = !split_->on() && hq && mix.num_frames >= 2;
  if (!force && !mixing && !dirty_ && presented_ && signature == last_signature_) {
    RenderResult r;
    r.status = RenderStatus::NothingNew;
    r.frame_id = qf->id;
    r.pts_ms = qf->pts_ms;
    return r;
  }

  pl_frame target{};
  if (!gpu_->start_frame(&target)) return RenderResult{};
  if (hdr) {
    // The swapchain here offers no floating-point linear format; HDR output cannot be drawn.
    if (target.color.transfer != PL_COLOR_TRC_LINEAR || !gpu_->intermediate_target(&target)) {
      hdr_failed_ = true;
      return fail_drawing();
    }
    target.color.primaries = PL_COLOR_PRIM_BT_709;
    target.color.transfer = PL_COLOR_TRC_LINEAR;
    target.color.hdr.min_luma = gpu_->min_nits();
    target.color.hdr.max_luma = gpu_->peak_nits();
  }
  if (mode == kModeIcc) target.profile = {settings_.icc_profile->data(), settings_.icc_profile->size(), icc_.signature};

  const AVFrame* av = qf->frame->frame.get();
  const double sar = av->sample_aspect_ratio.num > 0 && av->sample_aspect_ratio.den > 0
                         ? static_cast<double>(av->sample_aspect_ratio.num) / av->sample_aspect_ratio.den
                         : 1.0;
  const Rect full{target.crop.x0, target.crop.y0, target.crop.x1, target.crop.y1};
  const Rect source{image.crop.x0, image.crop.y0, image.crop.x1, image.crop.y1};
  const Placement placed = place_picture(source, full, sar, static_cast<uint8_t>(image.rotation), settings_);
  if (placement_needs_clear(placed.target, full) && !gpu_->clear(hdr)) return fail_drawing();
  image.crop = {placed.source.x0, placed.source.y0, placed.source.x1, placed.source.y1};
  target.crop = {placed.target.x0, placed.target.y0, placed.target.x1, placed.target.y1};

  RenderParamsSet params;
  build_render_params(params, settings_, image.color, gpu_->is_cpu_device());
  params.params.skip_target_clearing = true;
  // The frame mixer only matters to a mixed render; the detail pass reads it as "mixing".
  if (!mixing) params.params.frame_mixer = nullptr;

  // Shaders are held to the picture's time slot; a repeated picture has none.
  const double budget = force || (presented_ && signature == last_signature_) ? 0.0 : std::max(qf->duration_s, vsync);
  enhancement_->assemble(params, image, target, av, false);

  overlays_->apply(target, target.crop, hdr, gpu_->peak_nits());

  // The comparison when it is on; when it fails, the picture as usual (the split never mixes).
  bool drawn = split_->on() && split_->render(renderer_, image, target, params.params);
  if (!drawn && mixing) {
    std::vector<pl_frame> copies;
    for (int i = 0; i < mix.num_frames; ++i) copies.push_back(*mix.frames[i]);
    std::vector<const pl_frame*> pointers;
    for (auto& f : copies) {
      f.rotation = (f.rotation + settings_.rotation) % 4;
      const Rect crop{f.crop.x0, f.crop.y0, f.crop.x1, f.crop.y1};
      const Placement p = place_picture(crop, full, sar, static_cast<uint8_t>(f.rotation), settings_);
      f.crop = {p.source.x0, p.source.y0, p.source.x1, p.source.y1};
      pointers.push_back(&f);
    }
    pl_frame_mix copy_mix = mix;
    copy_mix.frames = pointers.data();
    drawn = pl_render_image_mix(renderer_, &copy_mix, &target, &params.params);
  } else if (!drawn) {
    drawn = pl_render_image(renderer_, &image, &target, &params.params);
  }
  if (!drawn) return fail_drawing();
  const EnhancementState::AfterRender after = enhancement_->after_render(budget);
  if (!gpu_->submit()) return RenderResult{};

  if (!presented_since_creation_ && cache_) cache_->lower_log_level();
  presented_since_creation_ = true;
  last_signature_ = signature;
  presented_ = true;
  // Drawn again on the next tick without the pass that just dropped out.
  dirty_ = after.downgraded_now || after.user_shader_disabled;

  RenderResult r;
  r.status = RenderStatus::Presented;
  r.frame_id = qf->id;
  r.pts_ms = qf->pts_ms;
  const bool dovi = image.repr.sys == PL_COLOR_SYSTEM_DOLBYVISION;
  r.description.primaries = primaries_name(image.color.primaries);
  r.description.matrix = matrix_name(image.repr.sys);
  r.description.transfer = dovi ? std::string("smpte2084") : qf->frame->transfer.value_or("");
  r.description.output_mode = output_mode_label(mode);
  r.description.hdr_peak_nits = image.color.hdr.max_luma;
  r.description.hdr_min_nits = image.color.hdr.min_luma;
  r.description.hdr_output = hdr;
  color_info_ = {};
  color_info_.primaries_code = small_code(image.color.primaries);
  color_info_.transfer_code = small_code(image.color.transfer);
  color_info_.matrix_code = small_code(image.repr.sys);
  color_info_.max_luminance = image.color.hdr.max_luma;
  color_info_.min_luminance = image.color.hdr.min_luma;
  return r;
}

}  // namespace live_impl
}  // namespace

media::Result<std::shared_ptr<player_core::LiveRenderer>, player_core::RenderError> live_renderer_new(
    platform_linux::SurfaceHandle surface, int32_t width, int32_t height, const std::optional<std::string>& cache_dir) {
  return live_impl::PlaceboLiveRenderer::create(std::move(surface), width, height, cache_dir);
}

player_core::LiveRendererFactory placebo_live_renderer_factory(platform_linux::SurfaceHandle surface) {
  return [surface](const player_core::LiveRendererRequest& request)
             -> media::Result<player_core::CreatedLiveRenderer, player_core::RenderError> {
    auto made = live_renderer_new(surface, request.width, request.height, request.shader_cache_dir);
    if (!made) return made.error();
    return player_core::CreatedLiveRenderer{std::move(made.value()), nullptr};
  };
}

}  // namespace zandrel::render_placebo
