#include "m1/desktop/nv12.h"

#include <libyuv/scale.h>

namespace m1 {

Nv12Buffer::Nv12Buffer(int32_t width, int32_t height)
    : width_(width), height_(height), bytes_(static_cast<size_t>(width) * height * 3 / 2, 0) {}

Nv12Image Nv12Buffer::image() const {
  Nv12Image i;
  i.width = width_;
  i.height = height_;
  i.y = bytes_.data();
  i.y_stride = width_;
  i.uv = bytes_.data() + static_cast<size_t>(width_) * height_;
  i.uv_stride = width_;
  return i;
}

namespace {
// BT.709 with limited range in 15-bit fixed point: Y = 16 + 219/255 (0.2126 R + 0.7152 G +
// 0.0722 B); Cb, Cr = 128 + 224/255 (B - Y') / 1.8556 and (R - Y') / 1.5748.
constexpr int kYR = 5983, kYG = 20127, kYB = 2032;
constexpr int kUR = -3298, kUG = -11094, kUB = 14392;
constexpr int kVR = 14392, kVG = -13073, kVB = -1319;
constexpr int kShift = 15, kHalf = 1 << (kShift - 1);

inline uint8_t luma(int b, int g, int r) { return static_cast<uint8_t>(16 + ((kYR * r + kYG * g + kYB * b + kHalf) >> kShift)); }
}  // namespace

// Plain integer loops over two rows at a time; the compiler vectorises them (this file is built
// with -O3).
void bgra_to_nv12_bt709(const uint8_t* bgra, int32_t bgra_stride, int32_t width, int32_t height, uint8_t* y,
                        int32_t y_stride, uint8_t* uv, int32_t uv_stride) {
  for (int32_t row = 0; row + 1 < height; row += 2) {
    const uint8_t* s0 = bgra + static_cast<ptrdiff_t>(row) * bgra_stride;
    const uint8_t* s1 = s0 + bgra_stride;
    uint8_t* y0 = y + static_cast<ptrdiff_t>(row) * y_stride;
    uint8_t* y1 = y0 + y_stride;
    uint8_t* c = uv + static_cast<ptrdiff_t>(row / 2) * uv_stride;
    for (int32_t x = 0; x < width; ++x) {
      y0[x] = luma(s0[4 * x], s0[4 * x + 1], s0[4 * x + 2]);
      y1[x] = luma(s1[4 * x], s1[4 * x + 1], s1[4 * x + 2]);
    }
    for (int32_t x = 0; x + 1 < width; x += 2) {
      const int b = s0[4 * x] + s0[4 * x + 4] + s1[4 * x] + s1[4 * x + 4];
      const int g = s0[4 * x + 1] + s0[4 * x + 5] + s1[4 * x + 1] + s1[4 * x + 5];
      const int r = s0[4 * x + 2] + s0[4 * x + 6] + s1[4 * x + 2] + s1[4 * x + 6];
      // Sums of four: two more bits of shift, rounding kept.
      c[x] = static_cast<uint8_t>(128 + ((kUR * r + kUG * g + kUB * b + (kHalf << 2)) >> (kShift + 2)));
      c[x + 1] = static_cast<uint8_t>(128 + ((kVR * r + kVG * g + kVB * b + (kHalf << 2)) >> (kShift + 2)));
    }
  }
}

bool GpuScaler::initialize(int32_t source_width, int32_t source_height, int32_t target_width, int32_t target_height) {
  if (source_width < 2 || source_height < 2 || target_width < 2 || target_height < 2) return false;
  source_width_ = source_width;
  source_height_ = source_height;
  outputs_.clear();
  for (int i = 0; i < 3; ++i) outputs_.emplace_back(target_width, target_height);
  for (int i = 0; i < 3; ++i) views_[i] = outputs_[static_cast<size_t>(i)].image();
  return true;
}

const Nv12Image* GpuScaler::scale(const Nv12Image& source, uint32_t slot) {
  if (slot >= 3 || outputs_.empty() || source.width != source_width_ || source.height != source_height_) return nullptr;
  Nv12Buffer& out = outputs_[slot];
  if (libyuv::NV12Scale(source.y, source.y_stride, source.uv, source.uv_stride, source.width, source.height, out.y(),
                        out.width(), out.uv(), out.width(), out.width(), out.height(), libyuv::kFilterBilinear) != 0)
    return nullptr;
  return &views_[slot];
}

}  // namespace m1
