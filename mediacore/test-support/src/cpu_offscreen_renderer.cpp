#include "zandrel/test_support/cpu_offscreen_renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace zandrel::test_support {

namespace cpu_renderer_impl {

using player_core::RenderError;
using player_core::RgbaPicture;

struct SwsDeleter {
  void operator()(SwsContext* c) const { sws_freeContext(c); }
};

enum class Turn { Clockwise, Counterclockwise, HalfTurn };

struct PlaneShape {
  int width = 0;
  int height = 0;
  int step = 0;  // bytes per pixel in this plane
};

// Plane sizes as FFmpeg's filters compute them: chroma planes rounded up.
std::optional<PlaneShape> plane_shape(const AVPixFmtDescriptor* d, int plane, int width, int height) {
  int step = 0;
  bool chroma = false;
  for (int c = 0; c < d->nb_components; ++c) {
    if (d->comp[c].plane != plane) continue;
    step = std::max(step, d->comp[c].step);
    if ((c == 1 || c == 2) && !(d->flags & AV_PIX_FMT_FLAG_RGB)) chroma = true;
  }
  if (step <= 0) return std::nullopt;
  PlaneShape s;
  s.step = step;
  s.width = chroma ? AV_CEIL_RSHIFT(width, d->log2_chroma_w) : width;
  s.height = chroma ? AV_CEIL_RSHIFT(height, d->log2_chroma_h) : height;
  return s;
}

media::OwnedFrame turn(const AVFrame& in, Turn t) {
  const auto* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(in.format));
  if (!d || (d->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_PAL))) return nullptr;
  media::OwnedFrame out(av_frame_alloc());
  if (!out) return nullptr;
  const bool transposed = t != Turn::HalfTurn;
  out->format = in.format;
  out->width = transposed ? in.height : in.width;
  out->height = transposed ? in.width : in.height;
  if (av_frame_get_buffer(out.get(), 0) < 0 || av_frame_copy_props(out.get(), &in) < 0) return nullptr;
  const int planes = av_pix_fmt_count_planes(static_cast<AVPixelFormat>(in.format));
  for (int p = 0; p < planes; ++p) {
    auto src = plane_shape(d, p, in.width, in.height);
    auto dst = plane_shape(d, p, out->width, out->height);
    if (!src || !dst) return nullptr;
    const int step = src->step;
    for (int y = 0; y < dst->height; ++y) {
      uint8_t* row = out->data[p] + static_cast<ptrdiff_t>(y) * out->linesize[p];
      for (int x = 0; x < dst->width; ++x) {
        int sx = 0, sy = 0;
        switch (t) {
          case Turn::Clockwise:
            sx = y;
            sy = src->height - 1 - x;
            break;
          case Turn::Counterclockwise:
            sx = src->width - 1 - y;
            sy = x;
            break;
          case Turn::HalfTurn:
            sx = src->width - 1 - x;
            sy = src->height - 1 - y;
            break;
        }
        std::memcpy(row + static_cast<ptrdiff_t>(x) * step,
                    in.data[p] + static_cast<ptrdiff_t>(sy) * in.linesize[p] + static_cast<ptrdiff_t>(sx) * step,
                    static_cast<size_t>(step));
      }
    }
  }
  return out;
}

// The coefficients ffmpeg's scale filter picks for a frame's matrix: BT.601 for the ones it
// does not know.
const int* coefficients(int colorspace) {
  if (colorspace < 1 || colorspace > 10 || colorspace == 8) colorspace = AVCOL_SPC_BT470BG;
  return sws_getCoefficients(colorspace);
}

constexpr size_t kScalerOverrun = 256;

std::optional<RgbaPicture> scale_to_rgba(const AVFrame& f, int width, int height) {
  std::unique_ptr<SwsContext, SwsDeleter> sws(sws_alloc_context());
  if (!sws) return std::nullopt;
  av_opt_set_int(sws.get(), "srcw", f.width, 0);
  av_opt_set_int(sws.get(), "srch", f.height, 0);
  av_opt_set_int(sws.get(), "src_format", f.format, 0);
  av_opt_set_int(sws.get(), "dstw", width, 0);
  av_opt_set_int(sws.get(), "dsth", height, 0);
  av_opt_set_int(sws.get(), "dst_format", AV_PIX_FMT_RGBA, 0);
  av_opt_set_int(sws.get(), "sws_flags", SWS_BICUBIC, 0);
  // The scale filter puts 4:2:0 chroma where MPEG-2 does, for plain yuv420p only.
  if (f.format == AV_PIX_FMT_YUV420P) av_opt_set_int(sws.get(), "src_v_chr_pos", 128, 0);
  if (sws_init_context(sws.get(), nullptr, nullptr) < 0) return std::nullopt;

  int *inv_table = nullptr, *table = nullptr;
  int in_full = 0, out_full = 0, brightness = 0, contrast = 0, saturation = 0;
  sws_getColorspaceDetails(sws.get(), &inv_table, &in_full, &table, &out_full, &brightness, &contrast, &saturation);
  const int* matrix = coefficients(f.colorspace);
  if (f.color_range != AVCOL_RANGE_UNSPECIFIED) in_full = f.color_range == AVCOL_RANGE_JPEG;
  sws_setColorspaceDetails(sws.get(), matrix, in_full, matrix, out_full, brightness, contrast, saturation);

  RgbaPicture out;
  out.width = static_cast<uint32_t>(width);
  out.height = static_cast<uint32_t>(height);
  const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
  // The scaler's vector paths write whole blocks past the last pixel of a row whose width is
  // not a multiple of their block: room for that after the picture.
  out.bytes.resize(bytes + kScalerOverrun);
  uint8_t* dst[4] = {out.bytes.data(), nullptr, nullptr, nullptr};
  int dst_stride[4] = {width * 4, 0, 0, 0};
  if (sws_scale(sws.get(), f.data, f.linesize, 0, f.height, dst, dst_stride) != height) return std::nullopt;
  out.bytes.resize(bytes);
  return out;
}

uint8_t mix(uint8_t over, uint8_t under, uint32_t alpha) {
  return static_cast<uint8_t>((over * alpha + under * (255 - alpha) + 127) / 255);
}

void blend_slot(RgbaPicture& pic, const CpuOffscreenRenderer::Slot& s) {
  if (s.rects.empty() || s.canvas_width < 1 || s.canvas_height < 1) return;
  std::vector<subtitles::OverlayRectRecord> records;
  for (const auto& r : s.rects) records.push_back({r.x, r.y, r.width, r.height, r.rgba.data()});
  const auto placed =
      subtitles::place_overlay_group(s.canvas_width, s.canvas_height, records, s.max_scale, s.vertical_anchor);
  const double sx = static_cast<double>(pic.width) / s.canvas_width;
  const double sy = static_cast<double>(pic.height) / s.canvas_height;
  for (size_t i = 0; i < placed.size(); ++i) {
    const auto& r = s.rects[i];
    const auto& p = placed[i];
    const double left = p.x * sx, top = p.y * sy, w = p.width * sx, h = p.height * sy;
    if (w <= 0 || h <= 0) continue;
    const int64_t x0 = std::max<int64_t>(std::llround(left), 0);
    const int64_t x1 = std::min<int64_t>(std::llround(left + w), pic.width);
    const int64_t y0 = std::max<int64_t>(std::llround(top), 0);
    const int64_t y1 = std::min<int64_t>(std::llround(top + h), pic.height);
    for (int64_t y = y0; y < y1; ++y) {
      const int64_t ry = std::clamp<int64_t>(static_cast<int64_t>((y + 0.5 - top) / h * r.height), 0, r.height - 1);
      for (int64_t x = x0; x < x1; ++x) {
        const int64_t rx = std::clamp<int64_t>(static_cast<int64_t>((x + 0.5 - left) / w * r.width), 0, r.width - 1);
        const uint8_t* o = r.rgba.data() + (ry * r.width + rx) * 4;
        uint8_t* d = pic.bytes.data() + (y * pic.width + x) * 4;
        const uint32_t a = o[3];
        for (int c = 0; c < 3; ++c) d[c] = mix(o[c], d[c], a);
        d[3] = static_cast<uint8_t>(a + (d[3] * (255 - a) + 127) / 255);
      }
    }
  }
}

}  // namespace cpu_renderer_impl

media::OwnedFrame upright_picture(const AVFrame& frame, int32_t rotation) {
  using cpu_renderer_impl::Turn;
  switch (rotation) {
    case 90:
      return cpu_renderer_impl::turn(frame, Turn::Clockwise);
    case 180:
      return cpu_renderer_impl::turn(frame, Turn::HalfTurn);
    case 270:
      return cpu_renderer_impl::turn(frame, Turn::Counterclockwise);
    default:
      return media::OwnedFrame(av_frame_clone(&frame));
  }
}

media::Result<player_core::RgbaPicture, player_core::RenderError> CpuOffscreenRenderer::render_frame_to_rgba(
    const media::DecodedVideoFrame& frame, int64_t width, int64_t height) {
  using player_core::RenderError;
  if (!player_core::offscreen_size_allowed(width, height)) return RenderError::invalid_dimensions();
  if (before_render_) before_render_();
  if (counters_) ++counters_->renders;
  if (fail_renders_ || !frame.frame || frame.is_hardware) return RenderError::render_failed();
  auto upright = upright_picture(*frame.frame, frame.rotation);
  if (!upright) return RenderError::render_failed();
  auto picture = cpu_renderer_impl::scale_to_rgba(*upright, static_cast<int>(width), static_cast<int>(height));
  if (!picture) return RenderError::render_failed();
  cpu_renderer_impl::blend_slot(*picture, slots_[0]);
  cpu_renderer_impl::blend_slot(*picture, slots_[1]);
  return std::move(*picture);
}

CpuOffscreenRenderer::~CpuOffscreenRenderer() {
  if (counters_) ++counters_->destroyed;
}

void CpuOffscreenRenderer::apply_video_params(const player_core::RenderSettings& settings) { applied_ = settings; }

bool CpuOffscreenRenderer::set_subtitle_overlay(int32_t slot, int32_t canvas_width, int32_t canvas_height,
                                                const subtitles::OverlayRectRecord* records, int32_t count,
                                                float reference_white_nits, float max_scale, float vertical_anchor) {
  if (refuse_overlays_ || slot < 0 || slot > 1 || count < 0) return false;
  Slot next;
  if (count > 0) {
    if (!records || canvas_width < 1 || canvas_height < 1) return false;
    for (int32_t i = 0; i < count; ++i) {
      const auto& r = records[i];
      if (r.width <= 0 || r.height <= 0 || !r.rgba) return false;
      subtitles::OverlayRect copy;
      copy.x = r.x;
      copy.y = r.y;
      copy.width = r.width;
      copy.height = r.height;
      copy.rgba.assign(r.rgba, r.rgba + static_cast<size_t>(r.width) * static_cast<size_t>(r.height) * 4);
      next.rects.push_back(std::move(copy));
    }
    next.canvas_width = canvas_width;
    next.canvas_height = canvas_height;
    next.reference_white_nits = reference_white_nits;
  }
  next.max_scale = max_scale;
  next.vertical_anchor = vertical_anchor;
  slots_[slot] = std::move(next);
  return true;
}

media::Result<std::unique_ptr<player_core::OffscreenRenderer>, player_core::RenderError> CpuOffscreenRenderers::create(
    const std::optional<std::string>& shader_cache_dir) {
  last_shader_cache_dir = shader_cache_dir;
  if (fail_create) return *fail_create;
  ++counters->created;
  auto renderer = std::make_unique<CpuOffscreenRenderer>(counters, before_render);
  if (on_create) on_create(*renderer);
  return std::unique_ptr<player_core::OffscreenRenderer>(std::move(renderer));
}

media::Result<std::unique_ptr<player_core::OffscreenRenderer>, player_core::RenderError>
CpuOffscreenRenderers::create_for_frame(const std::optional<std::string>& shader_cache_dir,
                                        const media::DecodedVideoFrame&) {
  return create(shader_cache_dir);
}

}  // namespace zandrel::test_support
