#include "m1/desktop/nv12.h"

#include <algorithm>
#include <immintrin.h>
#include <libyuv/scale.h>
#include <numeric>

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

inline uint8_t luma(int b, int g, int r) {
  return static_cast<uint8_t>(16 + ((kYR * r + kYG * g + kYB * b + kHalf) >> kShift));
}
}  // namespace

namespace {

// Pixels [from, width) of two rows, in plain integers.
void rows_portable(const uint8_t* s0, const uint8_t* s1, int32_t from, int32_t width, uint8_t* y0, uint8_t* y1,
                   uint8_t* c) {
  for (int32_t x = from; x < width; ++x) {
    y0[x] = luma(s0[4 * x], s0[4 * x + 1], s0[4 * x + 2]);
    y1[x] = luma(s1[4 * x], s1[4 * x + 1], s1[4 * x + 2]);
  }
  for (int32_t x = from; x + 1 < width; x += 2) {
    const int b = s0[4 * x] + s0[4 * x + 4] + s1[4 * x] + s1[4 * x + 4];
    const int g = s0[4 * x + 1] + s0[4 * x + 5] + s1[4 * x + 1] + s1[4 * x + 5];
    const int r = s0[4 * x + 2] + s0[4 * x + 6] + s1[4 * x + 2] + s1[4 * x + 6];
    // Sums of four: two more bits of shift, rounding kept.
    c[x] = static_cast<uint8_t>(128 + ((kUR * r + kUG * g + kUB * b + (kHalf << 2)) >> (kShift + 2)));
    c[x + 1] = static_cast<uint8_t>(128 + ((kVR * r + kVG * g + kVB * b + (kHalf << 2)) >> (kShift + 2)));
  }
}

// Luma of 16 pixels held as 16-bit channels, four pixels per vector.
__attribute__((target("avx2"))) inline void luma16(const __m256i* px, uint8_t* out) {
  const __m256i ky = _mm256_setr_epi16(kYB, kYG, kYR, 0, kYB, kYG, kYR, 0, kYB, kYG, kYR, 0, kYB, kYG, kYR, 0);
  const __m256i y_round = _mm256_set1_epi32(kHalf);
  // madd: (B kB + G kG), (R kR) per pixel; hadd: one sum per pixel, in the order 0 1 4 5 | 2 3 6 7.
  __m256i a = _mm256_hadd_epi32(_mm256_madd_epi16(px[0], ky), _mm256_madd_epi16(px[1], ky));
  __m256i b = _mm256_hadd_epi32(_mm256_madd_epi16(px[2], ky), _mm256_madd_epi16(px[3], ky));
  a = _mm256_srai_epi32(_mm256_add_epi32(a, y_round), kShift);
  b = _mm256_srai_epi32(_mm256_add_epi32(b, y_round), kShift);
  const __m256i v =
      _mm256_packus_epi16(_mm256_add_epi16(_mm256_packs_epi32(a, b), _mm256_set1_epi16(16)), _mm256_setzero_si256());
  // Lane 0 holds pixel pairs 0 2 4 6, lane 1 pairs 1 3 5 7.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_unpacklo_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}

// The same arithmetic, 16 pixels of two rows at a time (bit-exact with the portable rows).
__attribute__((target("avx2"))) int32_t rows_avx2(const uint8_t* s0, const uint8_t* s1, int32_t width, uint8_t* y0,
                                                  uint8_t* y1, uint8_t* c) {
  const __m256i kuv = _mm256_setr_epi16(kUB, kUG, kUR, 0, kVB, kVG, kVR, 0, kUB, kUG, kUR, 0, kVB, kVG, kVR, 0);
  const __m256i c_round = _mm256_set1_epi32(kHalf << 2), c_offset = _mm256_set1_epi16(128);
  int32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    __m256i r0[4], r1[4], m[4];
    for (int k = 0; k < 4; ++k) {
      r0[k] = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + 4 * x + 16 * k)));
      r1[k] = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + 4 * x + 16 * k)));
    }
    luma16(r0, y0 + x);
    luma16(r1, y1 + x);
    for (int k = 0; k < 4; ++k) {
      // Each lane: the channel sums of one 2x2 block, twice, against the U and V weights.
      __m256i sum = _mm256_add_epi16(r0[k], r1[k]);
      sum = _mm256_add_epi16(sum, _mm256_srli_si256(sum, 8));
      m[k] = _mm256_madd_epi16(_mm256_unpacklo_epi64(sum, sum), kuv);
    }
    __m256i a = _mm256_hadd_epi32(m[0], m[1]);  // blocks 0 2 | 1 3, each U V
    __m256i b = _mm256_hadd_epi32(m[2], m[3]);  // blocks 4 6 | 5 7
    a = _mm256_srai_epi32(_mm256_add_epi32(a, c_round), kShift + 2);
    b = _mm256_srai_epi32(_mm256_add_epi32(b, c_round), kShift + 2);
    const __m256i v = _mm256_packus_epi16(_mm256_add_epi16(_mm256_packs_epi32(a, b), c_offset), _mm256_setzero_si256());
    _mm_storeu_si128(reinterpret_cast<__m128i*>(c + x),
                     _mm_unpacklo_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
  }
  return x;
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

void convert(const uint8_t* bgra, int32_t bgra_stride, int32_t width, int32_t height, uint8_t* y, int32_t y_stride,
             uint8_t* uv, int32_t uv_stride, bool simd) {
  for (int32_t row = 0; row + 1 < height; row += 2) {
    const uint8_t* s0 = bgra + static_cast<ptrdiff_t>(row) * bgra_stride;
    const uint8_t* s1 = s0 + bgra_stride;
    uint8_t* y0 = y + static_cast<ptrdiff_t>(row) * y_stride;
    uint8_t* y1 = y0 + y_stride;
    uint8_t* c = uv + static_cast<ptrdiff_t>(row / 2) * uv_stride;
    const int32_t done = simd ? rows_avx2(s0, s1, width, y0, y1, c) : 0;
    rows_portable(s0, s1, done, width, y0, y1, c);
  }
}

}  // namespace

void bgra_to_nv12_bt709(const uint8_t* bgra, int32_t bgra_stride, int32_t width, int32_t height, uint8_t* y,
                        int32_t y_stride, uint8_t* uv, int32_t uv_stride) {
  convert(bgra, bgra_stride, width, height, y, y_stride, uv, uv_stride, has_avx2());
}

void bgra_to_nv12_bt709_portable(const uint8_t* bgra, int32_t bgra_stride, int32_t width, int32_t height, uint8_t* y,
                                 int32_t y_stride, uint8_t* uv, int32_t uv_stride) {
  convert(bgra, bgra_stride, width, height, y, y_stride, uv, uv_stride, false);
}

bool GpuScaler::initialize(int32_t source_width, int32_t source_height, int32_t target_width, int32_t target_height) {
  if (source_width < 2 || source_height < 2 || target_width < 2 || target_height < 2) return false;
  source_width_ = source_width;
  source_height_ = source_height;
  outputs_.clear();
  for (int i = 0; i < 3; ++i) outputs_.emplace_back(target_width, target_height);
  for (int i = 0; i < 3; ++i) views_[i] = outputs_[static_cast<size_t>(i)].image();
  for (uint32_t& id : scaled_id_) id = 0;
  // Bands of p source rows to q output rows (the ratio in lowest terms, twice over for the chroma
  // rows). A band scales as that part of the whole picture only when the filter's step is exact in
  // its 16.16 fixed point and it never reads past the band's rows, which a reduction guarantees.
  band_in_ = band_out_ = 0;
  const int32_t g = std::gcd(source_height, target_height);
  const int64_t p = source_height / g, q = target_height / g;
  if (source_height % 2 == 0 && target_height % 2 == 0 && p >= q && (p << 16) % q == 0 && p < source_height / 2) {
    band_in_ = static_cast<int32_t>(2 * p);
    band_out_ = static_cast<int32_t>(2 * q);
  }
  return true;
}

bool GpuScaler::scale_rows(const Nv12Image& source, uint32_t slot, int32_t top, int32_t bottom) {
  Nv12Buffer& out = outputs_[slot];
  const int32_t out_top = top == 0 && bottom == source_height_ ? 0 : top / band_in_ * band_out_;
  const int32_t out_bottom = top == 0 && bottom == source_height_ ? out.height() : bottom / band_in_ * band_out_;
  const auto w = static_cast<ptrdiff_t>(out.width());
  return libyuv::NV12Scale(source.y + static_cast<ptrdiff_t>(top) * source.y_stride, source.y_stride,
                           source.uv + static_cast<ptrdiff_t>(top / 2) * source.uv_stride, source.uv_stride,
                           source.width, bottom - top, out.y() + out_top * w, out.width(), out.uv() + out_top / 2 * w,
                           out.width(), out.width(), out_bottom - out_top, libyuv::kFilterBilinear) == 0;
}

const Nv12Image* GpuScaler::scale(const Nv12Image& source, uint32_t slot, const PictureChange& change) {
  if (slot >= 3 || outputs_.empty() || source.width != source_width_ || source.height != source_height_) return nullptr;
  if (change.id != 0 && change.id == scaled_id_[slot]) return &views_[slot];
  int32_t top = 0, bottom = source_height_;
  if (band_in_ > 0 && change.id != 0 && change.base != 0 && change.base == scaled_id_[slot]) {
    top = std::clamp(change.top, 0, source_height_) / band_in_ * band_in_;
    bottom =
        std::min(source_height_, (std::clamp(change.bottom, 0, source_height_) + band_in_ - 1) / band_in_ * band_in_);
  }
  scaled_id_[slot] = 0;
  if (top < bottom && !scale_rows(source, slot, top, bottom)) return nullptr;
  scaled_id_[slot] = change.id;
  return &views_[slot];
}

}  // namespace m1
