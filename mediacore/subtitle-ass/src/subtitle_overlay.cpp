#include "zandrel/subtitle_ass/subtitle_overlay.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zandrel::subtitles {

namespace {

UploadResult upload(OverlaySlots& renderer, bool secondary, const SharedOverlay& overlay, float white, float max_scale,
                    float anchor) {
  const int32_t slot = secondary ? 1 : 0;
  if (!overlay) {
    if (!renderer.set_subtitle_overlay(slot, 0, 0, nullptr, 0, white, max_scale, anchor)) return {false, kRenderFailed};
    return {};
  }
  std::vector<OverlayRectRecord> records;
  records.reserve(overlay->rects.size());
  for (const OverlayRect& r : overlay->rects) {
    const bool valid = r.width > 0 && r.height > 0 &&
                       static_cast<uint64_t>(r.width) * static_cast<uint64_t>(r.height) == r.rgba.size() / 4;
    if (!valid) return {false, kInvalidDimensions};
    records.push_back({r.x, r.y, r.width, r.height, r.rgba.data()});
  }
  if (records.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()) || overlay->canvas_width < 0 ||
      overlay->canvas_height < 0)
    return {false, kInvalidDimensions};
  const bool accepted = renderer.set_subtitle_overlay(slot, overlay->canvas_width, overlay->canvas_height,
                                                      records.empty() ? nullptr : records.data(),
                                                      static_cast<int32_t>(records.size()), white, max_scale, anchor);
  if (!accepted) return {false, kRenderFailed};
  return {};
}

}  // namespace

UploadResult upload_subtitle_overlay_live(OverlaySlots& renderer, bool secondary, const SharedOverlay& overlay,
                                          float reference_white_nits, float max_scale, float vertical_anchor) {
  return upload(renderer, secondary, overlay, reference_white_nits, max_scale, vertical_anchor);
}

UploadResult upload_subtitle_overlay_offscreen(OverlaySlots& renderer, bool secondary, const SharedOverlay& overlay,
                                               float reference_white_nits, float max_scale, float vertical_anchor) {
  return upload(renderer, secondary, overlay, reference_white_nits, max_scale, vertical_anchor);
}

std::vector<PlacedRect> place_overlay_group(int32_t canvas_width, int32_t canvas_height,
                                            const std::vector<OverlayRectRecord>& records, float max_scale,
                                            float vertical_anchor) {
  std::vector<PlacedRect> out;
  out.reserve(records.size());
  if (vertical_anchor < 0 || std::isnan(vertical_anchor) || records.empty()) {
    for (const auto& r : records)
      out.push_back({static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.width),
                     static_cast<float>(r.height)});
    return out;
  }
  double left = std::numeric_limits<double>::max(), top = left;
  double right = std::numeric_limits<double>::lowest(), bottom = right;
  for (const auto& r : records) {
    left = std::min(left, static_cast<double>(r.x));
    top = std::min(top, static_cast<double>(r.y));
    right = std::max(right, static_cast<double>(r.x) + r.width);
    bottom = std::max(bottom, static_cast<double>(r.y) + r.height);
  }
  const double group_w = std::max(right - left, 1.0);
  const double group_h = std::max(bottom - top, 1.0);
  const double cw = canvas_width, ch = canvas_height;
  double s = std::min(cw / group_w, ch / group_h);
  if (!std::isnan(max_scale)) s = std::min(s, static_cast<double>(max_scale));
  const double cx = cw / 2;
  const double new_top = vertical_anchor * ch - group_h * s / 2;
  double new_left = cx + (left - cx) * s;
  double dx = 0, dy = 0;
  const double new_right = new_left + group_w * s, new_bottom = new_top + group_h * s;
  if (new_right > cw) dx = cw - new_right;
  if (new_left + dx < 0) dx = -new_left;
  if (new_bottom > ch) dy = ch - new_bottom;
  if (new_top + dy < 0) dy = -new_top;
  for (const auto& r : records) {
    out.push_back({static_cast<float>(cx + (r.x - cx) * s + dx), static_cast<float>(new_top + (r.y - top) * s + dy),
                   static_cast<float>(r.width * s), static_cast<float>(r.height * s)});
  }
  return out;
}

}  // namespace zandrel::subtitles
