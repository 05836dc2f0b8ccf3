#pragma once

// What the overlay hands the renderer: its shown surfaces as premultiplied BGRA pictures placed in
// the window. The renderer draws them over the video in list order; the newest scene replaces the
// one before it.

#include <cstdint>
#include <memory>
#include <vector>

namespace m1::viewer {

struct OverlayImage {
  int32_t x = 0, y = 0;  // top-left corner in client pixels
  int32_t width = 0, height = 0;
  float opacity = 1.0f;  // of the whole surface, on top of its own alpha
  // width × height pixels, rows top down, 4 bytes each: B, G, R, A with colour premultiplied.
  std::shared_ptr<const std::vector<uint8_t>> pixels;
  // Changes whenever the pixels change, so an unchanged surface is not uploaded again.
  uint64_t version = 0;
  bool operator==(const OverlayImage&) const = default;
};

using OverlayScene = std::vector<OverlayImage>;

}  // namespace m1::viewer
