// The video shader on a real Vulkan device (lavapipe), offscreen: each variant's pixels against a
// C++ transcription of the same formulas, within one 8-bit step.
//
// Transfers go through buffers the fixture owns, freed only after the queues are drained: a
// transfer from or to host memory makes libplacebo a temporary buffer that it frees as soon as its
// wait returns, and lavapipe (Mesa 22.3) ends that wait while its queue thread still signals the
// buffer's semaphore (crashes in that thread under load).

#include "m1/viewer/video_shader.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <libplacebo/dispatch.h>
#include <libplacebo/gpu.h>
#include <libplacebo/log.h>
#include <libplacebo/vulkan.h>
#include <string>
#include <vector>

#include "platform/gpu_drain.h"

namespace {

using namespace m1::viewer;

enum class Layout { I420, NV12, P010 };

// A plane as the shader reads it: normalised values, clamped addressing, linear filtering.
struct Plane {
  int w = 0, h = 0, channels = 1;
  std::vector<float> v;
  float at(int x, int y, int c) const {
    x = std::clamp(x, 0, w - 1);
    y = std::clamp(y, 0, h - 1);
    return v[static_cast<size_t>((y * w + x) * channels + c)];
  }
  float linear(float u, float t, int c) const {
    const float x = u * static_cast<float>(w) - 0.5f, y = t * static_cast<float>(h) - 0.5f;
    const float x0 = std::floor(x), y0 = std::floor(y);
    const float fx = x - x0, fy = y - y0;
    const int ix = static_cast<int>(x0), iy = static_cast<int>(y0);
    const float top = at(ix, iy, c) * (1 - fx) + at(ix + 1, iy, c) * fx;
    const float bottom = at(ix, iy + 1, c) * (1 - fx) + at(ix + 1, iy + 1, c) * fx;
    return top * (1 - fy) + bottom * fy;
  }
};

struct Frame {
  Plane y, u, v;  // u holds both channels when interleaved
};

// The same formulas as the shader, in C++.
struct Reference {
  const Frame& f;
  ShaderVariant var;
  ShaderFrame sf;

  static std::array<float, 4> weights(float f, float s) {
    if (s > 1) return {0.25f, 0.25f, 0.25f, 0.25f};
    const float f2 = f * f, f3 = f2 * f;
    return {-0.5f * f + f2 - 0.5f * f3, 1 - 2.5f * f2 + 1.5f * f3, 0.5f * f + 2 * f2 - 1.5f * f3,
            -0.5f * f2 + 0.5f * f3};
  }
  static std::array<float, 4> taps(float pos, float s) {
    std::array<float, 4> t;
    for (int j = 0; j < 4; ++j)
      t[static_cast<size_t>(j)] =
          s > 1 ? pos + (static_cast<float>(j) - 1.5f) * s * 0.25f : std::floor(pos) + static_cast<float>(j) - 1;
    return t;
  }
  float luma(float cx, float cy) const {
    const Plane& p = f.y;
    if (var.luma_mode == 0) return p.linear(cx, cy, 0);
    const float sw = static_cast<float>(p.w), sh = static_cast<float>(p.h);
    const float lx = std::round(sf.src[0] * sw), ly = std::round(sf.src[1] * sh);
    const float ux = lx + std::round(sf.src[2] * sw) - 1, uy = ly + std::round(sf.src[3] * sh) - 1;
    const float px = cx * sw - 0.5f, py = cy * sh - 0.5f;
    if (var.luma_mode == 1)
      return p.at(static_cast<int>(std::clamp(std::floor(px + 0.5f), lx, ux)),
                  static_cast<int>(std::clamp(std::floor(py + 0.5f), ly, uy)), 0);
    const auto wx = weights(px - std::floor(px), sf.sampling[0]), wy = weights(py - std::floor(py), sf.sampling[1]);
    const auto tx = taps(px, sf.sampling[0]), ty = taps(py, sf.sampling[1]);
    float sum = 0, low = 1, high = 0;
    for (size_t j = 0; j < 4; ++j)
      for (size_t i = 0; i < 4; ++i) {
        const float x = std::clamp(tx[i], lx, ux), y = std::clamp(ty[j], ly, uy);
        const float v = p.linear((x + 0.5f) / sw, (y + 0.5f) / sh, 0);
        sum += wx[i] * wy[j] * v;
        low = std::min(low, v);
        high = std::max(high, v);
      }
    if (var.luma_mode == 3) {
      const float contrast = high - low, centre = p.linear(cx, cy, 0);
      sum += std::clamp((centre - sum) * (1 - contrast) * 0.25f, -0.025f, 0.025f);
    }
    return std::clamp(sum, low, high);
  }
  std::array<float, 2> chroma_tap(float cx, float cy, float lx, float ly, float ux, float uy) const {
    cx = std::clamp(cx, lx, ux);
    cy = std::clamp(cy, ly, uy);
    if (var.interleaved) return {f.u.linear(cx, cy, 0), f.u.linear(cx, cy, 1)};
    return {f.u.linear(cx, cy, 0), f.v.linear(cx, cy, 0)};
  }
  std::array<float, 2> chroma(float cx, float cy) const {
    if (!var.ten_bit && !var.chroma_detail) return chroma_tap(cx, cy, 0, 0, 1, 1);
    const float sw = static_cast<float>(f.u.w), sh = static_cast<float>(f.u.h);
    cx += 0.25f / sw;
    const float fx = std::ceil(sf.src[0] * sw - 0.25f), fy = std::ceil(sf.src[1] * sh - 0.5f);
    const float lx2 = std::ceil((sf.src[0] + sf.src[2]) * sw - 0.25f) - 1;
    const float ly2 = std::ceil((sf.src[1] + sf.src[3]) * sh - 0.5f) - 1;
    const float lox = (fx + 0.5f) / sw, loy = (fy + 0.5f) / sh;
    const float hix = (std::max(fx, lx2) + 0.5f) / sw, hiy = (std::max(fy, ly2) + 0.5f) / sh;
    float spx = 0, spy = 0;
    if (var.chroma_detail) {
      spx = std::max(sf.sampling[0] - 2, 0.0f) / (8 * sw);
      spy = std::max(sf.sampling[1] - 2, 0.0f) / (8 * sh);
    }
    if (spx == 0 && spy == 0) return chroma_tap(cx, cy, lox, loy, hix, hiy);
    std::array<float, 2> sum{0, 0};
    for (auto [dx, dy] : {std::pair{spx, spy}, {-spx, -spy}, {spx, -spy}, {-spx, spy}}) {
      const auto t = chroma_tap(cx + dx, cy + dy, lox, loy, hix, hiy);
      sum[0] += 0.25f * t[0];
      sum[1] += 0.25f * t[1];
    }
    return sum;
  }
  static int bayer2(int x, int y) { return ((x & 1) * 2) ^ ((y & 1) * 3); }
  std::array<int, 3> pixel(float cx, float cy, int sx, int sy) const {
    float y = luma(cx, cy);
    auto [u, v] = chroma(cx, cy);
    if (var.ten_bit) {
      y = (y * 65535.0f / 64.0f - 64.0f) / 876.0f;
      u = (u * 65535.0f / 64.0f - 512.0f) / 896.0f;
      v = (v * 65535.0f / 64.0f - 512.0f) / 896.0f;
    } else {
      u -= 128.0f / 255.0f;
      v -= 128.0f / 255.0f;
      if (!sf.full_range) {
        y = (y - 16.0f / 255.0f) * (255.0f / 219.0f);
        u *= 255.0f / 224.0f;
        v *= 255.0f / 224.0f;
      }
    }
    float rgb[3] = {y + 1.5748f * v, y - 0.187324f * u - 0.468124f * v, y + 1.8556f * u};
    if (var.ten_bit && var.chroma_detail) {
      const int rank = 4 * bayer2(sx, sy) + bayer2(sx >> 1, sy >> 1);
      const float d = ((static_cast<float>(rank) + 0.5f) / 16.0f - 0.5f) / 255.0f;
      for (float& c : rgb) c += d;
    }
    std::array<int, 3> out;
    for (size_t i = 0; i < 3; ++i) out[i] = static_cast<int>(std::lround(std::clamp(rgb[i], 0.0f, 1.0f) * 255.0f));
    return out;
  }
};

class VideoShader : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pl_log_params lp{};
    lp.log_level = PL_LOG_ERR;
    log_ = pl_log_create(PL_API_VER, &lp);
    pl_vulkan_params vp = pl_vulkan_default_params;
    vp.allow_software = true;
    vk_ = pl_vulkan_create(log_, &vp);
    if (vk_) dispatch_ = pl_dispatch_create(log_, vk_->gpu);
  }
  static void TearDownTestSuite() {
    if (vk_) velmora::platform::drain_gpu_queue(vk_->gpu);
    pl_dispatch_destroy(&dispatch_);
    pl_vulkan_destroy(&vk_);
    pl_log_destroy(&log_);
  }

  // A 16×12 frame of gentle gradients with small steps, in the layout's codes.
  static Frame make_frame(Layout layout, std::vector<uint16_t> codes[3]) {
    const int w = 16, h = 12, cw = 8, ch = 6;
    const bool ten = layout == Layout::P010;
    const float scale = ten ? 64.0f / 65535.0f : 1.0f / 255.0f;
    Frame f;
    f.y = {w, h, 1, {}};
    codes[0].clear();
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        int c8 = 40 + x * 9 + y * 4 + ((x / 5 + y / 4) % 2) * 12;
        const uint16_t code = ten ? static_cast<uint16_t>((c8 * 4) << 6) : static_cast<uint16_t>(c8);
        codes[0].push_back(code);
        f.y.v.push_back(ten ? static_cast<float>(code) / 65535.0f : static_cast<float>(code) * scale);
      }
    auto chroma_code = [&](int x, int y, int which) {
      const int c8 = which == 0 ? 100 + x * 6 + y * 2 : 150 - x * 3 + y * 5;
      return ten ? static_cast<uint16_t>((c8 * 4) << 6) : static_cast<uint16_t>(c8);
    };
    auto norm = [&](uint16_t code) {
      return ten ? static_cast<float>(code) / 65535.0f : static_cast<float>(code) / 255.0f;
    };
    codes[1].clear();
    codes[2].clear();
    if (layout == Layout::I420) {
      f.u = {cw, ch, 1, {}};
      f.v = {cw, ch, 1, {}};
      for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x) {
          codes[1].push_back(chroma_code(x, y, 0));
          codes[2].push_back(chroma_code(x, y, 1));
          f.u.v.push_back(norm(codes[1].back()));
          f.v.v.push_back(norm(codes[2].back()));
        }
    } else {
      f.u = {cw, ch, 2, {}};
      for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x)
          for (int k = 0; k < 2; ++k) {
            codes[1].push_back(chroma_code(x, y, k));
            f.u.v.push_back(norm(codes[1].back()));
          }
    }
    return f;
  }

  pl_tex upload(const char* format, int w, int h, const std::vector<uint16_t>& codes, bool sixteen,
                bool eight_bit_codes = false) {
    pl_fmt fmt = pl_find_named_fmt(vk_->gpu, format);
    if (!fmt) return nullptr;
    pl_tex_params tp{};
    tp.w = w;
    tp.h = h;
    tp.format = fmt;
    tp.sampleable = true;
    tp.host_writable = true;
    pl_tex tex = pl_tex_create(vk_->gpu, &tp);
    std::vector<uint8_t> bytes;
    for (uint16_t c : codes) {
      if (sixteen && !eight_bit_codes) {
        bytes.push_back(static_cast<uint8_t>(c & 255));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
      } else if (sixteen) {
        // code × 257 / 65535 = code / 255: the value an 8-bit texture holds.
        const unsigned wide = c * 257u;
        bytes.push_back(static_cast<uint8_t>(wide & 255));
        bytes.push_back(static_cast<uint8_t>(wide >> 8));
      } else {
        bytes.push_back(static_cast<uint8_t>(c));
      }
    }
    if (!tex) return nullptr;
    textures_.push_back(tex);
    pl_buf staging = make_buffer(bytes.size(), true);
    if (!staging) return nullptr;
    std::memcpy(staging->data, bytes.data(), bytes.size());
    pl_tex_transfer_params t{};
    t.tex = tex;
    t.buf = staging;
    if (!pl_tex_upload(vk_->gpu, &t)) return nullptr;
    return tex;
  }

  // A host-mapped buffer, freed in TearDown after the drain.
  pl_buf make_buffer(size_t size, bool writable) {
    pl_buf_params bp{};
    bp.size = size;
    bp.host_mapped = true;
    bp.host_writable = writable;
    bp.host_readable = !writable;
    pl_buf buf = pl_buf_create(vk_->gpu, &bp);
    if (buf) buffers_.push_back(buf);
    return buf;
  }

  // An RGBA8 target the pass draws into and the test reads back, freed in TearDown.
  pl_tex readable_target(int w, int h) {
    pl_tex_params tp{};
    tp.w = w;
    tp.h = h;
    tp.format = pl_find_named_fmt(vk_->gpu, "rgba8");
    tp.renderable = true;
    tp.host_readable = true;
    pl_tex target = pl_tex_create(vk_->gpu, &tp);
    if (target) textures_.push_back(target);
    return target;
  }

  // The target's RGBA8 pixels, read back through a buffer of the fixture's.
  bool download(pl_tex target, std::vector<uint8_t>& out) {
    pl_buf buf = make_buffer(out.size(), false);
    if (!buf) return false;
    pl_tex_transfer_params t{};
    t.tex = target;
    t.buf = buf;
    return pl_tex_download(vk_->gpu, &t) && pl_buf_read(vk_->gpu, buf, 0, out.data(), out.size());
  }

  void TearDown() override {
    velmora::platform::drain_gpu_queue(vk_->gpu);
    for (auto& b : buffers_) pl_buf_destroy(vk_->gpu, &b);
    for (auto& t : textures_) pl_tex_destroy(vk_->gpu, &t);
  }

  static pl_log log_;
  static pl_vulkan vk_;
  static pl_dispatch dispatch_;
  std::vector<pl_tex> textures_;
  std::vector<pl_buf> buffers_;
};
pl_log VideoShader::log_ = nullptr;
pl_vulkan VideoShader::vk_ = nullptr;
pl_dispatch VideoShader::dispatch_ = nullptr;

TEST_F(VideoShader, EveryVariantMatchesTheReferenceWithinOneStep) {
  ASSERT_TRUE(vk_ && dispatch_) << "no Vulkan device (lavapipe from mesa-vulkan-drivers)";
  struct Case {
    const char* name;
    Layout layout;
    int mode;
    bool full_range, detail;
    int tw, th;
    std::array<float, 4> src;
  } cases[] = {
      {"i420 limited bilinear", Layout::I420, 0, false, false, 24, 18, {0, 0, 1, 1}},
      {"i420 full bilinear", Layout::I420, 0, true, false, 24, 18, {0, 0, 1, 1}},
      {"i420 exact pixels, centre crop", Layout::I420, 1, false, false, 8, 6, {0.25f, 0.25f, 0.5f, 0.5f}},
      {"i420 catmull-rom up", Layout::I420, 2, false, false, 24, 18, {0, 0, 1, 1}},
      {"i420 sharpened up", Layout::I420, 3, false, false, 24, 18, {0, 0, 1, 1}},
      {"i420 box down", Layout::I420, 2, false, false, 6, 5, {0, 0, 1, 1}},
      {"i420 sharpened down", Layout::I420, 3, true, false, 6, 5, {0, 0, 1, 1}},
      {"nv12 limited", Layout::NV12, 0, false, false, 20, 15, {0, 0, 1, 1}},
      {"nv12 chroma detail down", Layout::NV12, 0, false, true, 5, 4, {0, 0, 1, 1}},
      {"p010 bilinear", Layout::P010, 0, false, false, 20, 15, {0, 0, 1, 1}},
      {"p010 dithered exact pixels", Layout::P010, 1, false, true, 16, 12, {0, 0, 1, 1}},
      {"p010 dithered down, crop", Layout::P010, 2, false, true, 4, 3, {0.125f, 0, 0.75f, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint16_t> codes[3];
    const Frame frame = make_frame(c.layout, codes);
    std::array<pl_tex, 3> planes{};
    const bool ten = c.layout == Layout::P010;
    // lavapipe filters 8-bit textures with coarse weights (up to 3 steps off after conversion);
    // 8-bit codes go in 16-bit textures, which give the shader the very same values exactly.
    planes[0] = upload("r16", 16, 12, codes[0], true, !ten);
    if (c.layout == Layout::I420) {
      planes[1] = upload("r16", 8, 6, codes[1], true, true);
      planes[2] = upload("r16", 8, 6, codes[2], true, true);
    } else {
      planes[1] = upload("rg16", 8, 6, codes[1], true, !ten);
    }
    ASSERT_TRUE(planes[0] && planes[1]);

    pl_tex target = readable_target(c.tw, c.th);
    ASSERT_TRUE(target);

    const ShaderVariant variant{c.mode, c.layout != Layout::I420, ten, c.detail};
    ShaderFrame sf;
    sf.src = c.src;
    sf.full_range = c.full_range;
    if (c.mode != 1)
      sf.sampling = {16.0f * c.src[2] / static_cast<float>(c.tw), 12.0f * c.src[3] / static_cast<float>(c.th)};
    VideoShaderPass pass(vk_->gpu);
    ASSERT_TRUE(pass.draw(dispatch_, target, {0, 0, c.tw, c.th}, planes, variant, sf));
    std::vector<uint8_t> out(static_cast<size_t>(c.tw * c.th * 4));
    ASSERT_TRUE(download(target, out));

    const Reference ref{frame, variant, sf};
    for (int y = 0; y < c.th; ++y)
      for (int x = 0; x < c.tw; ++x) {
        const float cx = c.src[0] + (static_cast<float>(x) + 0.5f) / static_cast<float>(c.tw) * c.src[2];
        const float cy = c.src[1] + (static_cast<float>(y) + 0.5f) / static_cast<float>(c.th) * c.src[3];
        const auto want = ref.pixel(cx, cy, x, y);
        for (size_t k = 0; k < 3; ++k) {
          const int got = out[static_cast<size_t>((y * c.tw + x) * 4) + k];
          ASSERT_LE(std::abs(got - want[k]), 1) << "pixel " << x << "," << y << " channel " << k;
        }
        EXPECT_EQ(out[static_cast<size_t>((y * c.tw + x) * 4) + 3], 255);
      }
  }
}

// The overlay blended in the video pass: premultiplied over the video where its picture lies, on a
// target drawn top down and on one drawn flipped, and the video alone everywhere else.
TEST_F(VideoShader, TheOverlayVariantBlendsItsPictureOverTheVideoAndNothingElse) {
  ASSERT_TRUE(vk_ && dispatch_) << "no Vulkan device (lavapipe from mesa-vulkan-drivers)";
  std::vector<uint16_t> codes[3];
  make_frame(Layout::I420, codes);
  const std::array<pl_tex, 3> planes{upload("r16", 16, 12, codes[0], true, true),
                                     upload("r16", 8, 6, codes[1], true, true),
                                     upload("r16", 8, 6, codes[2], true, true)};
  ASSERT_TRUE(planes[0] && planes[1] && planes[2]);

  // 10×6 texels: clear, opaque and half-covering colours in turn.
  constexpr int kOw = 10, kOh = 6, kW = 24, kH = 18;
  std::vector<uint16_t> texels;  // one byte each
  for (int i = 0; i < kOw * kOh; ++i) {
    const std::array<uint8_t, 4> bgra[] = {{0, 0, 0, 0}, {200, 40, 10, 255}, {0, 32, 64, 128}};
    texels.insert(texels.end(), bgra[i % 3].begin(), bgra[i % 3].end());
  }
  pl_tex overlay_tex = upload("bgra8", kOw, kOh, texels, false);
  ASSERT_TRUE(overlay_tex);

  auto draw = [&](const ShaderVariant& variant, const ShaderOverlay& overlay) {
    pl_tex target = readable_target(kW, kH);
    std::vector<uint8_t> out(static_cast<size_t>(kW * kH * 4));
    if (!target) return std::vector<uint8_t>{};
    ShaderFrame sf;
    sf.sampling = {16.0f / kW, 12.0f / kH};
    if (!VideoShaderPass(vk_->gpu).draw(dispatch_, target, {0, 0, kW, kH}, planes, variant, sf, overlay)) return out;
    if (!download(target, out)) return std::vector<uint8_t>{};
    return out;
  };
  const std::vector<uint8_t> video = draw(ShaderVariant{}, {});
  ASSERT_EQ(video.size(), static_cast<size_t>(kW * kH * 4));

  struct Case {
    const char* name;
    std::array<float, 4> map;
  } cases[] = {{"top down at 5,4", {5, 4, 1, 1}},
               {"flipped, 5,4 from the top", {5, kH - 4, 1, -1}},
               {"partly off the target", {18, -2, 1, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShaderVariant variant;
    variant.overlay = true;
    const std::vector<uint8_t> out = draw(variant, {overlay_tex, c.map, {kOw, kOh}});
    ASSERT_EQ(out.size(), video.size());
    int blended = 0;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const size_t i = static_cast<size_t>((y * kW + x) * 4);
        const int tx = static_cast<int>(std::floor((static_cast<float>(x) + 0.5f - c.map[0]) * c.map[2]));
        const int ty = static_cast<int>(std::floor((static_cast<float>(y) + 0.5f - c.map[1]) * c.map[3]));
        if (tx < 0 || ty < 0 || tx >= kOw || ty >= kOh) {
          for (size_t k = 0; k < 4; ++k) ASSERT_EQ(out[i + k], video[i + k]) << "pixel " << x << "," << y;
          continue;
        }
        const uint16_t* o = &texels[static_cast<size_t>((ty * kOw + tx) * 4)];
        const int rgba_of_bgra[3] = {2, 1, 0};
        for (size_t k = 0; k < 3; ++k) {
          const double want = o[rgba_of_bgra[k]] + video[i + k] * (1.0 - o[3] / 255.0);
          ASSERT_LE(std::abs(out[i + k] - want), 1.01) << "pixel " << x << "," << y << " channel " << k;
        }
        blended += o[3] > 0;
      }
    EXPECT_GT(blended, 0);
  }
}

// The renderer hands 8-bit I420 chroma over as one two-channel plane: on the same device, a picture
// of odd size with padded rows draws the same pixels through it as through two separate planes,
// at one to one, scaled up and scaled down with chroma detail.
TEST_F(VideoShader, InterleavedEightBitChromaDrawsThePixelsOfSeparatePlanes) {
  ASSERT_TRUE(vk_ && dispatch_) << "no Vulkan device (lavapipe from mesa-vulkan-drivers)";
  constexpr int kW = 63, kH = 35, kCw = 32, kCh = 18, kUStride = 40, kVStride = 36;
  std::vector<uint16_t> luma;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) luma.push_back(static_cast<uint16_t>((x * 37 + y * 91 + (x * y) % 13 * 7) & 255));
  std::vector<uint8_t> u(static_cast<size_t>(kUStride * kCh), 0), v(static_cast<size_t>(kVStride * kCh), 255);
  std::vector<uint16_t> u_codes, v_codes;
  for (int y = 0; y < kCh; ++y)
    for (int x = 0; x < kCw; ++x) {
      u[static_cast<size_t>(y * kUStride + x)] = static_cast<uint8_t>(x % 5 == 0 ? 16 : 60 + x * 5 + y * 3);
      v[static_cast<size_t>(y * kVStride + x)] = static_cast<uint8_t>(y % 4 == 0 ? 240 : 200 - x * 4 + y * 2);
      u_codes.push_back(u[static_cast<size_t>(y * kUStride + x)]);
      v_codes.push_back(v[static_cast<size_t>(y * kVStride + x)]);
    }
  std::vector<uint8_t> pairs(static_cast<size_t>(kCw * kCh * 2));
  interleave_chroma(u.data(), kUStride, v.data(), kVStride, kCw, kCh, pairs.data(), kCw * 2);
  const std::vector<uint16_t> pair_codes(pairs.begin(), pairs.end());

  const std::array<pl_tex, 3> separate{upload("r8", kW, kH, luma, false), upload("r8", kCw, kCh, u_codes, false),
                                       upload("r8", kCw, kCh, v_codes, false)};
  const std::array<pl_tex, 3> interleaved{separate[0], upload("rg8", kCw, kCh, pair_codes, false), nullptr};
  ASSERT_TRUE(separate[0] && separate[1] && separate[2] && interleaved[1]);

  struct Case {
    const char* name;
    int mode;
    bool full_range, detail;
    int tw, th;
  } cases[] = {{"one to one", 1, false, false, kW, kH},
               {"bilinear up", 0, false, false, 80, 45},
               {"full range catmull-rom up", 2, true, false, 80, 45},
               {"down with chroma detail", 0, false, true, 20, 11}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShaderFrame sf;
    sf.full_range = c.full_range;
    if (c.mode != 1)
      sf.sampling = {static_cast<float>(kW) / static_cast<float>(c.tw),
                     static_cast<float>(kH) / static_cast<float>(c.th)};
    auto draw = [&](const std::array<pl_tex, 3>& planes, bool paired) {
      std::vector<uint8_t> out(static_cast<size_t>(c.tw * c.th * 4));
      pl_tex target = readable_target(c.tw, c.th);
      if (!target) return std::vector<uint8_t>{};
      const ShaderVariant variant{c.mode, paired, false, c.detail};
      if (!VideoShaderPass(vk_->gpu).draw(dispatch_, target, {0, 0, c.tw, c.th}, planes, variant, sf) ||
          !download(target, out))
        return std::vector<uint8_t>{};
      return out;
    };
    const std::vector<uint8_t> a = draw(separate, false), b = draw(interleaved, true);
    ASSERT_EQ(a.size(), static_cast<size_t>(c.tw * c.th * 4));
    ASSERT_EQ(b.size(), a.size());
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    EXPECT_LE(worst, 1);
  }
}

}  // namespace
