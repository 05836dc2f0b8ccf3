#pragma once
// The window's renderer as the presenter drives it: a queue of decoded pictures with ids, the
// frame mix rendered for a clock position, picture settings, swapchain size, the two subtitle
// overlay slots, and the reports the presenter forwards (lost device, shader faults, how the
// last picture was made renderable).

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zandrel/media_ffmpeg/result.h"
#include "zandrel/media_ffmpeg/video_decoder.h"
#include "zandrel/player_core/rendering/enhancement_report.h"
#include "zandrel/player_core/rendering/png_image.h"
#include "zandrel/player_core/rendering/render_settings.h"
#include "zandrel/player_core/worker_events.h"
#include "zandrel/subtitle_ass/subtitle_overlay.h"

namespace zandrel::player_core {

using SharedVideoFrame = std::shared_ptr<const media::DecodedVideoFrame>;

// The picture on screen as the renderer describes it; empty names when unknown.
struct PictureDescription {
  std::string primaries;
  std::string transfer;
  std::string matrix;
  std::string output_mode = "SDR sRGB";  // "HDR EDR", "SDR P3", "SDR ICC" or "SDR sRGB"
  float hdr_peak_nits = 0;
  float hdr_min_nits = 0;
  bool hdr_output = false;
  bool operator==(const PictureDescription&) const = default;
};

enum class RenderStatus : uint8_t { Presented = 0, PresentedAgain = 1, NothingNew = 2, Failed = 255 };

struct RenderResult {
  RenderStatus status = RenderStatus::Failed;
  uint64_t frame_id = 0;
  int64_t pts_ms = 0;
  PictureDescription description;
  bool presented() const { return status == RenderStatus::Presented || status == RenderStatus::PresentedAgain; }
};

inline constexpr size_t kShaderHookCount = 7;

struct PresentedColorInfo {
  std::array<uint64_t, kShaderHookCount> hook_signatures{};
  uint32_t disabled_hook_mask = 0;  // bit i: hook i disabled
  // Colour codes of the presented picture, each 0 when 5 or above.
  uint8_t primaries_code = 0;
  uint8_t transfer_code = 0;
  uint8_t matrix_code = 0;
  float max_luminance = 0;
  float min_luminance = 0;
  bool operator==(const PresentedColorInfo&) const = default;
};

struct ShaderCacheStats {
  uint32_t shader_objects = 0;
  uint64_t shader_reuses = 0;
};

// How the last picture was made renderable.
enum class FrameMapPath : uint8_t { SoftwareUpload = 0, ZeroCopy = 1, Copy = 2 };

// Used by one thread at a time (the presenter's).
class LiveRenderer : public subtitles::OverlaySlots {
 public:
  // 0 while the device is healthy; once a failing code was seen, that code from then on.
  virtual int32_t device_lost_code() = 0;
  // False while the window stays occluded or the device is lost; sets `redraw` when the window
  // has just become visible again.
  virtual bool poll_occlusion(bool& redraw) = 0;
  virtual void apply_video_params(const RenderSettings& settings) = 0;
  virtual void set_compare_split(bool enabled, float split) = 0;
  // "decoded frame has invalid dimensions" for a negative size.
  virtual media::Result<media::Ok, RenderError> resize_swapchain(int32_t width, int32_t height) = 0;
  // Drops every queued frame and forgets the queue's time base.
  virtual void queue_reset() = 0;
  // The frame's new id (the counter advances even when the push fails); the renderer holds the
  // frame until it is done with it, and lets go at once on failure.
  virtual media::Result<uint64_t, RenderError> queue_push_frame(SharedVideoFrame frame) = 0;
  // The frame mix for a position; NothingNew when it did not change and `force` is clear.
  virtual RenderResult render_frame(int64_t position_ms, std::chrono::nanoseconds vsync_period, bool force) = 0;
  virtual PresentedColorInfo presented_color_info() = 0;
  // The unreported failures of at most 16 user shaders.
  virtual std::vector<CustomShaderFailure> custom_shader_failures() = 0;
  virtual void mark_shader_failure_reported(uint64_t shader_id) = 0;
  // Takes and clears the flag raised when a hardware picture could not be mapped for rendering.
  virtual bool take_map_failure_flag() = 0;
  virtual FrameMapPath frame_map_path() = 0;
  virtual ShaderCacheStats shader_cache_stats() = 0;
  // What the enhancement passes did for the last rendered picture; none from a renderer
  // without them.
  virtual std::optional<EnhancementReport> enhancement_activity() { return std::nullopt; }
};

}  // namespace zandrel::player_core
