#pragma once
// The one picture type of every subtitle: RGBA rectangles on a canvas. Immutable once built and
// shared by reference count, so an unchanged picture is the same object.

#include <cstdint>
#include <memory>
#include <vector>

namespace zandrel::subtitle_ass {

struct OverlayRect {
  std::vector<uint8_t> rgba;  // R, G, B, A, straight alpha, rows of width x 4 bytes
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

struct SubtitleOverlay {
  std::vector<OverlayRect> rects;  // later rectangles over earlier ones
  int32_t canvas_width = 0;
  int32_t canvas_height = 0;
};

using SharedOverlay = std::shared_ptr<const SubtitleOverlay>;

}  // namespace zandrel::subtitle_ass
