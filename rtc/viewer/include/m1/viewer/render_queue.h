#pragma once

// What passes between the decoder, the viewer's UI thread and the render thread: the newest
// decoded picture, the target the window asks for, and the report of what was presented. No GPU
// here, so every rule about frames, epochs and reports is tested without a device.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "m1/viewer/overlay_image.h"

namespace m1::viewer {

// Codec kind and decode path of a picture: 0 H.264, 1 HEVC, 2 HEVC Main 10; on the GPU or not.
struct DecodeKind {
  int32_t codec = 0;
  bool hardware = false;
  bool operator==(const DecodeKind&) const = default;
};

// One decoded picture in system memory. Planes stay valid while `keep` lives.
struct RenderPicture {
  enum class Layout { I420, NV12, P010 };
  int32_t width = 0;
  int32_t height = 0;
  Layout layout = Layout::I420;
  int bit_depth = 8;
  int chroma_shift_x = 1;  // 4:2:0 has 1 and 1
  int chroma_shift_y = 1;
  bool full_range = false;
  std::array<const uint8_t*, 3> planes{};
  std::array<int32_t, 3> strides{};
  uint32_t rtp_timestamp = 0;
  uint16_t frame_id = 0;
  DecodeKind info;
  std::shared_ptr<const void> keep;
};

// A rectangle as fractions: x, y, width, height.
using FracRect = std::array<float, 4>;

struct RenderTarget {
  int32_t width = 0;
  int32_t height = 0;
  bool one_to_one = false;
  bool sharpen = false;
  bool operator==(const RenderTarget&) const = default;
};

struct PresentedFrame {
  uint64_t submission = 0;
  uint64_t epoch = 0;
  int32_t width = 0;
  int32_t height = 0;
  uint16_t frame_id = 0;
  DecodeKind info;
  FracRect video_rect{0, 0, 1, 1};
  FracRect source_window{0, 0, 1, 1};
};

// Where a W×H picture lands in a TW×TH target, in whole pixels and as fractions.
struct Placement {
  int32_t x = 0, y = 0, w = 0, h = 0;  // destination pixels
  FracRect video_rect{0, 0, 1, 1};
  FracRect source_window{0, 0, 1, 1};
};
Placement place_picture(int32_t width, int32_t height, int32_t target_width, int32_t target_height, bool one_to_one);

// Luma filter: 0 bilinear, 1 exact pixels, 2 4×4 filter, 3 4×4 filter with sharpening.
int luma_mode(const Placement& p, int32_t width, int32_t height, bool one_to_one, bool sharpen, bool gpu_resampling);

// The overlay's scene as one picture over the rectangle its surfaces cover within a W×H frame:
// each surface laid over the ones before it ("over", premultiplied), times its opacity.
struct ComposedOverlay {
  int32_t x = 0, y = 0, width = 0, height = 0;
  std::vector<uint8_t> pixels;  // B, G, R, A premultiplied, rows of width × 4 bytes
  // Rectangles in frame pixels that do not overlap and together cover every surface; the picture is
  // clear everywhere else, so drawing these alone draws it all.
  struct Rect {
    int32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
  };
  std::vector<Rect> cover;
  bool empty() const { return width < 1 || height < 1; }
};
ComposedOverlay compose_overlays(const OverlayScene& scene, int32_t frame_width, int32_t frame_height);
// What of `rects` lies outside `hole`, as rectangles that do not overlap (when `rects` do not).
std::vector<ComposedOverlay::Rect> rects_outside(const std::vector<ComposedOverlay::Rect>& rects,
                                                 const ComposedOverlay::Rect& hole);

// Only pictures the renderer can draw: 8-bit 4:2:0 in three planes, within the texture limit.
bool drawable_picture(const RenderPicture& picture, int32_t max_texture_size);

class RenderQueue {
 public:
  struct Work {
    RenderPicture picture;  // empty (width 0) when only the overlay is drawn
    bool has_picture = false;
    uint64_t submission = 0;
    uint64_t epoch = 0;
    RenderTarget target;
    OverlayScene overlays;
  };

  // False when the picture was dropped (stopping, or not newer than the pending one).
  bool submit(RenderPicture picture);
  // Returns the current epoch; a change starts a new one and redraws.
  uint64_t set_target(const RenderTarget& target);
  // Redraws the pending picture without a new epoch (the window was exposed).
  void invalidate();
  // The overlay's newest scene, drawn over the picture. A changed scene redraws the last picture,
  // or the background alone before the first one.
  void set_overlays(OverlayScene scene);
  // Forgets the pending picture, starts a new epoch; returns the last submission number.
  uint64_t clear_frame();
  // Render thread: blocks until there is something to draw, or nothing once stopping.
  std::optional<Work> wait_work();
  // Render thread, after presenting `work`: stores the report when it still counts. True when
  // the caller must post the "presented" message (it then calls `post_failed` if that fails).
  bool report(const Work& work, const Placement& placement);
  void post_failed();
  // The latest report, and whether it is new since the last call.
  std::pair<PresentedFrame, bool> take_presented();
  void request_stop();
  bool stopping() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<RenderPicture> pending_;
  uint64_t pending_submission_ = 0;
  uint64_t submissions_ = 0;
  uint64_t epoch_ = 0;
  RenderTarget target_;
  PresentedFrame presented_;
  bool presented_posted_ = false;
  bool dirty_ = false;
  bool stopping_ = false;
  OverlayScene overlays_;
  bool overlay_changed_ = false;  // draw even without a picture
};

// Frame-interval statistics of presented frames (with M1_STATS_LOG): one line per 60 intervals
// of one size.
class PresentStats {
 public:
  // The statistics line when this present completes a window of 60 intervals.
  std::optional<std::string> on_present(uint64_t submission, int32_t width, int32_t height, int64_t now_ns);

 private:
  std::vector<double> intervals_;
  int64_t window_start_ns_ = 0;
  int64_t last_ns_ = 0;
  uint64_t last_submission_ = 0;
  uint64_t dropped_ = 0;
  int32_t width_ = 0, height_ = 0;
  bool have_last_ = false;
};

}  // namespace m1::viewer
