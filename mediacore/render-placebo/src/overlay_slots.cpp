#include "overlay_slots.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <libplacebo/colorspace.h>
#include <limits>

namespace zandrel::render_placebo {

OverlayFit fit_overlay_group(int32_t canvas_w, int32_t canvas_h, const subtitles::OverlayRectRecord* records,
                             int32_t count, float max_scale, float anchor) {
  OverlayFit fit;
  if (!(anchor >= 0) || count <= 0 || !records) return fit;
  float mx = std::numeric_limits<float>::max(), my = mx;
  float ex = std::numeric_limits<float>::lowest(), ey = ex;
  for (int32_t i = 0; i < count; ++i) {
    const auto& r = records[i];
    mx = std::min(mx, static_cast<float>(r.x));
    my = std::min(my, static_cast<float>(r.y));
    ex = std::max(ex, static_cast<float>(r.x) + static_cast<float>(r.width));
    ey = std::max(ey, static_cast<float>(r.y) + static_cast<float>(r.height));
  }
  const float bw = std::max(ex - mx, 1.0f), bh = std::max(ey - my, 1.0f);
  const float cw = static_cast<float>(canvas_w), ch = static_cast<float>(canvas_h);
  float s = std::min(cw / bw, ch / bh);
  if (!std::isnan(max_scale)) s = std::min(s, max_scale);
  float x = 0.5f * cw + s * (mx - 0.5f * cw);
  float y = anchor * ch - 0.5f * s * bh;
  const float hx = std::max(cw - s * bw, 0.0f), hy = std::max(ch - s * bh, 0.0f);
  x = std::isnan(x) ? hx : std::clamp(x, 0.0f, hx);
  y = std::isnan(y) ? hy : std::clamp(y, 0.0f, hy);
  fit.scale = s;
  fit.offset_x = x - s * mx;
  fit.offset_y = y - s * my;
  return fit;
}

OverlaySlotSet::~OverlaySlotSet() {
  for (auto& slot : slots_)
    for (auto& tex : slot.textures) pl_tex_destroy(gpu_, &tex);
}

void OverlaySlotSet::empty_slot(Slot& slot) {
  for (auto& tex : slot.textures) pl_tex_destroy(gpu_, &tex);
  slot.textures.clear();
  slot.parts.clear();
  slot.given.clear();
  slot.count = 0;
  slot.fit = {};
}

bool OverlaySlotSet::set(int32_t index, int32_t canvas_w, int32_t canvas_h, const subtitles::OverlayRectRecord* records,
                         int32_t count, float white, float max_scale, float anchor) {
  if (index < 0 || index > 1 || count < 0) return false;
  Slot& slot = slots_[index];
  const int64_t total = int64_t{count} + slots_[1 - index].count;
  if (total > std::numeric_limits<int32_t>::max()) return false;
  if (count > 0 && (!records || canvas_w < 1 || canvas_h < 1)) return false;
  if (count == 0) {
    empty_slot(slot);
    slot.canvas_w = canvas_w;
    slot.canvas_h = canvas_h;
    slot.white = white;
    return true;
  }
  pl_fmt fmt = pl_find_named_fmt(gpu_, "rgba8");
  if (!fmt || !(fmt->caps & PL_FMT_CAP_SAMPLEABLE)) {
    empty_slot(slot);
    return false;
  }
  try {
    combined_.reserve(static_cast<size_t>(total));
    if (slot.textures.size() < static_cast<size_t>(count)) slot.textures.resize(count, nullptr);
    slot.parts.resize(count);
    slot.given.resize(count);
  } catch (const std::exception&) {
    empty_slot(slot);
    return false;
  }
  for (size_t i = count; i < slot.textures.size(); ++i) pl_tex_destroy(gpu_, &slot.textures[i]);
  slot.textures.resize(count);
  // From here on the slot holds a mixture of old and new images until every upload succeeded.
  slot.count = 0;
  const int64_t max_dim = gpu_->limits.max_tex_2d_dim;
  for (int32_t i = 0; i < count; ++i) {
    const auto& r = records[i];
    if (r.width < 1 || r.height < 1 || r.width > max_dim || r.height > max_dim || !r.rgba) {
      empty_slot(slot);
      return false;
    }
    pl_tex_params params{};
    params.w = r.width;
    params.h = r.height;
    params.format = fmt;
    params.sampleable = true;
    params.host_writable = true;
    pl_tex_transfer_params transfer{};
    transfer.rc = {0, 0, 0, r.width, r.height, 1};
    transfer.row_pitch = static_cast<size_t>(r.width) * 4;
    transfer.ptr = const_cast<uint8_t*>(r.rgba);
    bool uploaded = pl_tex_recreate(gpu_, &slot.textures[i], &params);
    if (uploaded) {
      transfer.tex = slot.textures[i];
      uploaded = pl_tex_upload(gpu_, &transfer);
    }
    if (!uploaded) {
      empty_slot(slot);
      return false;
    }
    const float x = static_cast<float>(r.x), y = static_cast<float>(r.y);
    const float w = static_cast<float>(r.width), h = static_cast<float>(r.height);
    slot.given[i] = {x, y, x + w, y + h};
    slot.parts[i] = pl_overlay_part{};
    slot.parts[i].src = {0, 0, w, h};
    slot.parts[i].dst = slot.given[i];
  }
  slot.canvas_w = canvas_w;
  slot.canvas_h = canvas_h;
  slot.white = white;
  slot.count = count;
  slot.fit = fit_overlay_group(canvas_w, canvas_h, records, count, max_scale, anchor);
  return true;
}

void OverlaySlotSet::apply(pl_frame& target, const pl_rect2df& video, bool hdr, float target_peak) {
  combined_.clear();
  // Subtitles stay readable when the picture is mirrored: they map onto the unmirrored rectangle.
  const float vx = std::min(video.x0, video.x1), vy = std::min(video.y0, video.y1);
  const float vw = std::fabs(video.x1 - video.x0), vh = std::fabs(video.y1 - video.y0);
  for (auto& slot : slots_) {
    if (slot.count == 0 || slot.canvas_w < 1 || slot.canvas_h < 1) continue;
    const float kx = vw / static_cast<float>(slot.canvas_w), ky = vh / static_cast<float>(slot.canvas_h);
    float peak = 203.0f;
    if (hdr) peak = std::isnan(slot.white) ? target_peak : std::min(slot.white, target_peak);
    for (int32_t i = 0; i < slot.count; ++i) {
      const auto& g = slot.given[i];
      const auto& f = slot.fit;
      pl_overlay_part& part = slot.parts[i];
      part.dst.x0 = (f.scale * g.x0 + f.offset_x) * kx + vx;
      part.dst.y0 = (f.scale * g.y0 + f.offset_y) * ky + vy;
      part.dst.x1 = (f.scale * g.x1 + f.offset_x) * kx + vx;
      part.dst.y1 = (f.scale * g.y1 + f.offset_y) * ky + vy;
      pl_overlay o{};
      o.tex = slot.textures[i];
      o.mode = PL_OVERLAY_NORMAL;
      o.coords = PL_OVERLAY_COORDS_DST_FRAME;
      o.repr = pl_color_repr_rgb;
      o.repr.alpha = PL_ALPHA_INDEPENDENT;
      o.color = pl_color_space_srgb;
      o.color.hdr.max_luma = peak;
      o.parts = &part;
      o.num_parts = 1;
      combined_.push_back(o);
    }
  }
  target.overlays = combined_.empty() ? nullptr : combined_.data();
  target.num_overlays = static_cast<int>(combined_.size());
}

}  // namespace zandrel::render_placebo
