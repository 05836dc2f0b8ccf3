#pragma once
// What the presenter last showed, taken out of the live picture: an own copy of the presented
// frame with the subtitle state that was on screen, covers made from such a copy, and
// screenshots that render the picture again offscreen, with the subtitles when asked. Nothing
// here touches the live renderer; covers and screenshots run on the callers' threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zandrel/media_ffmpeg/result.h"
#include "zandrel/media_ffmpeg/video_decoder.h"
#include "zandrel/player_core/presentation/presentation.h"
#include "zandrel/player_core/preview/preview.h"
#include "zandrel/player_core/rendering/offscreen_renderer.h"
#include "zandrel/player_core/rendering/render_settings.h"
#include "zandrel/shared/cancel_token.h"

namespace zandrel::player_core {

inline constexpr const char* kInvalidCoverDimensions = "invalid cover dimensions";

// Owned by the caller and independent of later ticks, seeks and flushes: the frame is a new
// reference to the presented picture, the rest are extra references.
struct CapturedFrame {
  std::shared_ptr<const std::string> shader_cache_dir;
  subtitles::SharedOverlay primary_overlay;
  subtitles::SharedOverlay secondary_overlay;
  uint32_t output_width = 0;
  uint32_t output_height = 0;
  uint32_t video_rect_width = 0;
  uint32_t video_rect_height = 0;
  // The session's subtitle render settings at capture time.
  SubtitleRenderSnapshot subtitle_settings;
  // What was presented in each slot.
  SubtitleSlotSetting primary_subtitle;
  SubtitleSlotSetting secondary_subtitle;
  media::DecodedVideoFrame frame;
};

// None when the frame cannot be referenced again. The caller checks the frame's generation
// before and after, and drops the copy when it moved.
std::optional<CapturedFrame> capture_presented_frame(const PresentedFrame& shown,
                                                     SubtitleRenderSnapshot subtitle_settings,
                                                     std::optional<std::string> shader_cache_dir);

// An upright cover of the copied picture without subtitles, at most min(max_width, 1024) wide
// and never enlarged, rendered under the process-wide preview render lock.
media::Result<EncodedImage, std::string> capture_cover_from_frame(
    const CapturedFrame& capture, uint32_t max_width, const CancelToken& cancel,
    const std::shared_ptr<OffscreenRendererFactory>& renderers = default_offscreen_renderers());

struct CoverSize {
  uint32_t width = 0;
  uint32_t height = 0;
};
// None when the picture or the width leave nothing to show.
std::optional<CoverSize> cover_output_size(int64_t picture_width, int64_t picture_height, int32_t rotation,
                                           uint32_t max_width);

// The picture on screen rendered again at the size the picture and the settings give, with the
// subtitles that were on screen when `include_subtitles` is set.
media::Result<EncodedImage, std::string> render_screenshot(
    CapturedFrame capture, RenderSettings settings, bool include_subtitles,
    const std::shared_ptr<OffscreenRendererFactory>& renderers = default_offscreen_renderers());

struct ScreenshotSize {
  uint64_t width = 0;
  uint64_t height = 0;
  bool operator==(const ScreenshotSize&) const = default;
};
// The screenshot's size from the capture's output size, its picture and the settings' rotation,
// aspect mode, comparison split and enhancement switch.
ScreenshotSize screenshot_size(const CapturedFrame& capture, const RenderSettings& settings);

}  // namespace zandrel::player_core
