#include "m1/viewer/render_queue.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace m1::viewer {

Placement place_picture(int32_t width, int32_t height, int32_t tw, int32_t th, bool one_to_one) {
  Placement p;
  if (width < 1 || height < 1 || tw < 1 || th < 1) return p;
  if (one_to_one) {
    p.w = std::min(tw, width);
    p.h = std::min(th, height);
    p.source_window = {static_cast<float>((width - p.w) / 2) / static_cast<float>(width),
                       static_cast<float>((height - p.h) / 2) / static_cast<float>(height),
                       static_cast<float>(p.w) / static_cast<float>(width),
                       static_cast<float>(p.h) / static_cast<float>(height)};
  } else {
    const double scale = std::min(static_cast<double>(tw) / width, static_cast<double>(th) / height);
    p.w = std::clamp(static_cast<int32_t>(std::lround(scale * width)), 1, tw);
    p.h = std::clamp(static_cast<int32_t>(std::lround(scale * height)), 1, th);
  }
  p.x = (tw - p.w) / 2;
  p.y = (th - p.h) / 2;
  p.video_rect = {static_cast<float>(p.x) / static_cast<float>(tw), static_cast<float>(p.y) / static_cast<float>(th),
                  static_cast<float>(p.w) / static_cast<float>(tw), static_cast<float>(p.h) / static_cast<float>(th)};
  return p;
}

int luma_mode(const Placement& p, int32_t width, int32_t height, bool one_to_one, bool sharpen, bool gpu_resampling) {
  if (one_to_one) return 1;
  if (p.w == width && p.h == height) return sharpen || gpu_resampling ? 1 : 0;
  if (sharpen) return 3;
  return gpu_resampling ? 2 : 0;
}

ComposedOverlay compose_overlays(const OverlayScene& scene, int32_t frame_width, int32_t frame_height) {
  ComposedOverlay out;
  auto usable = [](const OverlayImage& i) {
    return i.pixels && i.width >= 1 && i.height >= 1 && i.opacity > 0 &&
           i.pixels->size() >= static_cast<size_t>(i.width) * static_cast<size_t>(i.height) * 4;
  };
  // The covered rectangle, clipped to the frame (in 64 bits, so that no corner overflows).
  int64_t x0 = frame_width, y0 = frame_height, x1 = 0, y1 = 0;
  for (const OverlayImage& i : scene) {
    if (!usable(i)) continue;
    x0 = std::min<int64_t>(x0, std::max<int64_t>(i.x, 0));
    y0 = std::min<int64_t>(y0, std::max<int64_t>(i.y, 0));
    x1 = std::max<int64_t>(x1, std::min<int64_t>(int64_t{i.x} + i.width, frame_width));
    y1 = std::max<int64_t>(y1, std::min<int64_t>(int64_t{i.y} + i.height, frame_height));
  }
  if (x1 <= x0 || y1 <= y0) return out;
  out.x = static_cast<int32_t>(x0);
  out.y = static_cast<int32_t>(y0);
  out.width = static_cast<int32_t>(x1 - x0);
  out.height = static_cast<int32_t>(y1 - y0);
  out.pixels.assign(static_cast<size_t>(out.width) * static_cast<size_t>(out.height) * 4, 0);

  // The cover, band by band: between two consecutive surface edges the covered spans are merged,
  // and a band that spans what the band above it spans extends that band's rectangles.
  std::vector<ComposedOverlay::Rect> clipped;
  std::vector<int32_t> edges;
  for (const OverlayImage& i : scene) {
    if (!usable(i)) continue;
    const int64_t cx0 = std::max<int64_t>(i.x, x0), cy0 = std::max<int64_t>(i.y, y0);
    const int64_t cx1 = std::min<int64_t>(int64_t{i.x} + i.width, x1),
                  cy1 = std::min<int64_t>(int64_t{i.y} + i.height, y1);
    if (cx1 <= cx0 || cy1 <= cy0) continue;
    clipped.push_back({static_cast<int32_t>(cx0), static_cast<int32_t>(cy0), static_cast<int32_t>(cx1 - cx0),
                       static_cast<int32_t>(cy1 - cy0)});
    edges.push_back(static_cast<int32_t>(cy0));
    edges.push_back(static_cast<int32_t>(cy1));
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  std::vector<std::pair<int32_t, int32_t>> spans, above;
  size_t above_first = 0;  // where the band above's rectangles start in the cover
  for (size_t e = 0; e + 1 < edges.size(); ++e) {
    const int32_t top = edges[e], bottom = edges[e + 1];
    spans.clear();
    for (const auto& r : clipped)
      if (r.y <= top && r.y + r.height >= bottom) spans.emplace_back(r.x, r.x + r.width);
    std::sort(spans.begin(), spans.end());
    size_t merged = 0;
    for (const auto& s : spans) {
      if (merged > 0 && s.first <= spans[merged - 1].second)
        spans[merged - 1].second = std::max(spans[merged - 1].second, s.second);
      else
        spans[merged++] = s;
    }
    spans.resize(merged);
    const bool continues = !spans.empty() && spans == above && out.cover.size() > above_first &&
                           out.cover.back().y + out.cover.back().height == top;
    if (continues) {
      for (size_t k = above_first; k < out.cover.size(); ++k) out.cover[k].height += bottom - top;
    } else {
      above_first = out.cover.size();
      for (const auto& s : spans) out.cover.push_back({s.first, top, s.second - s.first, bottom - top});
    }
    above.swap(spans);
  }
  for (const OverlayImage& i : scene) {
    if (!usable(i)) continue;
    const int64_t cx0 = std::max<int64_t>(i.x, x0), cy0 = std::max<int64_t>(i.y, y0);
    const int64_t cx1 = std::min<int64_t>(int64_t{i.x} + i.width, x1),
                  cy1 = std::min<int64_t>(int64_t{i.y} + i.height, y1);
    const float o = std::min(i.opacity, 1.0f);
    for (int64_t y = cy0; y < cy1; ++y) {
      const uint8_t* src =
          i.pixels->data() +
          (static_cast<size_t>(y - i.y) * static_cast<size_t>(i.width) + static_cast<size_t>(cx0 - i.x)) * 4;
      uint8_t* dst = out.pixels.data() +
                     (static_cast<size_t>(y - y0) * static_cast<size_t>(out.width) + static_cast<size_t>(cx0 - x0)) * 4;
      for (int64_t x = cx0; x < cx1; ++x, src += 4, dst += 4) {
        const float a = static_cast<float>(src[3]) * o;
        const float keep = 1.0f - a / 255.0f;
        for (int k = 0; k < 4; ++k)
          dst[k] = static_cast<uint8_t>(
              std::min(255.0f, static_cast<float>(src[k]) * o + static_cast<float>(dst[k]) * keep + 0.5f));
      }
    }
  }
  return out;
}

std::vector<ComposedOverlay::Rect> rects_outside(const std::vector<ComposedOverlay::Rect>& rects,
                                                 const ComposedOverlay::Rect& hole) {
  std::vector<ComposedOverlay::Rect> out;
  const int64_t hx0 = hole.x, hy0 = hole.y, hx1 = hx0 + std::max(hole.width, 0), hy1 = hy0 + std::max(hole.height, 0);
  for (const auto& r : rects) {
    const int64_t x0 = r.x, y0 = r.y, x1 = x0 + r.width, y1 = y0 + r.height;
    if (x1 <= hx0 || x0 >= hx1 || y1 <= hy0 || y0 >= hy1 || hx1 <= hx0 || hy1 <= hy0) {
      out.push_back(r);
      continue;
    }
    // Above and below the hole across the full width, then left and right of it in between.
    const int64_t my0 = std::max(y0, hy0), my1 = std::min(y1, hy1);
    auto add = [&out](int64_t ax0, int64_t ay0, int64_t ax1, int64_t ay1) {
      if (ax1 > ax0 && ay1 > ay0)
        out.push_back({static_cast<int32_t>(ax0), static_cast<int32_t>(ay0), static_cast<int32_t>(ax1 - ax0),
                       static_cast<int32_t>(ay1 - ay0)});
    };
    add(x0, y0, x1, my0);
    add(x0, my1, x1, y1);
    add(x0, my0, std::min(x1, hx0), my1);
    add(std::max(x0, hx1), my0, x1, my1);
  }
  return out;
}

bool drawable_picture(const RenderPicture& picture, int32_t max_texture_size) {
  if (picture.layout != RenderPicture::Layout::I420 || picture.bit_depth != 8) return false;
  if (picture.chroma_shift_x != 1 || picture.chroma_shift_y != 1) return false;
  if (picture.width < 2 || picture.height < 2) return false;
  if (picture.width > max_texture_size || picture.height > max_texture_size) return false;
  const int32_t chroma_width = (picture.width + 1) / 2;
  for (size_t i = 0; i < 3; ++i) {
    if (!picture.planes[i]) return false;
    if (picture.strides[i] < (i == 0 ? picture.width : chroma_width)) return false;
  }
  return true;
}

bool RenderQueue::submit(RenderPicture picture) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  // Timestamps wrap: a picture is newer when the difference, taken as signed 32 bits, is positive.
  if (pending_ && static_cast<int32_t>(picture.rtp_timestamp - pending_->rtp_timestamp) <= 0) return false;
  pending_ = std::move(picture);
  pending_submission_ = ++submissions_;
  dirty_ = true;
  wake_.notify_all();
  return true;
}

uint64_t RenderQueue::set_target(const RenderTarget& target) {
  std::lock_guard lock(mutex_);
  if (!(target == target_)) {
    ++epoch_;
    target_ = target;
    dirty_ = true;
    wake_.notify_all();
  }
  return epoch_;
}

void RenderQueue::invalidate() {
  std::lock_guard lock(mutex_);
  dirty_ = true;
  wake_.notify_all();
}

void RenderQueue::set_overlays(OverlayScene scene) {
  std::lock_guard lock(mutex_);
  if (scene == overlays_) return;
  overlays_ = std::move(scene);
  overlay_changed_ = true;
  dirty_ = true;
  wake_.notify_all();
}

uint64_t RenderQueue::clear_frame() {
  std::lock_guard lock(mutex_);
  pending_.reset();
  ++epoch_;
  return submissions_;
}

std::optional<RenderQueue::Work> RenderQueue::wait_work() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [this] {
    return stopping_ || (dirty_ && (pending_ || overlay_changed_) && target_.width >= 1 && target_.height >= 1);
  });
  if (stopping_) return std::nullopt;
  dirty_ = false;
  overlay_changed_ = false;
  Work work;
  if (pending_) {
    work.picture = *pending_;
    work.has_picture = true;
    work.submission = pending_submission_;
  }
  work.epoch = epoch_;
  work.target = target_;
  work.overlays = overlays_;
  return work;
}

bool RenderQueue::report(const Work& work, const Placement& placement) {
  std::lock_guard lock(mutex_);
  // A picture drawn for an older layout is not reported: the viewer never mixes the two.
  if (stopping_ || !work.has_picture || work.epoch != epoch_ || !pending_) return false;
  presented_ = PresentedFrame{work.submission,       work.epoch,        work.picture.width,   work.picture.height,
                              work.picture.frame_id, work.picture.info, placement.video_rect, placement.source_window};
  if (presented_posted_) return false;
  presented_posted_ = true;
  return true;
}

void RenderQueue::post_failed() {
  std::lock_guard lock(mutex_);
  presented_posted_ = false;
}

std::pair<PresentedFrame, bool> RenderQueue::take_presented() {
  std::lock_guard lock(mutex_);
  const bool fresh = presented_posted_;
  presented_posted_ = false;
  return {presented_, fresh};
}

void RenderQueue::request_stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
}

bool RenderQueue::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

std::optional<std::string> PresentStats::on_present(uint64_t submission, int32_t width, int32_t height,
                                                    int64_t now_ns) {
  if (have_last_ && submission <= last_submission_) return std::nullopt;
  if (have_last_ && width == width_ && height == height_) {
    intervals_.push_back(static_cast<double>(now_ns - last_ns_) / 1e6);
    dropped_ += submission - last_submission_ - 1;
  } else {
    intervals_.clear();
    window_start_ns_ = now_ns;
    dropped_ = 0;
  }
  have_last_ = true;
  width_ = width;
  height_ = height;
  last_ns_ = now_ns;
  last_submission_ = submission;
  if (intervals_.size() < 60) return std::nullopt;
  std::sort(intervals_.begin(), intervals_.end());
  const double seconds = static_cast<double>(now_ns - window_start_ns_) / 1e9;
  char line[320];
  std::snprintf(line, sizeof line,
                "rtc_viewer_present_stats size=%dx%d fps=%.2f presented=%zu dropped_before_present=%llu "
                "p50_frame_interval_ms=%.2f p95_frame_interval_ms=%.2f p99_frame_interval_ms=%.2f\n",
                width, height, seconds > 0 ? 60.0 / seconds : 0.0, intervals_.size(),
                static_cast<unsigned long long>(dropped_), intervals_[29], intervals_[56], intervals_[59]);
  intervals_.clear();
  dropped_ = 0;
  window_start_ns_ = now_ns;
  return std::string(line);
}

}  // namespace m1::viewer
