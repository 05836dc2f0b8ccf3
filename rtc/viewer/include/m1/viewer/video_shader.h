#pragma once

// The shader that turns one decoded frame's planes into window pixels: luma filtering in four
// modes, chroma sampled inside the visible crop, limited-range expansion, BT.709 to RGB and, for
// 10-bit frames with chroma detail, an ordered dither. Mode, chroma layout, depth and detail are
// compile-time constants of each variant: a run-time branch between them costs more than twice
// the time per frame on a software rasteriser.

#include <array>
#include <cstddef>
#include <cstdint>
#include <libplacebo/dispatch.h>
#include <libplacebo/gpu.h>
#include <map>
#include <string>

namespace m1::viewer {

struct ShaderVariant {
  int luma_mode = 0;         // 0..3
  bool interleaved = false;  // chroma in one two-channel plane (NV12, P010)
  bool ten_bit = false;      // P010 codes
  bool chroma_detail = false;
  bool overlay = false;  // an overlay picture blended over the video in the same pass
  auto operator<=>(const ShaderVariant&) const = default;
};

// Per-frame values of the pass.
struct ShaderFrame {
  std::array<float, 4> src{0, 0, 1, 1};  // source window in the luma texture (u, v, w, h)
  std::array<float, 2> sampling{1, 1};   // source pixels per destination pixel
  bool full_range = false;
};

// The overlay picture of a pass: the texel under a fragment is (fragment − origin) × scale, the
// scale ±1 per axis (−1 on a flipped target); outside `size` the video shows alone. Its colour is
// premultiplied.
struct ShaderOverlay {
  pl_tex tex = nullptr;
  std::array<float, 4> map{0, 0, 1, 1};  // origin x, y; scale x, y
  std::array<float, 2> size{0, 0};
};

// The GLSL text of a variant: its constants and the helpers (the body calls `videoColor`).
std::string video_shader_prelude(const ShaderVariant& variant);
const char* video_shader_header();

// Texture coordinates of the destination rectangle's corners, top left, top right, bottom left,
// bottom right: the top of the rectangle shows the top of the source window.
std::array<std::array<float, 2>, 4> corner_coords(const std::array<float, 4>& src);

// Writes `width`×`height` chroma samples of two separate planes as U, V pairs, rows `out_stride`
// bytes apart: the layout of a two-channel plane, which the pass reads with one texture fetch per
// pixel instead of two (a software rasteriser spends most of the pass in those fetches).
void interleave_chroma(const uint8_t* u, int32_t u_stride, const uint8_t* v, int32_t v_stride, int32_t width,
                       int32_t height, uint8_t* out, size_t out_stride);

// Draws planes (Y, U, V; V unused when interleaved) into `rect` of `target`, and the overlay over
// them when the variant has one.
class VideoShaderPass {
 public:
  explicit VideoShaderPass(pl_gpu gpu) : gpu_(gpu) {}
  bool draw(pl_dispatch dispatch, pl_tex target, const pl_rect2d& rect, const std::array<pl_tex, 3>& planes,
            const ShaderVariant& variant, const ShaderFrame& frame, const ShaderOverlay& overlay = {});

 private:
  pl_gpu gpu_;
  std::map<ShaderVariant, std::string> preludes_;
};

}  // namespace m1::viewer
