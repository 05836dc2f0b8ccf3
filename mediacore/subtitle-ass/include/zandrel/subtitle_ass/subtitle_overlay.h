#pragma once
// The one picture type of every subtitle (RGBA rectangles on a canvas), its upload into a
// renderer's two overlay slots, and the rule by which the renderer places a bitmap group.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zandrel::subtitles {

// Straight alpha, rows top to bottom, no padding (stride = width x 4).
struct OverlayRect {
  std::vector<uint8_t> rgba;
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const OverlayRect&) const = default;
};

// Immutable once built; an unchanged picture is handed out as the same object, so holders
// detect change by identity. No picture is an absent pointer, not an empty overlay.
struct SubtitleOverlay {
  std::vector<OverlayRect> rects;  // later ones drawn over earlier ones
  int32_t canvas_width = 0;
  int32_t canvas_height = 0;
};
using SharedOverlay = std::shared_ptr<const SubtitleOverlay>;

// What the renderer receives per rectangle; the pixels are borrowed for the call.
struct OverlayRectRecord {
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
  const uint8_t* rgba;
};
static_assert(sizeof(OverlayRectRecord) == 24);

// A renderer's set-overlay function (the live window renderer or the offscreen one):
// replaces the slot's overlay; count 0 empties it. False when the renderer refuses.
class OverlaySlots {
 public:
  virtual ~OverlaySlots() = default;
  virtual bool set_subtitle_overlay(int32_t slot, int32_t canvas_width, int32_t canvas_height,
                                    const OverlayRectRecord* records, int32_t count, float reference_white_nits,
                                    float max_scale, float vertical_anchor) = 0;
};

inline constexpr float kDefaultReferenceWhiteNits = 203.0f;
inline constexpr const char* kInvalidDimensions = "decoded frame has invalid dimensions";
inline constexpr const char* kRenderFailed = "libplacebo failed to render the decoded frame";

struct UploadResult {
  bool ok = true;
  std::string error;  // one of the two texts above
};

// `secondary` picks slot 1. An absent overlay empties the slot with a 0 x 0 canvas.
UploadResult upload_subtitle_overlay_live(OverlaySlots& renderer, bool secondary, const SharedOverlay& overlay,
                                          float reference_white_nits, float max_scale, float vertical_anchor);
UploadResult upload_subtitle_overlay_offscreen(OverlaySlots& renderer, bool secondary, const SharedOverlay& overlay,
                                               float reference_white_nits, float max_scale, float vertical_anchor);

struct PlacedRect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
};

// Where the renderer draws the rectangles: at their own positions when the anchor is
// negative; otherwise the group is scaled to fit (limited by max_scale unless NaN) about
// the canvas's horizontal centre, its vertical centre put at anchor x canvas height, and
// shifted to lie inside the canvas.
std::vector<PlacedRect> place_overlay_group(int32_t canvas_width, int32_t canvas_height,
                                            const std::vector<OverlayRectRecord>& records, float max_scale,
                                            float vertical_anchor);

}  // namespace zandrel::subtitles
