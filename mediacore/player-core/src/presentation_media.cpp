// The presenter's media side: the look-ahead buffer and the renderer queue filled from it, the
// two subtitle slots fitted to the picture, and the publication of what is on screen.
#include <algorithm>
#include <cmath>
#include <limits>

#include "zandrel/player_core/presentation/presentation.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace zandrel::player_core {

namespace {
namespace presentation_media {

constexpr int64_t kLookaheadBudgetBytes = 134217728;  // 128 MiB of 3-byte pixels

bool is_bitmap_source(const SharedSubtitleSource& source) {
  if (!source) return false;
  if (std::holds_alternative<BitmapCues>(*source)) return true;
  const auto* streaming = std::get_if<StreamingTrack>(source.get());
  return streaming && streaming->track && streaming->track->is_bitmap();
}

uint32_t fitted_side(double v) {
  const double r = std::round(v);
  if (!(r >= 1.0)) return 1;  // also NaN
  if (r >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(r);
}

}  // namespace presentation_media
}  // namespace

using namespace presentation_media;

size_t lookahead_capacity_for(int64_t width, int64_t height) {
  const __int128 pixels3 = static_cast<__int128>(3) * std::max<int64_t>(width, 0) * height;
  if (pixels3 > kLookaheadBudgetBytes) return 4;
  const int64_t quotient = kLookaheadBudgetBytes / static_cast<int64_t>(std::max<__int128>(pixels3, 1));
  return static_cast<size_t>(std::clamp<int64_t>(quotient, 4, 32));
}

std::optional<RenderError> Presenter::push_frame_to_renderer(const SharedVideoFrame& frame) {
  auto pushed = s_.renderer->queue_push_frame(frame);
  if (!pushed.ok()) return pushed.error();
  queued_.push_back({pushed.value(), frame});
  return std::nullopt;
}

void Presenter::refill_renderer_queue(int64_t from_pts) {
  if (queued_.size() >= queue_depth()) return;
  auto it = std::find_if(lookahead_.begin(), lookahead_.end(),
                         [&](const SharedVideoFrame& f) { return f->pts_ms >= from_pts; });
  for (; it != lookahead_.end() && queued_.size() < queue_depth(); ++it) {
    if (push_frame_to_renderer(*it)) return;  // ends the refill; the next tick tries again
    last_queued_pts_ = (*it)->pts_ms;
  }
}

void Presenter::remember_queued_frame(const SharedVideoFrame& frame) {
  const AVFrame* picture = frame->frame.get();
  lookahead_capacity_ = picture ? lookahead_capacity_for(picture->width, picture->height) : 32;
  while (!lookahead_.empty() && lookahead_.size() >= lookahead_capacity_) lookahead_.pop_front();
  lookahead_.push_back(frame);
}

SharedVideoFrame Presenter::find_step_target(int64_t pts, uint8_t direction) const {
  if (direction == kStepForward) {
    for (const auto& f : lookahead_)
      if (f->pts_ms > pts) return f;
    return nullptr;
  }
  for (auto it = lookahead_.rbegin(); it != lookahead_.rend(); ++it)
    if ((*it)->pts_ms < pts) return *it;
  return nullptr;
}

bool Presenter::update_subtitle_overlays(int64_t position_ms) {
  const AspectMode mode = applied_settings_ ? applied_settings_->aspect_mode : AspectMode::Picture;
  const uint8_t user_rotation = applied_settings_ ? applied_settings_->rotation_quarter_turns : 0;

  SharedVideoFrame current;
  if (auto shown = s_.presented_slot->load()) current = shown->frame;
  if (!current && !queued_.empty()) current = queued_.front().frame;

  std::optional<double> aspect;
  switch (mode) {
    case AspectMode::Picture:
      if (current && current->frame) {
        const AVFrame* p = current->frame.get();
        const AVRational sar = p->sample_aspect_ratio;
        const double ratio = sar.num > 0 && sar.den > 0 ? static_cast<double>(sar.num) / sar.den : 1.0;
        double a = std::max(p->width, 1) * ratio / std::max(p->height, 1);
        if ((current->rotation / 90 + user_rotation) % 2 == 1) a = 1.0 / a;
        aspect = a;
      }
      break;
    case AspectMode::Wide16x9:
      aspect = 1.7777778;
      break;
    case AspectMode::Standard4x3:
      aspect = 1.3333334;
      break;
    case AspectMode::Cinema235:
      aspect = 2.35;
      break;
    case AspectMode::Fill:
      break;
  }
  uint32_t width = output_width_;
  uint32_t height = output_height_;
  if (current && aspect) {
    const double w = width;
    const double h = height;
    if (w > h * *aspect)
      width = fitted_side(h * *aspect);
    else
      height = fitted_side(w / *aspect);
  }
  video_rect_width_ = width;
  video_rect_height_ = height;

  if (const uint64_t version = s_.subtitle_settings->version(); version != subtitle_settings_version_) {
    auto snapshot = s_.subtitle_settings->snapshot();
    subtitle_settings_version_ = snapshot.version;
    primary_.current = std::move(snapshot.primary);
    secondary_.current = std::move(snapshot.secondary);
  }
  return present_subtitle_slots(position_ms, width, height);
}

bool Presenter::present_subtitle_slots(int64_t position_ms, uint32_t width, uint32_t height) {
  const auto side = [](uint32_t v) {
    return static_cast<int32_t>(std::min<uint32_t>(v, std::numeric_limits<int32_t>::max()));
  };
  bool changed = false;
  for (SubtitleSlot* slot : {&primary_, &secondary_}) {
    const bool secondary = slot == &secondary_;
    const SubtitleSlotSetting& cur = slot->current;
    subtitles::SharedOverlay overlay;
    if (cur.source || slot->overlay)
      overlay = render_subtitle_slot(slot->state, cur.source, position_ms, side(width), side(height),
                                     cur.params.slot_params());
    const bool cur_bitmap = is_bitmap_source(cur.source);
    const bool last_bitmap = slot->presented && is_bitmap_source(slot->presented->source);
    const SubtitleParams last = slot->presented ? slot->presented->params : SubtitleParams{};
    const bool placement_moved =
        static_cast<float>(cur.params.scale) != static_cast<float>(last.scale) ||
        static_cast<float>(cur.params.vertical_position) != static_cast<float>(last.vertical_position);
    const bool must = overlay != slot->overlay || (last_bitmap && (!cur_bitmap || placement_moved)) ||
                      (cur_bitmap && !last_bitmap) ||
                      cur.params.hdr_reference_white_nits != last.hdr_reference_white_nits;
    if (!must) {
      slot->presented = cur;
      continue;
    }
    const float max_scale = cur_bitmap ? static_cast<float>(cur.params.scale) : 1.0f;
    const float anchor = cur_bitmap ? static_cast<float>(cur.params.vertical_position) : -1.0f;
    auto uploaded = subtitles::upload_subtitle_overlay_live(*s_.renderer, secondary, overlay,
                                                            cur.params.hdr_reference_white_nits, max_scale, anchor);
    if (!uploaded.ok) continue;  // tried again on the next tick
    slot->overlay = std::move(overlay);
    slot->presented = cur;
    changed = true;
  }
  return changed;
}

void Presenter::publish_presented_frame(uint64_t frame_id, const SharedVideoFrame& frame, uint32_t width,
                                        uint32_t height) {
  auto shown = std::make_shared<PresentedFrame>();
  shown->primary_subtitle = primary_.presented.value_or(SubtitleSlotSetting{});
  shown->secondary_subtitle = secondary_.presented.value_or(SubtitleSlotSetting{});
  shown->frame = frame;
  shown->frame_id = frame_id;
  shown->output_width = width;
  shown->output_height = height;
  shown->video_rect_width = video_rect_width_;
  shown->video_rect_height = video_rect_height_;
  shown->primary_overlay = primary_.overlay;
  shown->secondary_overlay = secondary_.overlay;
  s_.presented_slot->store(std::move(shown));
}

}  // namespace zandrel::player_core
