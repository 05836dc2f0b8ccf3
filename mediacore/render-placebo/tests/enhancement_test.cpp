// The enhancement passes on lavapipe: the detail and clarity pass against a double-precision
// reference of its per-pixel formula (luma-plane and texture mode), the comparison split's
// divider and halves, the bypasses of the built-in slots on shader texts of the test's own, a
// built-in shader failing on the GPU dropped alone, the Ultra budget, the settings' clamps, and
// the live renderer drawing all of it into a window of a private X server.

#include "enhancement.h"

#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <libplacebo/renderer.h>
#include <memory>
#include <optional>
#include <vector>

#include "enhancement_budget.h"
#include "placebo_av.h"
#include "platform/gpu_drain.h"
#include "render_params.h"
#include "x11_test_window.h"
#include "zandrel/platform_linux/gpu_binding.h"
#include "zandrel/platform_linux/window_surface.h"
#include "zandrel/render_placebo/placebo_live_renderer.h"
#include "zandrel/render_placebo/renderer_settings.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace {
namespace enhancement_test {

using namespace zandrel::render_placebo;
using namespace std::chrono_literals;
using testing_window::Rgb;
using zandrel::media::DecodedVideoFrame;
using zandrel::player_core::RenderStatus;
using zandrel::player_core::SharedVideoFrame;

constexpr int kSide = 32;

// ---- pictures ----

using Enc = std::array<double, 3>;  // encoded RGB, 0..1
using Pattern = std::function<Rgb(int, int)>;

// Edges (a step, a checker) over the top half, ramps under them; nothing at the limits.
Rgb edge_and_ramp(int x, int y) {
  if (y < 16) return {x < 16 ? 70 : 190, 40 + 5 * x, ((x / 4 + y / 4) % 2) ? 150 : 90};
  return {40 + 5 * x, y % 8 < 4 ? 100 : 160, 200 - 4 * x};
}
int edge_and_ramp_luma(int x, int y) {
  if (y < 16) return ((x / 4 + y / 4) % 2) ? (x < 16 ? 80 : 200) : (x < 16 ? 50 : 170);
  return 30 + 6 * x;
}

struct AvDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using AvPtr = std::unique_ptr<AVFrame, AvDeleter>;

// Planar G, B, R, sRGB-tagged full range.
AvPtr rgb_frame(int w, int h, const Pattern& p) {
  AvPtr f(av_frame_alloc());
  f->width = w;
  f->height = h;
  f->format = AV_PIX_FMT_GBRP;
  f->color_range = AVCOL_RANGE_JPEG;
  f->colorspace = AVCOL_SPC_RGB;
  f->color_primaries = AVCOL_PRI_BT709;
  f->color_trc = AVCOL_TRC_IEC61966_2_1;
  if (av_frame_get_buffer(f.get(), 0) < 0) return nullptr;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Rgb c = p(x, y);
      f->data[0][y * f->linesize[0] + x] = static_cast<uint8_t>(c.g);
      f->data[1][y * f->linesize[1] + x] = static_cast<uint8_t>(c.b);
      f->data[2][y * f->linesize[2] + x] = static_cast<uint8_t>(c.r);
    }
  return f;
}

// Limited-range BT.709 YCbCr with neutral chroma (so the picture is the luma's grey), sRGB
// transfer. `format` yuv420p, yuv444p or yuv420p10le (then PQ, BT.2020: HDR).
AvPtr yuv_frame(int w, int h, const std::function<int(int, int)>& luma, AVPixelFormat format = AV_PIX_FMT_YUV420P) {
  AvPtr f(av_frame_alloc());
  f->width = w;
  f->height = h;
  f->format = format;
  f->color_range = AVCOL_RANGE_MPEG;
  f->colorspace = AVCOL_SPC_BT709;
  f->color_primaries = AVCOL_PRI_BT709;
  f->color_trc = AVCOL_TRC_IEC61966_2_1;
  if (av_frame_get_buffer(f.get(), 0) < 0) return nullptr;
  const bool wide = format == AV_PIX_FMT_YUV420P10LE;
  const int cw = format == AV_PIX_FMT_YUV444P ? w : (w + 1) / 2;
  const int ch = format == AV_PIX_FMT_YUV444P || format == AV_PIX_FMT_YUV422P ? h : (h + 1) / 2;
  auto put = [&](int plane, int x, int y, int v) {
    if (wide)
      reinterpret_cast<uint16_t*>(f->data[plane] + y * f->linesize[plane])[x] = static_cast<uint16_t>(v * 4);
    else
      f->data[plane][y * f->linesize[plane] + x] = static_cast<uint8_t>(v);
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) put(0, x, y, luma(x, y));
  for (int y = 0; y < ch; ++y)
    for (int x = 0; x < cw; ++x) put(1, x, y, 128), put(2, x, y, 128);
  if (wide) {
    f->colorspace = AVCOL_SPC_BT2020_NCL;
    f->color_primaries = AVCOL_PRI_BT2020;
    f->color_trc = AVCOL_TRC_SMPTE2084;
  }
  return f;
}

// ---- the reference of the detail formula ----

double srgb_decode(double v) {
  v = std::max(v, 0.0);
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}
double srgb_encode(double l) {
  l = std::clamp(l, 0.0, 1.0);
  return l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
}
// sRGB as the library treats it: a 1000:1 display, black at 0.1 % of white.
double to_linear(double v) { return 0.999 * srgb_decode(v) + 0.001; }
double from_linear(double l) { return srgb_encode((l - 0.001) / 0.999); }
double smoothstep(double e0, double e1, double x) {
  const double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
  return t * t * (3 - 2 * t);
}
// The luminance row of BT.709's RGB to XYZ.
constexpr Enc kWeights = {0.2126390, 0.7151687, 0.0721923};
double luma_of(const Enc& c) { return std::max(c[0] * kWeights[0] + c[1] * kWeights[1] + c[2] * kWeights[2], 0.0); }

struct DetailCase {
  double sharpen = 0;
  double clarity = 0;
};

// `enc` the encoded picture, `plane` (luma-plane mode) the normalised luma of its plane.
std::vector<Rgb> detail_reference(int w, int h, const std::vector<Enc>& enc, const std::vector<double>* plane,
                                  DetailCase c) {
  auto index = [&](int x, int y) {
    return static_cast<size_t>(std::clamp(y, 0, h - 1)) * w + static_cast<size_t>(std::clamp(x, 0, w - 1));
  };
  auto luma_at = [&](int x, int y) { return plane ? std::max((*plane)[index(x, y)], 0.0) : luma_of(enc[index(x, y)]); };
  const int outer = static_cast<int>(std::clamp(std::round(h / 360.0), 2.0, 8.0));
  std::vector<Rgb> out;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Enc& s = enc[index(x, y)];
      const double center = luma_at(x, y);
      Enc rgb{};
      for (int i = 0; i < 3; ++i) rgb[i] = std::max(to_linear(s[i]), 0.0);
      const double light = luma_of(rgb);
      const double peak = std::max({rgb[0], rgb[1], rgb[2]});
      const double highlight = 1 - smoothstep(1, 2, peak);
      double correction = 0;
      if (highlight > 0 && center > 1e-6) {
        double detail = 0, clarity = 0;
        if (c.sharpen > 0) {
          const double ring[4] = {luma_at(x - 1, y), luma_at(x + 1, y), luma_at(x, y - 1), luma_at(x, y + 1)};
          const double lo = std::min({center, ring[0], ring[1], ring[2], ring[3]});
          const double hi = std::max({center, ring[0], ring[1], ring[2], ring[3]});
          const double fine = center - (ring[0] + ring[1] + ring[2] + ring[3]) / 4;
          const double amplitude =
              std::sqrt(std::clamp(std::min(lo, std::max(0.0, 1.0 - hi)) / std::max(hi, 1e-6), 0.0, 1.0));
          const double margin = 0.08 * (hi - lo);
          const double target = center + (1.25 + 0.7 * amplitude) * fine;
          detail = c.sharpen * (std::clamp(target, lo - margin, hi + margin) - center);
        }
        if (c.clarity > 0) {
          const double local =
              (luma_at(x - outer, y) + luma_at(x + outer, y) + luma_at(x, y - outer) + luma_at(x, y + outer)) / 4;
          const double midtones = smoothstep(0.008, 0.12, light) * (1 - 0.55 * smoothstep(0.35, 1.0, light));
          clarity = 1.45 * c.clarity * midtones * (center - local);
        }
        const double dark = smoothstep(0.001, 0.035, light);
        correction = std::clamp((detail + clarity) / center, -0.38, 0.48) * dark * highlight;
        if (std::isnan(correction)) correction = 0;
      }
      auto byte = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
      out.push_back({byte(from_linear(rgb[0] * (1 + correction))), byte(from_linear(rgb[1] * (1 + correction))),
                     byte(from_linear(rgb[2] * (1 + correction)))});
    }
  return out;
}

std::vector<Enc> encoded_rgb(int w, int h, const Pattern& p) {
  std::vector<Enc> out;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Rgb c = p(x, y);
      out.push_back({c.r / 255.0, c.g / 255.0, c.b / 255.0});
    }
  return out;
}
std::vector<double> limited_luma(int w, int h, const std::function<int(int, int)>& luma) {
  std::vector<double> out;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) out.push_back((luma(x, y) - 16) / 219.0);
  return out;
}
std::vector<Enc> grey_of(const std::vector<double>& luma) {
  std::vector<Enc> out;
  for (double v : luma) out.push_back({v, v, v});
  return out;
}

// ---- a headless rig: one device, one renderer, pictures into a readable texture ----

struct Picture {
  int width = 0, height = 0;
  std::vector<Rgb> pixels;
  Rgb at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// How far `got` is from `want` at worst, and where.
struct Difference {
  int worst = 0;
  std::string where;
};
Difference compare(const Picture& got, const std::vector<Rgb>& want, int x0 = 0, int x1 = -1) {
  Difference d;
  if (x1 < 0) x1 = got.width;
  for (int y = 0; y < got.height; ++y)
    for (int x = x0; x < x1; ++x) {
      const Rgb g = got.at(x, y), w = want[static_cast<size_t>(y) * got.width + x];
      const int diff = std::max({std::abs(g.r - w.r), std::abs(g.g - w.g), std::abs(g.b - w.b)});
      if (diff > d.worst) {
        d.worst = diff;
        d.where = "(" + std::to_string(x) + "," + std::to_string(y) + ") is " + std::to_string(g.r) + "," +
                  std::to_string(g.g) + "," + std::to_string(g.b) + ", expected " + std::to_string(w.r) + "," +
                  std::to_string(w.g) + "," + std::to_string(w.b);
      }
    }
  return d;
}

class Rig {
 public:
  Rig() : binding_(zandrel::platform_linux::GpuBinding::create(nullptr, nullptr)) {
    if (!binding_ || !binding_->gpu()) return;
    gpu_ = binding_->gpu();
    renderer_ = pl_renderer_create(gpu_->log, gpu_);
    format_ = pl_find_named_fmt(gpu_, "rgba8");
  }
  ~Rig() {
    velmora::platform::drain_gpu_queue(gpu_);
    for (pl_tex& t : planes_) pl_tex_destroy(gpu_, &t);
    pl_tex_destroy(gpu_, &target_);
    pl_renderer_destroy(&renderer_);
  }
  bool ok() const { return renderer_ && format_; }
  pl_gpu gpu() const { return gpu_; }
  pl_renderer renderer() const { return renderer_; }

  // One picture through `state` (when given) into a `w` x `h` target; `tweak` edits the frames
  // and parameters before the hooks are assembled. Empty when anything failed.
  struct Draw {
    Draw(EnhancementState* st, CompareSplit* sp, RendererSettings se, double budget = 0)
        : state(st), split(sp), settings(std::move(se)), budget_s(budget) {}
    EnhancementState* state = nullptr;
    CompareSplit* split = nullptr;
    RendererSettings settings;
    double budget_s = 0;
    bool deinterlacing = false;
    std::function<void(pl_frame& image, pl_frame& target, RenderParamsSet& params)> tweak;
  };
  std::optional<Picture> draw(const AVFrame* av, int w, int h, const Draw& d) {
    pl_frame image{};
    if (!zandrel_placebo_map_avframe(gpu_, planes_.data(), av, &image)) return std::nullopt;
    std::optional<Picture> out = draw_mapped(image, av, w, h, d);
    zandrel_placebo_unmap_avframe(gpu_, &image);
    return out;
  }

 private:
  std::optional<Picture> draw_mapped(pl_frame& image, const AVFrame* av, int w, int h, const Draw& d) {
    pl_tex_params tp{};
    tp.w = w;
    tp.h = h;
    tp.format = format_;
    tp.renderable = true;
    tp.sampleable = true;
    tp.host_readable = true;
    if (!pl_tex_recreate(gpu_, &target_, &tp)) return std::nullopt;
    pl_frame target{};
    target.num_planes = 1;
    target.planes[0].texture = target_;
    target.planes[0].components = 4;
    for (int i = 0; i < 4; ++i) target.planes[0].component_mapping[i] = i;
    target.repr = pl_color_repr_rgb;
    target.color = pl_color_space_srgb;
    target.crop = {0, 0, static_cast<float>(w), static_cast<float>(h)};
    RenderParamsSet params;
    build_render_params(params, d.settings, image.color);
    params.params.frame_mixer = nullptr;
    if (d.tweak) d.tweak(image, target, params);
    if (d.state) d.state->assemble(params, image, target, av, d.deinterlacing);
    const bool drawn = (d.split && d.split->render(renderer_, image, target, params.params)) ||
                       pl_render_image(renderer_, &image, &target, &params.params);
    velmora::platform::drain_gpu_queue(gpu_);  // as the renderers do: lavapipe's early signals
    if (d.state) d.state->after_render(d.budget_s);
    if (!drawn) return std::nullopt;
    std::vector<uint8_t> bytes(static_cast<size_t>(w) * h * 4);
    pl_tex_transfer_params tr{};
    tr.tex = target_;
    tr.ptr = bytes.data();
    tr.row_pitch = static_cast<size_t>(w) * 4;
    if (!pl_tex_download(gpu_, &tr)) return std::nullopt;
    Picture p{w, h, {}};
    for (size_t i = 0; i < bytes.size(); i += 4) p.pixels.push_back({bytes[i], bytes[i + 1], bytes[i + 2]});
    return p;
  }

  std::unique_ptr<zandrel::platform_linux::GpuBinding> binding_;
  pl_gpu gpu_ = nullptr;
  pl_renderer renderer_ = nullptr;
  pl_fmt format_ = nullptr;
  std::array<pl_tex, 4> planes_{};
  pl_tex target_ = nullptr;
};

RendererSettings fast_settings() {
  RendererSettings s;
  s.quality_preset = QualityPreset::PowerSaving;
  return s;
}

class EnhancementTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rig_.ok()); }
  Rig rig_;
};

// ---- the detail and clarity pass ----

TEST_F(EnhancementTest, DetailPassFollowsItsFormulaInBothModes) {
  const AvPtr yuv = yuv_frame(kSide, kSide, edge_and_ramp_luma);
  const AvPtr rgb = rgb_frame(kSide, kSide, edge_and_ramp);
  const std::vector<double> plane = limited_luma(kSide, kSide, edge_and_ramp_luma);
  const std::vector<Enc> grey = grey_of(plane);
  const std::vector<Enc> colour = encoded_rgb(kSide, kSide, edge_and_ramp);
  struct Row {
    const char* name;
    bool luma_plane;
    DetailCase strengths;
  };
  const Row rows[] = {{"luma plane, sharpen", true, {1.0, 0}}, {"luma plane, clarity", true, {0, 1.0}},
                      {"luma plane, both", true, {0.6, 0.8}},  {"texture, sharpen", false, {1.0, 0}},
                      {"texture, clarity", false, {0, 1.0}},   {"texture, both", false, {0.6, 0.8}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EnhancementState state(rig_.gpu());
    RendererSettings s = fast_settings();
    s.sharpen_strength = static_cast<float>(row.strengths.sharpen);
    s.clarity_strength = static_cast<float>(row.strengths.clarity);
    state.apply_settings(s, rig_.renderer());
    Rig::Draw d{&state, nullptr, s};
    const auto got = rig_.draw(row.luma_plane ? yuv.get() : rgb.get(), kSide, kSide, d);
    ASSERT_TRUE(got);
    EXPECT_EQ(state.detail_reads_luma_plane(), row.luma_plane);
    const std::vector<Rgb> want = row.luma_plane ? detail_reference(kSide, kSide, grey, &plane, row.strengths)
                                                 : detail_reference(kSide, kSide, colour, nullptr, row.strengths);
    const Difference diff = compare(*got, want);
    EXPECT_LE(diff.worst, 2) << diff.where;
    // The pass changed the picture: the reference without it is far off somewhere.
    const Difference plain = compare(*got, detail_reference(kSide, kSide, row.luma_plane ? grey : colour, nullptr, {}));
    EXPECT_GE(plain.worst, 6);
    const auto report = state.activity();
    EXPECT_FLOAT_EQ(report.sharpen_strength, static_cast<float>(row.strengths.sharpen));
    EXPECT_FLOAT_EQ(report.clarity_strength, static_cast<float>(row.strengths.clarity));
    EXPECT_EQ(report.failed_hooks, 0u);
    const DetailInputs in = state.detail_inputs();
    EXPECT_FLOAT_EQ(in.outer[0], 2.0f / kSide);
    EXPECT_FLOAT_EQ(in.structure, 0.0f);
  }
}

TEST_F(EnhancementTest, DetailPassReadsTheLumaPlaneOnlyWhenNothingScalesOrMixes) {
  const AvPtr yuv = yuv_frame(kSide, kSide, edge_and_ramp_luma);
  const AvPtr rgb = rgb_frame(kSide, kSide, edge_and_ramp);
  const AvPtr hdr = yuv_frame(kSide, kSide, edge_and_ramp_luma, AV_PIX_FMT_YUV420P10LE);
  struct Row {
    const char* name;
    const AVFrame* frame;
    int target_w;
    bool luma_plane;
    std::function<void(RendererSettings&, Rig::Draw&)> change;
  };
  const Row rows[] = {
      {"plain 4:2:0", yuv.get(), kSide, true, nullptr},
      {"1 px wider target", yuv.get(), kSide + 1, true, nullptr},
      {"2 px wider target", yuv.get(), kSide + 2, false, nullptr},
      {"RGB", rgb.get(), kSide, false, nullptr},
      {"HDR", hdr.get(), kSide, false, nullptr},
      {"deband", yuv.get(), kSide, false, [](RendererSettings& s, Rig::Draw&) { s.deband_mode = DebandMode::Low; }},
      {"anime preset", yuv.get(), kSide, false,
       [](RendererSettings& s, Rig::Draw&) { s.upscaler_preset = UpscalerPreset::AnimeBalanced; }},
      {"deinterlacing", yuv.get(), kSide, false, [](RendererSettings&, Rig::Draw& d) { d.deinterlacing = true; }},
      {"frame mixer", yuv.get(), kSide, false,
       [](RendererSettings&, Rig::Draw& d) {
         d.tweak = [](pl_frame&, pl_frame&, RenderParamsSet& p) { p.params.frame_mixer = &pl_filter_oversample; };
       }},
      {"other rotation", yuv.get(), kSide, false,
       [](RendererSettings&, Rig::Draw& d) {
         d.tweak = [](pl_frame&, pl_frame& target, RenderParamsSet&) { target.rotation = PL_ROTATION_180; };
       }},
      {"a host shader, even a switched-off one", yuv.get(), kSide, false,
       [](RendererSettings&, Rig::Draw& d) {
         using zandrel::player_core::UserShader;
         const auto list = std::make_shared<const std::vector<UserShader>>(
             std::vector<UserShader>{UserShader{1, "off.glsl", "//!HOOK MAIN\n", false}});
         ASSERT_TRUE(d.state->user_shaders().apply(list));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EnhancementState state(rig_.gpu());
    RendererSettings s = fast_settings();
    s.sharpen_strength = 0.5f;
    Rig::Draw d{&state, nullptr, s};
    if (row.change) row.change(s, d);
    d.settings = s;
    state.apply_settings(s, rig_.renderer());
    ASSERT_TRUE(rig_.draw(row.frame, row.target_w, kSide, d));
    EXPECT_EQ(state.detail_reads_luma_plane(), row.luma_plane);
    EXPECT_FLOAT_EQ(state.activity().sharpen_strength, 0.5f);
  }
}

TEST_F(EnhancementTest, StrengthsAreClampedAndNotANumberIsOff) {
  const AvPtr yuv = yuv_frame(kSide, kSide, edge_and_ramp_luma);
  struct Row {
    float sharpen, clarity;
    float want_sharpen, want_clarity;
  };
  const Row rows[] = {
      {1.5f, NAN, 1.0f, 0.0f}, {NAN, INFINITY, 0.0f, 0.0f}, {-0.5f, 0.25f, 0.0f, 0.25f}, {0.0f, -INFINITY, 0.0f, 0.0f}};
  EnhancementState state(rig_.gpu());
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.sharpen << " " << row.clarity);
    RendererSettings s = fast_settings();
    s.sharpen_strength = row.sharpen;
    s.clarity_strength = row.clarity;
    state.apply_settings(s, rig_.renderer());
    ASSERT_TRUE(rig_.draw(yuv.get(), kSide, kSide, {&state, nullptr, s}));
    EXPECT_FLOAT_EQ(state.activity().sharpen_strength, row.want_sharpen);
    EXPECT_FLOAT_EQ(state.activity().clarity_strength, row.want_clarity);
  }
}

// ---- the comparison split ----

TEST(CompareSplitRules, DividerRoundsToEvenAndSplitsAreClamped) {
  struct Px {
    int width;
    float fraction;
    int px;
  };
  for (const Px& p : {Px{101, 0.5f, 50}, Px{103, 0.5f, 52}, Px{10, 0.25f, 2}, Px{10, 0.75f, 8}, Px{64, 0.05f, 3}})
    EXPECT_EQ(compare_split_px(p.width, p.fraction), p.px) << p.width << " x " << p.fraction;

  CompareSplit split(nullptr);
  struct Set {
    std::optional<float> value;
    bool changed;
    float stored;
  };
  const Set sets[] = {{0.0f, true, 0.05f},     {1.0f, true, 0.95f},     {0.95f, false, 0.95f},  {NAN, true, 0.0f},
                      {NAN, false, 0.0f},      {0.3f, true, 0.3f},      {INFINITY, true, 0.0f}, {-2.0f, true, 0.05f},
                      {std::nullopt, true, 0}, {std::nullopt, false, 0}};
  for (const Set& s : sets) {
    EXPECT_EQ(split.set(s.value), s.changed) << s.value.value_or(-1);
    EXPECT_FLOAT_EQ(split.fraction(), s.stored);
    EXPECT_EQ(split.on(), s.stored > 0);
  }
}

TEST_F(EnhancementTest, SplitHalvesAreThePlainAndTheEnhancedPicturesExactly) {
  for (const auto& [width, divider] : {std::pair{101, 50}, std::pair{103, 52}}) {
    SCOPED_TRACE(width);
    const Pattern pattern = [](int x, int y) { return edge_and_ramp(x % kSide, y); };
    const AvPtr rgb = rgb_frame(width, 16, pattern);
    RendererSettings s = fast_settings();
    s.sharpen_strength = 1.0f;
    s.clarity_strength = 0.5f;
    EnhancementState state(rig_.gpu());
    state.apply_settings(s, rig_.renderer());
    CompareSplit split(rig_.gpu());
    ASSERT_TRUE(split.set(0.5f));
    const auto plain = rig_.draw(rgb.get(), width, 16, {nullptr, nullptr, s});
    const auto enhanced = rig_.draw(rgb.get(), width, 16, {&state, nullptr, s});
    const auto compared = rig_.draw(rgb.get(), width, 16, {&state, &split, s});
    ASSERT_TRUE(plain && enhanced && compared);
    EXPECT_EQ(compare(*compared, plain->pixels, 0, divider).worst, 0)
        << compare(*compared, plain->pixels, 0, divider).where;
    EXPECT_EQ(compare(*compared, enhanced->pixels, divider).worst, 0)
        << compare(*compared, enhanced->pixels, divider).where;
    // Both sides of the divider differ, so the column is where the halves meet.
    EXPECT_GT(compare(*plain, enhanced->pixels, divider - 1, divider).worst, 0);
    EXPECT_GT(compare(*plain, enhanced->pixels, divider, divider + 1).worst, 0);
    EXPECT_FLOAT_EQ(state.activity().sharpen_strength, 1.0f);
  }
}

// The plain side is drawn without the frame's debanding too, not only without its hooks (the
// debanded side is not compared: its noise differs from render to render).
TEST_F(EnhancementTest, TheSplitsPlainSideIsNotDebanded) {
  constexpr int kW = 64, kH = 16;
  // Bands one code value apart, a few pixels wide: what debanding smooths.
  const AvPtr rgb = rgb_frame(kW, kH, [](int x, int y) {
    const int v = 90 + (x + 3 * (y % 4)) / 6;
    return Rgb{v, v + 1, v + 2};
  });
  RendererSettings s = fast_settings();
  s.deband_mode = DebandMode::High;
  EnhancementState state(rig_.gpu());
  state.apply_settings(s, rig_.renderer());
  CompareSplit split(rig_.gpu());
  ASSERT_TRUE(split.set(0.5f));
  const int divider = compare_split_px(kW, 0.5f);
  const auto plain = rig_.draw(rgb.get(), kW, kH, {nullptr, nullptr, s});
  const auto debanded = rig_.draw(rgb.get(), kW, kH, {&state, nullptr, s});
  const auto compared = rig_.draw(rgb.get(), kW, kH, {&state, &split, s});
  ASSERT_TRUE(plain && debanded && compared);
  ASSERT_TRUE(state.activity().deband_active);
  ASSERT_GT(compare(*debanded, plain->pixels, 0, divider).worst, 0) << "debanding changed nothing here";
  EXPECT_EQ(compare(*compared, plain->pixels, 0, divider).worst, 0)
      << compare(*compared, plain->pixels, 0, divider).where;
}

// ---- built-in slots on texts of the test's own ----

// Passes through, on the stage given, under the condition given.
std::string pass_text(const char* stage, const char* when = nullptr, const char* body = "HOOKED_tex(HOOKED_pos)") {
  std::string t = std::string("//!HOOK ") + stage + "\n//!BIND HOOKED\n//!DESC test pass\n";
  if (when) t += std::string("//!WHEN ") + when + "\n";
  t += std::string("vec4 hook() { return ") + body + "; }\n";
  return t;
}
constexpr const char* kOver13 = "OUTPUT.w HOOKED.w 1.300 * > OUTPUT.h HOOKED.h 1.300 * > *";
constexpr const char* kOver12 = "OUTPUT.w HOOKED.w 1.200 * > OUTPUT.h HOOKED.h 1.200 * > *";

BuiltinShaderTexts test_texts() {
  BuiltinShaderTexts t;
  t[0] = pass_text("LUMA", kOver13);
  t[1] = pass_text("LUMA", kOver13);
  t[2] = pass_text("MAIN");
  t[3] = pass_text("MAIN", kOver12);
  t[4] = pass_text("MAIN", kOver12);
  t[5] = pass_text("CHROMA", "CHROMA.w LUMA.w <");
  return t;
}

TEST_F(EnhancementTest, BuiltinSlotsFollowTheirBypasses) {
  const AvPtr yuv = yuv_frame(40, 40, [](int x, int y) { return 40 + 3 * x + 2 * y; });
  const AvPtr yuv444 = yuv_frame(
      40, 40, [](int x, int) { return 40 + 3 * x; }, AV_PIX_FMT_YUV444P);
  const AvPtr yuv422 = yuv_frame(
      40, 40, [](int x, int) { return 40 + 3 * x; }, AV_PIX_FMT_YUV422P);
  const AvPtr rgb = rgb_frame(40, 40, [](int x, int y) { return Rgb{40 + 3 * x, 100, 60 + 2 * y}; });
  const AvPtr hdr = yuv_frame(
      40, 40, [](int x, int) { return 100 + x; }, AV_PIX_FMT_YUV420P10LE);
  using Report = zandrel::player_core::EnhancementReport;
  struct Row {
    const char* name;
    const AVFrame* frame;
    UpscalerPreset preset;
    bool chroma;
    int target;
    std::function<void(const Report&)> check;
  };
  const Row rows[] = {
      {"no scale", yuv.get(), UpscalerPreset::CinemaBalanced, false, 40,
       [](const Report& r) {
         EXPECT_TRUE(r.upscaler_bypassed_no_scale);
         EXPECT_EQ(r.effective_upscaler, 0);
         EXPECT_EQ(r.requested_upscaler, 1);
       }},
      {"cinema 2x", yuv.get(), UpscalerPreset::CinemaBalanced, false, 80,
       [](const Report& r) {
         EXPECT_FALSE(r.upscaler_bypassed_no_scale);
         EXPECT_FALSE(r.upscaler_bypassed_ratio);
         EXPECT_EQ(r.effective_upscaler, 1);
       }},
      {"anime 1.1x under its 1.2 condition", yuv.get(), UpscalerPreset::AnimeBalanced, false, 44,
       [](const Report& r) {
         EXPECT_TRUE(r.upscaler_bypassed_ratio);
         EXPECT_FALSE(r.upscaler_bypassed_no_scale);
         EXPECT_EQ(r.effective_upscaler, 0);
         EXPECT_TRUE(r.anime_restore);
       }},
      {"anime ultra on HDR", hdr.get(), UpscalerPreset::AnimeUltra, false, 80,
       [](const Report& r) {
         EXPECT_TRUE(r.anime_restore_bypassed_hdr);
         EXPECT_FALSE(r.anime_restore);
         EXPECT_EQ(r.effective_upscaler, 4);
       }},
      {"chroma on 4:2:0", yuv.get(), UpscalerPreset::Off, true, 40,
       [](const Report& r) {
         EXPECT_TRUE(r.chroma_active);
         EXPECT_FALSE(r.chroma_bypassed_format);
       }},
      {"chroma on 4:4:4", yuv444.get(), UpscalerPreset::Off, true, 40,
       [](const Report& r) {
         EXPECT_TRUE(r.chroma_bypassed_format);
         EXPECT_FALSE(r.chroma_active);
       }},
      {"chroma on 4:2:2", yuv422.get(), UpscalerPreset::Off, true, 40,
       [](const Report& r) {
         EXPECT_TRUE(r.chroma_bypassed_format);
         EXPECT_FALSE(r.chroma_active);
       }},
      {"chroma on RGB", rgb.get(), UpscalerPreset::Off, true, 40,
       [](const Report& r) {
         EXPECT_TRUE(r.chroma_bypassed_format);
         EXPECT_FALSE(r.chroma_active);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EnhancementState state(rig_.gpu(), test_texts());
    RendererSettings s = fast_settings();
    s.upscaler_preset = row.preset;
    s.chroma_enhance = row.chroma;
    state.apply_settings(s, rig_.renderer());
    ASSERT_TRUE(rig_.draw(row.frame, row.target, row.target, {&state, nullptr, s}));
    const Report r = state.activity();
    EXPECT_EQ(r.failed_hooks, 0u);
    row.check(r);
  }
}

// The source's sides are compared with the target's as the picture will be shown: turned a
// quarter, a 40x20 picture fills a 20x40 target without scaling.
TEST_F(EnhancementTest, TheNoScaleBypassComparesTheTurnedSource) {
  const AvPtr wide = yuv_frame(40, 20, [](int x, int y) { return 40 + 3 * x + y; });
  struct Row {
    const char* name;
    pl_rotation image_rotation, target_rotation;
    int target_w, target_h;
    bool no_scale;
  };
  const Row rows[] = {
      {"a quarter turn", PL_ROTATION_90, PL_ROTATION_0, 20, 40, true},
      {"three quarters", PL_ROTATION_270, PL_ROTATION_0, 20, 40, true},
      {"both turned alike", PL_ROTATION_90, PL_ROTATION_90, 20, 40, false},
      {"upright into a tall target", PL_ROTATION_0, PL_ROTATION_0, 20, 40, false},
      {"upright, same size", PL_ROTATION_0, PL_ROTATION_0, 40, 20, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EnhancementState state(rig_.gpu(), test_texts());
    RendererSettings s = fast_settings();
    s.upscaler_preset = UpscalerPreset::CinemaBalanced;
    state.apply_settings(s, rig_.renderer());
    Rig::Draw d{&state, nullptr, s};
    d.tweak = [&](pl_frame& image, pl_frame& target, RenderParamsSet&) {
      image.rotation = row.image_rotation;
      target.rotation = row.target_rotation;
    };
    ASSERT_TRUE(rig_.draw(wide.get(), row.target_w, row.target_h, d));
    EXPECT_EQ(state.activity().upscaler_bypassed_no_scale, row.no_scale);
  }
}

// Each debanding mode puts its own parameters into the frame's, Auto keeps the preset's; values
// past the enums read as Auto and Off.
TEST_F(EnhancementTest, DebandModesSetTheirParametersAndUnknownValuesReadAsTheFirst) {
  const pl_deband_params preset_params{.iterations = 7, .threshold = 9.0f, .radius = 5.0f, .grain = 1.0f};
  struct Row {
    DebandMode mode;
    std::optional<std::array<float, 3>> want;  // iterations, threshold, radius; none: no debanding
    bool keeps_preset;
  };
  const Row rows[] = {
      {DebandMode::Auto, std::nullopt, true},
      {DebandMode::Off, std::nullopt, false},
      {DebandMode::Low, std::array<float, 3>{1, 2.0f, 12.0f}, false},
      {DebandMode::Medium, std::array<float, 3>{2, 3.0f, 18.0f}, false},
      {DebandMode::High, std::array<float, 3>{3, 4.0f, 24.0f}, false},
      {static_cast<DebandMode>(9), std::nullopt, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.mode));
    EnhancementState state(rig_.gpu());
    RendererSettings s = fast_settings();
    s.deband_mode = row.mode;
    state.apply_settings(s, rig_.renderer());
    RenderParamsSet params;
    params.params.deband_params = &preset_params;
    pl_frame image{}, target{};
    image.crop = {0, 0, 16, 16};
    target.crop = {0, 0, 16, 16};
    state.assemble(params, image, target, nullptr, false);
    if (row.keeps_preset) {
      EXPECT_EQ(params.params.deband_params, &preset_params);
    } else if (!row.want) {
      EXPECT_EQ(params.params.deband_params, nullptr);
    } else {
      ASSERT_NE(params.params.deband_params, nullptr);
      EXPECT_EQ(params.params.deband_params->iterations, static_cast<int>((*row.want)[0]));
      EXPECT_FLOAT_EQ(params.params.deband_params->threshold, (*row.want)[1]);
      EXPECT_FLOAT_EQ(params.params.deband_params->radius, (*row.want)[2]);
      EXPECT_FLOAT_EQ(params.params.deband_params->grain, 0.0f);
    }
  }

  // Drawn: an upscaler preset past the enum is Off, a debanding mode past it Auto.
  const AvPtr yuv = yuv_frame(16, 16, [](int x, int) { return 40 + 8 * x; });
  EnhancementState state(rig_.gpu(), test_texts());
  RendererSettings s = fast_settings();
  s.upscaler_preset = static_cast<UpscalerPreset>(7);
  s.deband_mode = static_cast<DebandMode>(9);
  state.apply_settings(s, rig_.renderer());
  ASSERT_TRUE(rig_.draw(yuv.get(), 40, 40, {&state, nullptr, s}));
  EXPECT_EQ(state.activity().requested_upscaler, 0);
  EXPECT_EQ(state.activity().effective_upscaler, 0);
  EXPECT_EQ(state.activity().deband_mode, 0);
  EXPECT_EQ(state.activity().failed_hooks, 0u);
}

TEST_F(EnhancementTest, EmptyBuiltinTextsCountAsFailedAndTheFrameStillDraws) {
  const AvPtr yuv = yuv_frame(40, 40, [](int x, int) { return 40 + 3 * x; });
  EnhancementState state(rig_.gpu());
  RendererSettings s = fast_settings();
  s.upscaler_preset = UpscalerPreset::AnimeBalanced;
  s.chroma_enhance = true;
  state.apply_settings(s, rig_.renderer());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(rig_.draw(yuv.get(), 80, 80, {&state, nullptr, s}));
  EXPECT_EQ(state.parse_failure_mask(), 4u | 8u | 32u);
  EXPECT_EQ(state.activity().failed_hooks, 4u | 8u | 32u);
  EXPECT_EQ(state.activity().effective_upscaler, 0);
  EXPECT_FALSE(state.activity().upscaler_bypassed_ratio);
  // A new preset parses its slots anew; turning chroma off forgets its failure.
  s.upscaler_preset = UpscalerPreset::CinemaBalanced;
  s.chroma_enhance = false;
  state.apply_settings(s, rig_.renderer());
  EXPECT_EQ(state.parse_failure_mask(), 0u);
}

TEST_F(EnhancementTest, ABuiltinShaderFailingOnTheGpuIsDroppedAloneAndTheOthersRun) {
  BuiltinShaderTexts texts = test_texts();
  texts[2] = pass_text("MAIN", nullptr, "vec4(vec3(1.0) - HOOKED_tex(HOOKED_pos).rgb, 1.0)");  // an invert
  texts[3] = pass_text("MAIN", nullptr, "undefined_function(HOOKED_pos)");                     // does not compile
  const uint64_t failing = shader_text_signature(texts[3]);
  EnhancementState state(rig_.gpu(), texts);
  RendererSettings s = fast_settings();
  s.upscaler_preset = UpscalerPreset::AnimeBalanced;
  state.apply_settings(s, rig_.renderer());
  const AvPtr rgb = rgb_frame(16, 16, [](int, int) { return Rgb{200, 60, 40}; });
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto got = rig_.draw(rgb.get(), 32, 32, {&state, nullptr, s});
    ASSERT_TRUE(got);
    const Rgb c = got->at(16, 16);
    EXPECT_NEAR(c.r, 55, 2);
    EXPECT_NEAR(c.g, 195, 2);
    EXPECT_NEAR(c.b, 215, 2);
    EXPECT_EQ(state.runtime_failure_mask(), 8u);
    EXPECT_EQ(state.disabled_signatures()[3], failing);
    EXPECT_EQ(state.disabled_signatures()[2], 0u);
    EXPECT_EQ(state.activity().failed_hooks, 8u);
    EXPECT_TRUE(state.activity().anime_restore);
    EXPECT_EQ(state.activity().effective_upscaler, 0);
    EXPECT_FALSE(state.activity().upscaler_bypassed_ratio);
  }
}

// ---- the Ultra budget ----

TEST(UltraBudgetRules, WarmUpThenTwelveOverBudgetInARowDowngrade) {
  constexpr double kBudget = 0.040;
  constexpr uint64_t kOver = 50'000'000, kUnder = 10'000'000;
  struct Row {
    const char* name;
    std::vector<std::pair<int, uint64_t>> runs;  // frames, GPU ns each
    int downgrade_at;                            // 1-based frame, 0: never
  };
  const Row rows[] = {
      {"24 warm-up frames, then 12 over", {{24, kOver}, {12, kOver}}, 36},
      {"11 over after the warm-up do not", {{24, kOver}, {11, kOver}}, 0},
      {"23 warm-up frames: the 24th frame still warms up", {{23, kUnder}, {12, kOver}}, 0},
      {"23 warm-up frames, then 13 over", {{23, kUnder}, {13, kOver}}, 36},
      {"one under-budget frame restarts the run", {{24, kOver}, {11, kOver}, {1, kUnder}, {11, kOver}}, 0},
      {"and 12 after it downgrade", {{24, kOver}, {11, kOver}, {1, kUnder}, {12, kOver}}, 48},
      {"unmeasured frames count for nothing", {{24, kOver}, {11, kOver}, {5, 0}, {1, kOver}}, 41},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UltraBudget budget;
    int frame = 0, at = 0;
    for (const auto& [count, ns] : row.runs)
      for (int i = 0; i < count; ++i) {
        ++frame;
        if (budget.observe(kBudget, ns) && !at) at = frame;
      }
    EXPECT_EQ(at, row.downgrade_at);
  }
  UltraBudget repeated;
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(repeated.observe(0.0, kOver));
}

TEST_F(EnhancementTest, OverBudgetUltraFallsToBalancedUntilThePresetChanges) {
  BuiltinShaderTexts texts = test_texts();
  EnhancementState state(rig_.gpu(), texts);
  RendererSettings s = fast_settings();
  s.upscaler_preset = UpscalerPreset::CinemaUltra;
  state.apply_settings(s, rig_.renderer());
  const AvPtr yuv = yuv_frame(16, 16, [](int x, int) { return 40 + 8 * x; });
  // A budget nothing fits in: every measured frame is over (a pass's first run is unmeasured).
  Rig::Draw d{&state, nullptr, s, 1e-12};
  int frames = 0;
  while (frames < 200 && state.activity().effective_upscaler != 1) {
    ASSERT_TRUE(rig_.draw(yuv.get(), 40, 40, d));
    ++frames;
  }
  ASSERT_EQ(state.activity().effective_upscaler, 1) << "never downgraded";
  EXPECT_GE(frames, 24 + 12 + 1);
  EXPECT_NE(state.gpu_time_ns(), 0u);
  EXPECT_TRUE(state.activity().upscaler_downgraded);
  EXPECT_EQ(state.activity().requested_upscaler, 2);
  // Another preset and back: Ultra again.
  s.upscaler_preset = UpscalerPreset::CinemaBalanced;
  state.apply_settings(s, rig_.renderer());
  s.upscaler_preset = UpscalerPreset::CinemaUltra;
  state.apply_settings(s, rig_.renderer());
  d.settings = s;
  d.budget_s = 0;
  ASSERT_TRUE(rig_.draw(yuv.get(), 40, 40, d));
  EXPECT_EQ(state.activity().effective_upscaler, 2);
  EXPECT_FALSE(state.activity().upscaler_downgraded);
}

// ---- the live renderer ----

SharedVideoFrame shared(AvPtr av, int64_t pts_ms) {
  auto* d = new DecodedVideoFrame();
  d->pts_ms = pts_ms;
  d->duration_ms = 40;
  d->frame.reset(av.release());
  d->transfer = "iec61966-2-1";
  return SharedVideoFrame(d, [](const DecodedVideoFrame* p) { delete p; });
}

TEST(LiveEnhancement, TheWindowShowsTheSplitAndTheDetailPass) {
  constexpr int kW = 101, kH = 16;
  testing_window::X11TestWindow window(kW, kH);
  ASSERT_TRUE(window.ok());
  zandrel::platform_linux::WindowSurface::Options options;
  options.display_name = window.display_name();
  auto made = zandrel::platform_linux::create_window_surface(window.window(), kW, kH, false, options);
  ASSERT_TRUE(made.surface);
  auto created = live_renderer_new(made.surface, kW, kH, std::nullopt);
  ASSERT_TRUE(created.ok());
  auto renderer = created.value();
  EXPECT_FALSE(renderer->enhancement_activity());

  const auto luma = [](int x, int y) { return edge_and_ramp_luma(x % kSide, y); };
  RendererSettings s = fast_settings();
  s.sharpen_strength = 1.0f;
  s.compare_split = 0.5f;
  renderer->apply_video_params(render_settings_from(s));
  ASSERT_TRUE(renderer->queue_push_frame(shared(yuv_frame(kW, kH, luma), 0)).ok());

  const std::vector<double> plane = limited_luma(kW, kH, luma);
  const std::vector<Rgb> enhanced = detail_reference(kW, kH, grey_of(plane), &plane, {1.0, 0});
  const std::vector<Rgb> plain = detail_reference(kW, kH, grey_of(plane), nullptr, {});
  auto expect_window = [&](int divider) {
    auto expected = [&](int x, int y) -> std::optional<Rgb> {
      return (x < divider ? plain : enhanced)[static_cast<size_t>(y) * kW + x];
    };
    auto matches = [&](const testing_window::WindowImage& i) {
      return testing_window::compare_pixels(i, expected, 2, [](const Rgb&) { return false; }, {"", ""}).wrong == 0;
    };
    const auto image = window.read_until(matches, 30s);
    const auto c = testing_window::compare_pixels(
        image, expected, 2, [](const Rgb& p) { return p == testing_window::kUnpaintedBackground; },
        {"nothing painted", "painted"});
    EXPECT_EQ(c.wrong, 0) << c.first_wrong;
  };

  auto r = renderer->render_frame(0, 16666667ns, false);
  ASSERT_EQ(r.status, RenderStatus::Presented);
  expect_window(compare_split_px(kW, 0.5f));
  ASSERT_TRUE(renderer->enhancement_activity());
  EXPECT_FLOAT_EQ(renderer->enhancement_activity()->sharpen_strength, 1.0f);
  EXPECT_EQ(renderer->presented_color_info().disabled_hook_mask, 0u);

  // The split off: nothing new until then, the whole picture enhanced after.
  EXPECT_EQ(renderer->render_frame(0, 16666667ns, false).status, RenderStatus::NothingNew);
  renderer->set_compare_split(false, 0.5f);
  ASSERT_EQ(renderer->render_frame(0, 16666667ns, false).status, RenderStatus::Presented);
  expect_window(0);
}

}  // namespace enhancement_test
}  // namespace
