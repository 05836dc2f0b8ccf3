// Captures of the presented frame, covers made from them, and screenshots rendered again
// offscreen with the subtitles that were on screen.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "zandrel/player_core/presentation/capture.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace zandrel::player_core {

namespace {
namespace presentation_capture {

constexpr double kMaxSide = static_cast<double>(std::numeric_limits<uint32_t>::max());

// A fitted side: rounded, at least 1 and at most the largest 32-bit size (NaN gives 1).
uint64_t fit_side(double v) {
  const double r = std::round(v);
  if (!(r >= 1.0)) return 1;
  if (r >= kMaxSide) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint64_t>(r);
}

struct Aspect {
  double ratio = 1.0;
  bool odd_turn = false;   // the picture stands on its side on screen
  bool keep_size = false;  // mode 0 with a square or unknown sample aspect
  bool fill = false;       // mode 4: the output as it is
};

bool quarter_turn_is_odd(const media::DecodedVideoFrame& frame, uint8_t user_quarter_turns) {
  const int64_t turns = static_cast<int64_t>(frame.rotation) / 90 + user_quarter_turns;
  return turns % 2 != 0;
}

Aspect screenshot_aspect(const CapturedFrame& c, const RenderSettings& s) {
  Aspect a;
  a.odd_turn = quarter_turn_is_odd(c.frame, s.rotation_quarter_turns);
  // The live picture's ratios are floats: the same values here keep the sizes and the subtitle
  // canvas equal to the screen's (1070 x 2.35 rounds the other way in double precision).
  switch (s.aspect_mode) {
    case AspectMode::Wide16x9:
      a.ratio = 1.7777778f;
      return a;
    case AspectMode::Standard4x3:
      a.ratio = 1.3333334f;
      return a;
    case AspectMode::Cinema235:
      a.ratio = 2.35f;
      return a;
    case AspectMode::Fill:
      a.fill = true;
      a.ratio = static_cast<double>(std::max<uint32_t>(c.output_width, 1)) / std::max<uint32_t>(c.output_height, 1);
      return a;
    case AspectMode::Picture:
    default:
      break;
  }
  const AVFrame* p = c.frame.frame.get();
  const int64_t w = p ? p->width : 0;
  const int64_t h = p ? p->height : 0;
  const auto factor = [](int64_t v) { return v <= 0 ? 1.0 : static_cast<double>(v); };
  double sar = 1.0;
  const AVRational r = p ? p->sample_aspect_ratio : AVRational{0, 1};
  if (r.num < 1 || r.den < 1) {
    a.keep_size = true;
  } else {
    sar = static_cast<double>(r.num) / r.den;
    if (std::abs(sar - 1.0) <= 0x1p-52) a.keep_size = true;
  }
  a.ratio = factor(w) * sar / factor(h);
  if (a.odd_turn) a.ratio = 1.0 / a.ratio;
  return a;
}

// The aspect-fitted rectangle inside (ow, oh); mode 4 keeps (ow, oh).
ScreenshotSize fitted_rect(uint32_t ow, uint32_t oh, const Aspect& a) {
  if (a.fill) return {ow, oh};
  const double w = ow;
  const double h = oh;
  if (w > h * a.ratio) return {fit_side(h * a.ratio), oh};
  return {ow, fit_side(w / a.ratio)};
}

bool shows_bitmaps(const SharedSubtitleSource& source) {
  if (!source) return false;
  if (std::holds_alternative<BitmapCues>(*source)) return true;
  const auto* streaming = std::get_if<StreamingTrack>(source.get());
  return streaming && streaming->track && streaming->track->is_bitmap();
}

bool is_streaming(const SharedSubtitleSource& source) {
  return source && std::holds_alternative<StreamingTrack>(*source);
}

int32_t canvas_side(uint64_t v) {
  return static_cast<int32_t>(std::min<uint64_t>(v, std::numeric_limits<int32_t>::max()));
}

// The overlay for one slot: the one that was on screen when nothing that shapes it changed,
// else rendered afresh from a state of its own.
subtitles::SharedOverlay screenshot_overlay(const SubtitleSlotSetting& wanted, const SubtitleSlotSetting& shown,
                                            const subtitles::SharedOverlay& shown_overlay, bool canvas_changed,
                                            int64_t pts_ms, ScreenshotSize canvas) {
  // The style switch is compared too: an overlay drawn in the other style is not what the
  // settings ask for.
  const bool same_params = wanted.params == shown.params;
  const bool reusable =
      same_params && !canvas_changed &&
      ((!wanted.source && !shown.source) || (wanted.source == shown.source && !is_streaming(wanted.source)));
  if (reusable) return shown_overlay;
  SubtitleRenderState fresh;
  return render_subtitle_slot(fresh, wanted.source, pts_ms, canvas_side(canvas.width), canvas_side(canvas.height),
                              wanted.params.slot_params());
}

}  // namespace presentation_capture
}  // namespace

std::optional<CapturedFrame> capture_presented_frame(const PresentedFrame& shown,
                                                     SubtitleRenderSnapshot subtitle_settings,
                                                     std::optional<std::string> shader_cache_dir) {
  if (!shown.frame) return std::nullopt;
  auto copy = media::clone_video_frame(*shown.frame);
  if (!copy) return std::nullopt;
  CapturedFrame c;
  if (shader_cache_dir) c.shader_cache_dir = std::make_shared<const std::string>(std::move(*shader_cache_dir));
  c.primary_overlay = shown.primary_overlay;
  c.secondary_overlay = shown.secondary_overlay;
  c.output_width = shown.output_width;
  c.output_height = shown.output_height;
  c.video_rect_width = shown.video_rect_width;
  c.video_rect_height = shown.video_rect_height;
  c.subtitle_settings = std::move(subtitle_settings);
  c.primary_subtitle = shown.primary_subtitle;
  c.secondary_subtitle = shown.secondary_subtitle;
  c.frame = std::move(*copy);
  return c;
}

std::optional<CoverSize> cover_output_size(int64_t picture_width, int64_t picture_height, int32_t rotation,
                                           uint32_t max_width) {
  int64_t w = std::max<int64_t>(picture_width, 0);
  int64_t h = std::max<int64_t>(picture_height, 0);
  if (rotation == 90 || rotation == 270) std::swap(w, h);
  const int64_t out_w = std::min<int64_t>({w, max_width, kPreviewMaxWidth});
  if (h == 0 || out_w == 0) return std::nullopt;
  // 64-bit: a 32-bit height times a width of at most 1024 cannot overflow, and the quotient
  // is never above the height since the picture is never enlarged.
  const int64_t out_h = std::max<int64_t>(h * out_w / w, 1);
  if (out_h > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return CoverSize{static_cast<uint32_t>(out_w), static_cast<uint32_t>(out_h)};
}

media::Result<EncodedImage, std::string> capture_cover_from_frame(
    const CapturedFrame& capture, uint32_t max_width, const CancelToken& cancel,
    const std::shared_ptr<OffscreenRendererFactory>& renderers) {
  const AVFrame* p = capture.frame.frame.get();
  const auto size = cover_output_size(p ? p->width : 0, p ? p->height : -1, capture.frame.rotation, max_width);
  if (!size) return std::string(kInvalidCoverDimensions);
  // A picture far taller than wide would still ask for too many rows: refused before anything
  // is allocated.
  if (!offscreen_size_allowed(size->width, size->height)) return render_error_text(RenderError::invalid_dimensions());

  auto lock = lock_preview_renderer(cancel);
  if (!lock) return lock.error();
  const auto factory = renderers ? renderers : default_offscreen_renderers();
  const std::optional<std::string> cache_dir =
      capture.shader_cache_dir ? std::optional<std::string>(*capture.shader_cache_dir) : std::nullopt;
  auto renderer = factory->create_for_frame(cache_dir, capture.frame);
  if (!renderer) return render_error_text(renderer.error());
  auto picture = renderer.value()->render_frame_to_rgba(capture.frame, size->width, size->height);
  // The renderer goes before the lock.
  renderer.value().reset();
  lock.value().release();
  if (!picture) return render_error_text(picture.error());
  return encode_preview_png(picture.value());
}

ScreenshotSize screenshot_size(const CapturedFrame& c, const RenderSettings& s) {
  namespace pc = presentation_capture;
  const uint32_t ow = c.output_width;
  const uint32_t oh = c.output_height;
  if (ow != 0 && oh != 0 && s.compare_split_enabled) return {ow, oh};

  const AVFrame* p = c.frame.frame.get();
  ScreenshotSize size{p ? static_cast<uint64_t>(std::max(p->width, 0)) : 0,
                      p ? static_cast<uint64_t>(std::max(p->height, 0)) : 0};
  const pc::Aspect a = pc::screenshot_aspect(c, s);
  if (a.odd_turn) std::swap(size.width, size.height);
  if (!a.keep_size) {
    const double w = static_cast<double>(size.width);
    const double h = static_cast<double>(size.height);
    if (w > h * a.ratio)
      size.width = pc::fit_side(h * a.ratio);
    else
      size.height = pc::fit_side(w / a.ratio);
  }

  if (s.enhancement_flags[0] != 0) {
    const ScreenshotSize rect = pc::fitted_rect(ow, oh, a);
    if (size.width < rect.width && size.height < rect.height) size = rect;
  }
  return size;
}

media::Result<EncodedImage, std::string> render_screenshot(CapturedFrame capture, RenderSettings settings,
                                                           bool include_subtitles,
                                                           const std::shared_ptr<OffscreenRendererFactory>& renderers) {
  namespace pc = presentation_capture;
  // Colour management System: the display's ICC profile is never applied to a screenshot.
  settings.picture_flags[0] = 0;
  const ScreenshotSize size = screenshot_size(capture, settings);
  // The size comes from the medium and the window: refused before anything is allocated.
  if (!offscreen_size_allowed(static_cast<int64_t>(size.width), static_cast<int64_t>(size.height)))
    return render_error_text(RenderError::invalid_dimensions());

  const auto factory = renderers ? renderers : default_offscreen_renderers();
  const std::optional<std::string> cache_dir =
      capture.shader_cache_dir ? std::optional<std::string>(*capture.shader_cache_dir) : std::nullopt;
  auto created = factory->create_for_frame(cache_dir, capture.frame);
  if (!created) return render_error_text(created.error());
  std::unique_ptr<OffscreenRenderer> renderer = std::move(created.value());
  renderer->apply_video_params(settings);

  if (include_subtitles) {
    const pc::Aspect a = pc::screenshot_aspect(capture, settings);
    const ScreenshotSize canvas = pc::fitted_rect(capture.output_width, capture.output_height, a);
    const bool canvas_changed = canvas.width != capture.video_rect_width || canvas.height != capture.video_rect_height;
    struct Slot {
      const SubtitleSlotSetting& wanted;
      const SubtitleSlotSetting& shown;
      const subtitles::SharedOverlay& overlay;
      bool secondary;
    };
    const Slot slots[] = {
        {capture.subtitle_settings.primary, capture.primary_subtitle, capture.primary_overlay, false},
        {capture.subtitle_settings.secondary, capture.secondary_subtitle, capture.secondary_overlay, true},
    };
    for (const Slot& slot : slots) {
      const auto overlay =
          pc::screenshot_overlay(slot.wanted, slot.shown, slot.overlay, canvas_changed, capture.frame.pts_ms, canvas);
      const bool bitmaps = pc::shows_bitmaps(slot.wanted.source);
      const float max_scale = bitmaps ? static_cast<float>(slot.wanted.params.scale) : 1.0f;
      const float anchor = bitmaps ? static_cast<float>(slot.wanted.params.vertical_position) : -1.0f;
      const auto uploaded = subtitles::upload_subtitle_overlay_offscreen(
          *renderer, slot.secondary, overlay, slot.wanted.params.hdr_reference_white_nits, max_scale, anchor);
      if (!uploaded.ok) return uploaded.error;
    }
  }

  auto picture = renderer->render_frame_to_rgba(capture.frame, static_cast<int64_t>(size.width),
                                                static_cast<int64_t>(size.height));
  renderer.reset();
  if (!picture) return render_error_text(picture.error());
  return encode_preview_png(picture.value());
}

}  // namespace zandrel::player_core
