// The live renderer's pictures as the window shows them: frames decoded from lossless media the
// ffmpeg program made, drawn into a window of a private X server and read back, against a
// reference worked out here from the colour and placement rules: quadrant pictures in RGB and
// YCbCr, the aspect, fill, forced ratio, rotation and mirror framing with black bars, the five
// picture adjustments, a PQ grey tone-mapped by clipping, and output through an ICC profile.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <lcms2.h>
#include <sstream>

#include "common/ffmpeg_tool.h"
#include "common/temp_dir.h"
#include "x11_test_window.h"
#include "zandrel/platform_linux/window_surface.h"
#include "zandrel/render_placebo/placebo_live_renderer.h"
#include "zandrel/render_placebo/renderer_settings.h"
#include "zandrel/source/local_file_source.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace {
namespace pixels_test {

using namespace zandrel::render_placebo;
using namespace std::chrono_literals;
using testing_window::Rgb;
using testing_window::WindowImage;
using testing_window::X11TestWindow;
using zandrel::media::DecodedVideoFrame;
using zandrel::player_core::RenderStatus;
using zandrel::player_core::SharedVideoFrame;
namespace fs = std::filesystem;
namespace ts = testing_support;

constexpr int kFrameW = 64;
constexpr int kFrameH = 48;
constexpr double kPi = 3.14159265358979323846;

// ---- fixtures: planes written here, put into a lossless file by the ffmpeg program ----

// Quadrants top-left, top-right, bottom-left, bottom-right; all different, none at the limits,
// so that every turn, mirror and adjustment shows.
const std::array<Rgb, 4> kQuadrantRgb = {Rgb{200, 60, 40}, Rgb{40, 180, 90}, Rgb{50, 70, 210}, Rgb{230, 220, 120}};
// Limited-range Y, Cb, Cr per quadrant.
struct Ycc {
  int y, cb, cr;
};
const std::array<Ycc, 4> kQuadrantYcc = {Ycc{81, 100, 190}, Ycc{140, 90, 80}, Ycc{60, 200, 120}, Ycc{180, 100, 140}};

int quadrant_of(double sx, double sy) { return (sx >= kFrameW / 2.0 ? 1 : 0) + (sy >= kFrameH / 2.0 ? 2 : 0); }

fs::path make_fixture(const std::string& name, const std::string& pix_fmt, const std::string& raw,
                      std::vector<std::string> tags, const std::string& filter = "") {
  const fs::path dir = ZANDREL_PIXELS_FIXTURE_DIR;
  if (fs::exists(dir / name)) return dir / name;
  ts::TempDir work("pixels-raw");
  const fs::path raw_path = work.path() / "planes.raw";
  std::ofstream(raw_path, std::ios::binary).write(raw.data(), static_cast<std::streamsize>(raw.size()));
  std::vector<std::string> args = {
      "-f", "rawvideo",       "-pix_fmt", pix_fmt, "-s", std::to_string(kFrameW) + "x" + std::to_string(kFrameH),
      "-i", raw_path.string()};
  if (!filter.empty()) args.insert(args.end(), {"-vf", filter});
  args.insert(args.end(), {"-frames:v", "1", "-c:v", "ffv1", "-pix_fmt", pix_fmt});
  args.insert(args.end(), tags.begin(), tags.end());
  const fs::path out = ts::ffmpegFixture(dir, name, args);
  EXPECT_FALSE(out.empty()) << name;
  return out;
}

// Planar G, B, R (the order of gbrp), sRGB-tagged.
fs::path rgb_quadrants() {
  std::string raw(static_cast<size_t>(kFrameW) * kFrameH * 3, '\0');
  for (int y = 0; y < kFrameH; ++y)
    for (int x = 0; x < kFrameW; ++x) {
      const Rgb c = kQuadrantRgb[quadrant_of(x, y)];
      const size_t i = static_cast<size_t>(y) * kFrameW + x, plane = static_cast<size_t>(kFrameW) * kFrameH;
      raw[i] = static_cast<char>(c.g);
      raw[plane + i] = static_cast<char>(c.b);
      raw[2 * plane + i] = static_cast<char>(c.r);
    }
  return make_fixture("rgb_quadrants.mkv", "gbrp", raw,
                      {"-color_primaries", "bt709", "-color_trc", "iec61966-2-1", "-colorspace", "rgb"});
}

std::string ycc_planes() {
  std::string raw;
  for (int plane = 0; plane < 3; ++plane) {
    const int w = plane ? kFrameW / 2 : kFrameW, h = plane ? kFrameH / 2 : kFrameH;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const Ycc c = kQuadrantYcc[quadrant_of(x * kFrameW / w, y * kFrameH / h)];
        raw.push_back(static_cast<char>(plane == 0 ? c.y : plane == 1 ? c.cb : c.cr));
      }
  }
  return raw;
}
const std::vector<std::string> kBt709SrgbTags = {"-color_primaries", "bt709", "-color_trc",   "iec61966-2-1",
                                                 "-colorspace",      "bt709", "-color_range", "tv"};

fs::path yuv_quadrants() { return make_fixture("yuv_quadrants.mkv", "yuv420p", ycc_planes(), kBt709SrgbTags); }
fs::path yuv_quadrants_sar43() {
  // Version 3 of the codec carries the aspect in the picture, where the decoded frame takes it
  // from; the container's own aspect does not reach the frame.
  std::vector<std::string> tags = kBt709SrgbTags;
  tags.insert(tags.end(), {"-level", "3"});
  return make_fixture("yuv_quadrants_sar43.mkv", "yuv420p", ycc_planes(), tags, "setsar=4/3");
}

// A 10-bit PQ grey of 100 nits: limited-range code round(64 + 876 * PQ(100 / 10000)) = 509.
fs::path pq_grey() {
  std::string raw;
  auto put = [&](int v, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      raw.push_back(static_cast<char>(v & 0xff));
      raw.push_back(static_cast<char>(v >> 8));
    }
  };
  put(509, static_cast<size_t>(kFrameW) * kFrameH);
  put(512, static_cast<size_t>(kFrameW) * kFrameH / 2);
  return make_fixture(
      "pq_grey_100.mkv", "yuv420p10le", raw,
      {"-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc", "-color_range", "tv"});
}

SharedVideoFrame decode_first(const fs::path& file) {
  auto source = zandrel::open_local_file(file.string(), zandrel::CancelToken());
  if (!source.ok()) {
    ADD_FAILURE() << "cannot open " << file;
    return nullptr;
  }
  auto decoder = zandrel::media::open_video_decoder_sw(source.value(), std::nullopt, std::nullopt);
  if (!decoder.ok()) {
    ADD_FAILURE() << "no decoder for " << file;
    return nullptr;
  }
  auto frame = zandrel::media::decode_frame_near(decoder.value(), 0);
  if (!frame.ok()) {
    ADD_FAILURE() << zandrel::media::decode_error_text(frame.error());
    return nullptr;
  }
  return std::make_shared<const DecodedVideoFrame>(std::move(frame.value()));
}

// The same picture with another rotation of its own.
SharedVideoFrame rotated(const SharedVideoFrame& frame, int32_t degrees) {
  auto copy = zandrel::media::clone_video_frame(*frame);
  if (!copy) return nullptr;
  copy->rotation = degrees;
  return std::make_shared<const DecodedVideoFrame>(std::move(*copy));
}

// ---- the reference ----

double srgb_encode(double linear) {
  linear = std::clamp(linear, 0.0, 1.0);
  return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
}
int to_byte(double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

struct Adjust {
  float brightness = 0, contrast = 0, saturation = 0, gamma = 0, hue = 0;
};

// BT.709 (Kr 0.2126, Kb 0.0722). The adjustments as the colour-adjustment record documents them:
// saturation scales and hue turns the chroma vector, contrast is a gain and brightness an offset
// on the RGB result, gamma 1 + g raises it to 1 / (1 + g). The hue turns (Cb, Cr) towards +Cb
// for a positive angle, as the library turns it (its record leaves the sense open).
Rgb decode_adjusted(double y, double cb, double cr, const Adjust& a) {
  constexpr double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
  const double h = a.hue * kPi, s = 1 + a.saturation;
  const double cb2 = s * (cb * std::cos(h) + cr * std::sin(h));
  const double cr2 = s * (-cb * std::sin(h) + cr * std::cos(h));
  double rgb[3] = {y + 2 * (1 - kr) * cr2, y - (2 * kb * (1 - kb) * cb2 + 2 * kr * (1 - kr) * cr2) / kg,
                   y + 2 * (1 - kb) * cb2};
  int out[3];
  for (int i = 0; i < 3; ++i) {
    double v = std::max(0.0, (1 + a.contrast) * rgb[i] + a.brightness);
    out[i] = to_byte(std::pow(v, 1.0 / (1 + a.gamma)));
  }
  return {out[0], out[1], out[2]};
}
Rgb reference_ycc(const Ycc& c, const Adjust& a) {
  return decode_adjusted((c.y - 16) / 219.0, (c.cb - 128) / 224.0, (c.cr - 128) / 224.0, a);
}
Rgb reference_rgb(const Rgb& c, const Adjust& a) {
  constexpr double kr = 0.2126, kb = 0.0722;
  const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
  const double y = kr * r + (1 - kr - kb) * g + kb * b;
  return decode_adjusted(y, (b - y) / (2 * (1 - kb)), (r - y) / (2 * (1 - kr)), a);
}

// ST 2084 EOTF of a normalised code value, in cd/m².
double pq_nits(double e) {
  constexpr double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128, c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32,
                   c3 = 2392.0 / 4096 * 32;
  const double p = std::pow(e, 1 / m2);
  return 10000.0 * std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1 / m1);
}

// ---- placement reference ----

struct Box {
  double x0, y0, x1, y1;
  double w() const { return x1 - x0; }
  double h() const { return y1 - y0; }
};
// Centred, only ever shrinking one side.
Box with_aspect(Box b, double aspect) {
  const double cx = (b.x0 + b.x1) / 2, cy = (b.y0 + b.y1) / 2;
  if (b.w() / b.h() > aspect) {
    const double w = b.h() * aspect;
    b.x0 = cx - w / 2, b.x1 = cx + w / 2;
  } else {
    const double h = b.w() / aspect;
    b.y0 = cy - h / 2, b.y1 = cy + h / 2;
  }
  return b;
}

struct Framing {
  float forced_ratio = 0;
  bool fill = false;
  uint8_t rotation = 0;  // extra quarter turns
  bool mirror_h = false, mirror_v = false;
};

struct Expected {
  Box source;  // crop of the picture
  Box target;  // where it lands, before mirroring
  int turns = 0;
  bool mirror_h = false, mirror_v = false;
};

Expected expected_placement(int window_w, int window_h, double sar, int frame_turns, const Framing& f) {
  Expected e{{0, 0, double(kFrameW), double(kFrameH)}, {0, 0, double(window_w), double(window_h)}};
  e.turns = (frame_turns + f.rotation) % 4;
  e.mirror_h = f.mirror_h, e.mirror_v = f.mirror_v;
  const bool odd = e.turns % 2;
  const double a = f.fill ? e.target.w() / e.target.h() : f.forced_ratio;
  if (a > 0) {
    e.source = with_aspect(e.source, (odd ? 1 / a : a) / sar);
    e.target = with_aspect(e.target, a);
  } else {
    const double stretched = e.source.w() * sar / e.source.h();
    e.target = with_aspect(e.target, odd ? 1 / stretched : stretched);
  }
  return e;
}

// Which picture point a window point shows: clockwise quarter turns of the crop, then mirrors.
std::pair<double, double> source_point(const Expected& e, double wx, double wy) {
  double u = (wx - e.target.x0) / e.target.w(), v = (wy - e.target.y0) / e.target.h();
  if (e.mirror_h) u = 1 - u;
  if (e.mirror_v) v = 1 - v;
  double us = u, vs = v;
  switch (e.turns) {
    case 1:
      us = v, vs = 1 - u;
      break;
    case 2:
      us = 1 - u, vs = 1 - v;
      break;
    case 3:
      us = 1 - v, vs = u;
      break;
    default:
      break;
  }
  return {e.source.x0 + us * e.source.w(), e.source.y0 + vs * e.source.h()};
}

// What a window pixel must show; none near an edge of the picture or between two quadrants
// (filtering and chroma interpolation blur them).
std::optional<Rgb> expected_pixel(const Expected& e, int x, int y, const std::array<Rgb, 4>& quadrants) {
  constexpr double kMargin = 3.0;
  const double cx = x + 0.5, cy = y + 0.5;
  const bool inside = cx > e.target.x0 + kMargin && cx < e.target.x1 - kMargin && cy > e.target.y0 + kMargin &&
                      cy < e.target.y1 - kMargin;
  const bool outside = cx < e.target.x0 - kMargin || cx > e.target.x1 + kMargin || cy < e.target.y0 - kMargin ||
                       cy > e.target.y1 + kMargin;
  if (outside) return Rgb{0, 0, 0};
  if (!inside) return std::nullopt;
  std::optional<int> quadrant;
  for (double dx : {-kMargin, 0.0, kMargin})
    for (double dy : {-kMargin, 0.0, kMargin}) {
      const auto [sx, sy] = source_point(e, cx + dx, cy + dy);
      const int q = quadrant_of(sx, sy);
      if (quadrant && *quadrant != q) return std::nullopt;
      quadrant = q;
      // Chroma planes blur a couple of picture pixels on each side of a boundary.
      if (std::abs(sx - kFrameW / 2.0) < 2.5 || std::abs(sy - kFrameH / 2.0) < 2.5) return std::nullopt;
    }
  return quadrants[*quadrant];
}

// ---- comparing ----

using Comparison = testing_window::PixelComparison;

Comparison compare(const WindowImage& image, const std::function<std::optional<Rgb>(int, int)>& expected,
                   int tolerance) {
  return testing_window::compare_pixels(image, expected, tolerance, [](const Rgb& p) { return p == Rgb{}; },
                                        {"the window is all black", "not black:"});
}

// ---- the renderer in a window ----

class Screen {
 public:
  Screen(int width, int height) : window_(width, height) {
    if (!window_.ok()) return;
    zandrel::platform_linux::WindowSurface::Options options;
    options.display_name = window_.display_name();
    auto made = zandrel::platform_linux::create_window_surface(window_.window(), width, height, false, options);
    if (!made.surface) return;
    surface_ = made.surface;
    auto renderer = live_renderer_new(surface_, width, height, std::nullopt);
    if (renderer.ok()) renderer_ = renderer.value();
  }
  ~Screen() {
    renderer_.reset();  // before the surface it draws into
    surface_.reset();
  }
  bool ok() const { return renderer_ != nullptr; }

  // One picture with these settings, presented at the frame's time; the window read back once it
  // shows what `expected` asks for (or once the deadline passed).
  Comparison show(const SharedVideoFrame& frame, const RendererSettings& settings,
                  const std::function<std::optional<Rgb>(int, int)>& expected, int tolerance,
                  zandrel::player_core::RenderResult* result = nullptr) {
    renderer_->apply_video_params(render_settings_from(settings));
    renderer_->queue_reset();
    const auto pushed = renderer_->queue_push_frame(frame);
    EXPECT_TRUE(pushed.ok());
    const auto rendered = renderer_->render_frame(frame->pts_ms, 16666667ns, true);
    EXPECT_EQ(rendered.status, RenderStatus::Presented);
    if (result) *result = rendered;
    const WindowImage image =
        window_.read_until([&](const WindowImage& i) { return compare(i, expected, tolerance).wrong == 0; });
    return compare(image, expected, tolerance);
  }

  int width() const { return window_.width(); }
  int height() const { return window_.height(); }

 private:
  X11TestWindow window_;
  zandrel::platform_linux::SurfaceHandle surface_;
  std::shared_ptr<zandrel::player_core::LiveRenderer> renderer_;
};

#define EXPECT_PICTURE(comparison, what)                                                                               \
  do {                                                                                                                 \
    const Comparison c_ = (comparison);                                                                                \
    EXPECT_GT(c_.checked, 0) << what;                                                                                  \
    EXPECT_EQ(c_.wrong, 0) << what << ": " << c_.wrong << " of " << c_.checked << " pixels wrong, " << c_.first_wrong; \
  } while (0)

RendererSettings base_settings() {
  RendererSettings s;
  s.quality_preset = QualityPreset::PowerSaving;
  return s;
}

// ---- quadrants and adjustments, at the picture's own size ----

struct AdjustCase {
  const char* name;
  Adjust adjust;
};
const AdjustCase kAdjustCases[] = {
    {"neutral", {}},
    {"brightness +0.5", {.brightness = 0.5f}},
    {"brightness -0.5", {.brightness = -0.5f}},
    {"contrast +0.5", {.contrast = 0.5f}},
    {"contrast -0.5", {.contrast = -0.5f}},
    {"saturation +0.5", {.saturation = 0.5f}},
    {"saturation -0.5", {.saturation = -0.5f}},
    {"gamma +0.5", {.gamma = 0.5f}},
    {"gamma -0.5", {.gamma = -0.5f}},
    {"hue +0.5", {.hue = 0.5f}},
    {"hue -0.5", {.hue = -0.5f}},
    {"all at once", {.brightness = 0.1f, .contrast = 0.2f, .saturation = -0.3f, .gamma = 0.25f, .hue = 0.1f}},
};

RendererSettings adjusted(const Adjust& a) {
  RendererSettings s = base_settings();
  s.brightness = a.brightness, s.contrast = a.contrast, s.saturation = a.saturation, s.gamma = a.gamma, s.hue = a.hue;
  return s;
}

TEST(LiveRendererPixels, QuadrantsOfRgbAndYcbcrPicturesWithEachAdjustment) {
  const SharedVideoFrame rgb = decode_first(rgb_quadrants());
  const SharedVideoFrame ycc = decode_first(yuv_quadrants());
  ASSERT_TRUE(rgb && ycc);
  Screen screen(kFrameW, kFrameH);
  ASSERT_TRUE(screen.ok());
  const Expected same_size = expected_placement(kFrameW, kFrameH, 1.0, 0, {});
  for (const auto& c : kAdjustCases) {
    std::array<Rgb, 4> from_rgb, from_ycc;
    for (int q = 0; q < 4; ++q) {
      from_rgb[q] = reference_rgb(kQuadrantRgb[q], c.adjust);
      from_ycc[q] = reference_ycc(kQuadrantYcc[q], c.adjust);
    }
    EXPECT_PICTURE(
        screen.show(
            rgb, adjusted(c.adjust), [&](int x, int y) { return expected_pixel(same_size, x, y, from_rgb); }, 2),
        std::string("RGB, ") + c.name);
    EXPECT_PICTURE(
        screen.show(
            ycc, adjusted(c.adjust), [&](int x, int y) { return expected_pixel(same_size, x, y, from_ycc); }, 2),
        std::string("YCbCr, ") + c.name);
  }
}

// ---- framing in a wide window ----

struct FramingCase {
  const char* name;
  bool anamorphic;  // the SAR 4:3 picture
  int frame_degrees;
  Framing framing;
};
const FramingCase kFramingCases[] = {
    {"auto letterboxes a 4:3 picture", false, 0, {}},
    {"auto with SAR 4:3 fills 16:9", true, 0, {}},
    {"fill crops to the window", false, 0, {.fill = true}},
    {"forced 16:9", false, 0, {.forced_ratio = 1.7777778f}},
    {"forced 4:3 of an anamorphic picture", true, 0, {.forced_ratio = 1.3333334f}},
    {"forced 2.35", false, 0, {.forced_ratio = 2.35f}},
    {"a quarter turn", false, 0, {.rotation = 1}},
    {"270 with 4:3 crops to 3:4, mirrored", false, 0, {.forced_ratio = 1.3333334f, .rotation = 3, .mirror_h = true}},
    {"half turn mirrored vertically", false, 0, {.rotation = 2, .mirror_v = true}},
    {"quarter turn, both mirrors, fill", false, 0, {.fill = true, .rotation = 1, .mirror_h = true, .mirror_v = true}},
    {"the picture's own quarter turn", false, 90, {}},
    {"the picture's and an extra quarter turn", false, 90, {.rotation = 1}},
};

TEST(LiveRendererPixels, FramingRotationsMirrorsAndBlackBars) {
  const SharedVideoFrame square = decode_first(yuv_quadrants());
  const SharedVideoFrame anamorphic = decode_first(yuv_quadrants_sar43());
  ASSERT_TRUE(square && anamorphic);
  ASSERT_EQ(anamorphic->frame->sample_aspect_ratio.num * 3, anamorphic->frame->sample_aspect_ratio.den * 4);
  const SharedVideoFrame turned = rotated(square, 90);
  ASSERT_TRUE(turned);
  Screen screen(160, 90);
  ASSERT_TRUE(screen.ok());
  std::array<Rgb, 4> colours;
  for (int q = 0; q < 4; ++q) colours[q] = reference_ycc(kQuadrantYcc[q], {});
  for (const auto& c : kFramingCases) {
    const SharedVideoFrame& frame = c.anamorphic ? anamorphic : c.frame_degrees ? turned : square;
    RendererSettings s = base_settings();
    s.forced_ratio = c.framing.forced_ratio, s.fill = c.framing.fill, s.rotation = c.framing.rotation;
    s.mirror_horizontal = c.framing.mirror_h, s.mirror_vertical = c.framing.mirror_v;
    const Expected e = expected_placement(screen.width(), screen.height(), c.anamorphic ? 4.0 / 3 : 1.0,
                                          c.frame_degrees / 90, c.framing);
    EXPECT_PICTURE(screen.show(
                       frame, s, [&](int x, int y) { return expected_pixel(e, x, y, colours); }, 2),
                   c.name);
  }
}

// ---- tone mapping ----

TEST(LiveRendererPixels, PqGreyOf100NitsClippedIsItsShareOfSdrWhite) {
  const SharedVideoFrame grey = decode_first(pq_grey());
  ASSERT_TRUE(grey);
  // The reference works from the code value that was decoded.
  const int code = reinterpret_cast<const uint16_t*>(grey->frame->data[0])[0];
  ASSERT_EQ(code, 509);
  const double nits = pq_nits((code - 64) / 876.0);
  ASSERT_NEAR(nits, 100.0, 0.5);
  const int v = to_byte(srgb_encode(nits / 203.0));
  Screen screen(kFrameW, kFrameH);
  ASSERT_TRUE(screen.ok());
  RendererSettings s = base_settings();
  s.tone_mapping = ToneMappingMode::Clip;
  zandrel::player_core::RenderResult result;
  EXPECT_PICTURE(screen.show(
                     grey, s,
                     [&](int, int) {
                       return std::optional<Rgb>(Rgb{v, v, v});
                     },
                     3, &result),
                 "PQ grey");
  // Headroom 1: drawn as SDR.
  EXPECT_EQ(result.description.output_mode, "SDR sRGB");
}

// ---- ICC output ----

std::vector<uint8_t> linear_srgb_profile() {
  const cmsCIExyY white{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
  cmsToneCurve* curves[3] = {linear, linear, linear};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(linear);
  cmsUInt32Number size = 0;
  std::vector<uint8_t> bytes;
  if (profile && cmsSaveProfileToMem(profile, nullptr, &size)) {
    bytes.resize(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
  }
  if (profile) cmsCloseProfile(profile);
  return bytes;
}

// lcms2's own transform of the sRGB colours into the profile.
std::array<Rgb, 4> through_profile(const std::vector<uint8_t>& icc, const std::array<Rgb, 4>& colours) {
  std::array<Rgb, 4> out{};
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHPROFILE target = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  cmsHTRANSFORM t = cmsCreateTransform(srgb, TYPE_RGB_8, target, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
  for (size_t q = 0; q < colours.size() && t; ++q) {
    const uint8_t in[3] = {uint8_t(colours[q].r), uint8_t(colours[q].g), uint8_t(colours[q].b)};
    uint8_t res[3];
    cmsDoTransform(t, in, res, 1);
    out[q] = {res[0], res[1], res[2]};
  }
  if (t) cmsDeleteTransform(t);
  cmsCloseProfile(target);
  cmsCloseProfile(srgb);
  return out;
}

TEST(LiveRendererPixels, IccProfileOutputAndProfilesThatAreNotValid) {
  const SharedVideoFrame rgb = decode_first(rgb_quadrants());
  ASSERT_TRUE(rgb);
  const std::vector<uint8_t> icc = linear_srgb_profile();
  ASSERT_GE(icc.size(), 128u);
  const std::array<Rgb, 4> via_profile = through_profile(icc, kQuadrantRgb);
  // The profile must change the picture, or the comparison would show nothing.
  ASSERT_GT(std::abs(via_profile[0].g - kQuadrantRgb[0].g), 10);

  std::vector<uint8_t> short_profile(icc.begin(), icc.begin() + 127);
  std::vector<uint8_t> no_signature = icc;
  no_signature[36] = 'x';
  struct Case {
    const char* name;
    std::vector<uint8_t> profile;
    ColorManagementMode mode;
    const char* output_mode;
    const std::array<Rgb, 4>& colours;
  };
  const Case cases[] = {
      {"gamma 1.0 profile", icc, ColorManagementMode::IccProfile, "SDR ICC", via_profile},
      {"127 bytes", short_profile, ColorManagementMode::IccProfile, "SDR sRGB", kQuadrantRgb},
      {"no acsp", no_signature, ColorManagementMode::IccProfile, "SDR sRGB", kQuadrantRgb},
      {"valid profile, system colour management", icc, ColorManagementMode::System, "SDR sRGB", kQuadrantRgb},
      {"the profile again after the others", icc, ColorManagementMode::IccProfile, "SDR ICC", via_profile},
  };
  Screen screen(kFrameW, kFrameH);
  ASSERT_TRUE(screen.ok());
  const Expected same_size = expected_placement(kFrameW, kFrameH, 1.0, 0, {});
  for (const auto& c : cases) {
    RendererSettings s = base_settings();
    s.color_management = c.mode;
    s.icc_profile = c.profile;
    zandrel::player_core::RenderResult result;
    EXPECT_PICTURE(screen.show(
                       rgb, s, [&](int x, int y) { return expected_pixel(same_size, x, y, c.colours); }, 3, &result),
                   c.name);
    EXPECT_EQ(result.description.output_mode, c.output_mode) << c.name;
  }
}

}  // namespace pixels_test
}  // namespace
