#pragma once
// The renderer's two subtitle slots (primary 0, secondary 1): one RGBA texture per image on the
// canvas of its track, an optional fitting transform, and the overlays handed to each render.

#include <array>
#include <cstdint>
#include <libplacebo/gpu.h>
#include <libplacebo/renderer.h>
#include <vector>

#include "zandrel/subtitle_ass/subtitle_overlay.h"

namespace zandrel::render_placebo {

// The fitting transform of a slot: given rectangles are drawn at scale x given + offset.
struct OverlayFit {
  float scale = 1.0f;
  float offset_x = 0.0f;
  float offset_y = 0.0f;
};

// The fitting rule without a GPU: the bounding box of the rectangles scaled to the canvas
// (limited by max_scale unless NaN) about its horizontal centre, its vertical centre at
// anchor x canvas height, kept inside the canvas. Identity when the anchor is negative or NaN.
OverlayFit fit_overlay_group(int32_t canvas_w, int32_t canvas_h, const subtitles::OverlayRectRecord* records,
                             int32_t count, float max_scale, float anchor);

class OverlaySlotSet {
 public:
  explicit OverlaySlotSet(pl_gpu gpu) : gpu_(gpu) {}
  ~OverlaySlotSet();
  OverlaySlotSet(const OverlaySlotSet&) = delete;
  OverlaySlotSet& operator=(const OverlaySlotSet&) = delete;

  // Refusals before anything is touched keep the slot; any later refusal leaves it empty, so a
  // render never draws textures that were freed or only half replaced.
  bool set(int32_t slot, int32_t canvas_w, int32_t canvas_h, const subtitles::OverlayRectRecord* records, int32_t count,
           float white, float max_scale, float anchor);
  // Points `target`'s overlays at both slots' images mapped onto `video` (the placed picture).
  void apply(pl_frame& target, const pl_rect2df& video, bool hdr, float target_peak);
  int32_t count(int32_t slot) const { return slots_[slot].count; }

 private:
  struct Slot {
    std::vector<pl_tex> textures;
    std::vector<pl_overlay_part> parts;
    std::vector<pl_rect2df> given;
    int32_t count = 0;
    int32_t canvas_w = 0, canvas_h = 0;
    float white = subtitles::kDefaultReferenceWhiteNits;
    OverlayFit fit;
  };
  void empty_slot(Slot& slot);

  pl_gpu gpu_;
  std::array<Slot, 2> slots_;
  std::vector<pl_overlay> combined_;
};

}  // namespace zandrel::render_placebo
