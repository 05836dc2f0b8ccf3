// The offscreen renderer on the shared headless device (lavapipe): pictures downloaded from the
// GPU and compared per pixel with a double-precision reference of the placement and colour
// rules, sizes refused before the GPU, pictures that must not be made, the PNG of a picture,
// screenshots under either colour management, subtitle slots, the reused target, the shared
// device and the shader cache file.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <lcms2.h>
#include <libplacebo/vulkan.h>
#include <limits>
#include <thread>
#include <vector>

#include "common/cpu_pin.h"
#include "common/temp_dir.h"
#include "headless_gpu.h"
#include "offscreen_renderer_stats.h"
#include "platform/gpu_drain.h"
#include "zandrel/player_core/presentation/capture.h"
#include "zandrel/render_placebo/placebo_offscreen_renderer.h"
#include "zandrel/render_placebo/renderer_settings.h"
#include "zandrel/render_placebo/shader_cache_file.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace {
namespace offscreen_renderer_test {

namespace fs = std::filesystem;
namespace pc = zandrel::player_core;
namespace rp = zandrel::render_placebo;
using zandrel::media::DecodedVideoFrame;

struct Rgb {
  double r = 0, g = 0, b = 0;
};
struct Yuv {
  int y = 0, u = 0, v = 0;
};

// Limited-range BT.709 of an sRGB-encoded colour (the frames are tagged with the sRGB transfer,
// so that the target's sRGB encoding leaves the decoded values as they are).
Yuv to_yuv(Rgb c) {
  const double y = 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
  const double u = (c.b - y) / 1.8556, v = (c.r - y) / 1.5748;
  return {static_cast<int>(std::lround(16 + 219 * y)), static_cast<int>(std::lround(128 + 224 * u)),
          static_cast<int>(std::lround(128 + 224 * v))};
}
Rgb to_rgb(Yuv c) {
  const double y = (c.y - 16) / 219.0, u = (c.u - 128) / 224.0, v = (c.v - 128) / 224.0;
  return {y + 1.5748 * v, y - 0.1873 * u - 0.4681 * v, y + 1.8556 * u};
}
int to_byte(double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); }

// Four flat quadrants: top left, top right, bottom left, bottom right.
const Rgb kQuadrants[4] = {{0.8, 0.2, 0.25}, {0.2, 0.7, 0.3}, {0.25, 0.3, 0.85}, {0.6, 0.6, 0.55}};

Yuv quadrant_yuv(int x, int y, int w, int h) { return to_yuv(kQuadrants[(y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0)]); }

DecodedVideoFrame quadrant_frame(int w, int h, int32_t rotation = 0) {
  AVFrame* f = av_frame_alloc();
  f->width = w;
  f->height = h;
  f->format = AV_PIX_FMT_YUV420P;
  f->color_range = AVCOL_RANGE_MPEG;
  f->colorspace = AVCOL_SPC_BT709;
  f->color_primaries = AVCOL_PRI_BT709;
  f->color_trc = AVCOL_TRC_IEC61966_2_1;
  f->sample_aspect_ratio = {1, 1};
  EXPECT_GE(av_frame_get_buffer(f, 0), 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) f->data[0][y * f->linesize[0] + x] = static_cast<uint8_t>(quadrant_yuv(x, y, w, h).y);
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w / 2; ++x) {
      const Yuv c = quadrant_yuv(2 * x, 2 * y, w, h);
      f->data[1][y * f->linesize[1] + x] = static_cast<uint8_t>(c.u);
      f->data[2][y * f->linesize[2] + x] = static_cast<uint8_t>(c.v);
    }
  DecodedVideoFrame d;
  d.frame.reset(f);
  d.rotation = rotation;
  d.transfer = "srgb";
  return d;
}

pc::RenderSettings fast_settings(rp::ColorManagementMode cm = rp::ColorManagementMode::System,
                                 std::optional<std::vector<uint8_t>> icc = std::nullopt) {
  rp::RendererSettings s;
  s.quality_preset = rp::QualityPreset::PowerSaving;
  s.color_management = cm;
  s.icc_profile = std::move(icc);
  return rp::render_settings_from(s);
}

std::unique_ptr<pc::OffscreenRenderer> make_renderer(const std::optional<std::string>& cache_dir = std::nullopt,
                                                     bool fast = true) {
  auto made = rp::offscreen_renderer_new(cache_dir);
  EXPECT_TRUE(made.ok()) << (made.ok() ? "" : pc::render_error_text(made.error()));
  if (!made.ok()) return nullptr;
  if (fast) made.value()->apply_video_params(fast_settings());
  return std::move(made.value());
}

rp::OffscreenRendererStats stats(const pc::OffscreenRenderer& r) { return rp::offscreen_renderer_stats(r).value(); }

struct Pixel {
  int r, g, b, a;
};
Pixel at(const pc::RgbaPicture& p, int x, int y) {
  const uint8_t* q = &p.bytes[(static_cast<size_t>(y) * p.width + x) * 4];
  return {q[0], q[1], q[2], q[3]};
}

// How far a rendered pixel is from the expected colour (the largest channel difference).
int distance(Pixel p, Rgb want) {
  return std::max({std::abs(p.r - to_byte(want.r)), std::abs(p.g - to_byte(want.g)), std::abs(p.b - to_byte(want.b))});
}

// A linear-light profile on the sRGB primaries: mid tones come out visibly different through it.
std::vector<uint8_t> linear_icc_profile() {
  const cmsCIExyY white{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
  cmsToneCurve* curves[3] = {linear, linear, linear};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(linear);
  std::vector<uint8_t> bytes;
  cmsUInt32Number size = 0;
  if (profile && cmsSaveProfileToMem(profile, nullptr, &size)) {
    bytes.resize(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
  }
  if (profile) cmsCloseProfile(profile);
  return bytes;
}

// FFmpeg's PNG decoder as an independent reader: RGBA rows, top first.
std::optional<pc::RgbaPicture> decode_png(const std::vector<uint8_t>& png) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
  if (!codec) return std::nullopt;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::optional<pc::RgbaPicture> out;
  if (avcodec_open2(ctx, codec, nullptr) == 0 && av_new_packet(pkt, static_cast<int>(png.size())) == 0) {
    std::copy(png.begin(), png.end(), pkt->data);
    if (avcodec_send_packet(ctx, pkt) == 0 && avcodec_receive_frame(ctx, frame) == 0 &&
        frame->format == AV_PIX_FMT_RGBA) {
      pc::RgbaPicture p;
      p.width = static_cast<uint32_t>(frame->width);
      p.height = static_cast<uint32_t>(frame->height);
      for (int y = 0; y < frame->height; ++y) {
        const uint8_t* row = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
        p.bytes.insert(p.bytes.end(), row, row + static_cast<ptrdiff_t>(frame->width) * 4);
      }
      out = std::move(p);
    }
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return out;
}

// ---------------------------------------------------------------------------------------------

TEST(OffscreenRenderer, SizesOutsideTheLimitsAreRefusedBeforeTheGpu) {
  auto r = make_renderer();
  ASSERT_TRUE(r);
  const auto frame = quadrant_frame(64, 36);
  const int64_t big = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t w, h;
  };
  for (const Case c : {Case{0, 100}, Case{100, 0}, Case{-1, 100}, Case{100, -1}, Case{big, 2}, Case{big, big},
                       Case{16385, 1}, Case{1, 16385}, Case{8193, 8193}}) {
    auto out = r->render_frame_to_rgba(frame, c.w, c.h);
    ASSERT_FALSE(out.ok()) << c.w << "x" << c.h;
    EXPECT_EQ(pc::render_error_text(out.error()), "decoded frame has invalid dimensions") << c.w << "x" << c.h;
  }
  EXPECT_EQ(stats(*r).target_allocations, 0u);
  EXPECT_EQ(stats(*r).renders, 0u);
  // The largest side the device takes is still a picture.
  auto widest = r->render_frame_to_rgba(frame, 16384, 1);
  ASSERT_TRUE(widest.ok()) << pc::render_error_text(widest.error());
  EXPECT_EQ(widest.value().bytes.size(), 16384u * 4);
}

// What the settings turn comes on top of the stream's own rotation, and a profile taken away
// leaves the picture as it was before it came.
TEST(OffscreenRenderer, TheSettingsRotationAddsToTheStreamsAndAClearedProfileIsGone) {
  auto r = make_renderer();
  ASSERT_TRUE(r);
  auto turned_by_stream = r->render_frame_to_rgba(quadrant_frame(64, 36, 90), 72, 72);
  rp::RendererSettings s;
  s.quality_preset = rp::QualityPreset::PowerSaving;
  s.rotation = 1;
  r->apply_video_params(rp::render_settings_from(s));
  auto turned_by_settings = r->render_frame_to_rgba(quadrant_frame(64, 36), 72, 72);
  auto turned_twice = r->render_frame_to_rgba(quadrant_frame(64, 36, 90), 72, 72);
  ASSERT_TRUE(turned_by_stream.ok() && turned_by_settings.ok() && turned_twice.ok());
  EXPECT_EQ(turned_by_settings.value().bytes, turned_by_stream.value().bytes);
  auto upside_down = make_renderer();
  ASSERT_TRUE(upside_down);
  auto by_stream_180 = upside_down->render_frame_to_rgba(quadrant_frame(64, 36, 180), 72, 72);
  ASSERT_TRUE(by_stream_180.ok());
  EXPECT_EQ(turned_twice.value().bytes, by_stream_180.value().bytes);

  const auto icc = linear_icc_profile();
  auto plain = make_renderer();
  ASSERT_TRUE(plain);
  const auto frame = quadrant_frame(64, 36);
  auto before = plain->render_frame_to_rgba(frame, 64, 36);
  plain->apply_video_params(fast_settings(rp::ColorManagementMode::IccProfile, icc));
  auto profiled = plain->render_frame_to_rgba(frame, 64, 36);
  plain->apply_video_params(fast_settings(rp::ColorManagementMode::IccProfile, std::vector<uint8_t>{}));
  auto cleared = plain->render_frame_to_rgba(frame, 64, 36);
  ASSERT_TRUE(before.ok() && profiled.ok() && cleared.ok());
  EXPECT_NE(profiled.value().bytes, before.value().bytes);
  EXPECT_EQ(cleared.value().bytes, before.value().bytes);
}

// A picture turned a quarter clockwise by its stream stands upright, fitted into the target
// between black bars, on both presets (Balanced scales with Lanczos and debands), enlarged and
// shrunk as a thumbnail is (sampled directly on the software rasteriser).
TEST(OffscreenRenderer, ARotatedPictureIsLetterboxedUpright) {
  struct Case {
    int src_w, src_h, w, h;
  };
  for (const auto [kSrcW, kSrcH, kW, kH] : {Case{64, 36, 128, 72}, Case{512, 288, 128, 72}})
    for (const auto preset : {rp::QualityPreset::PowerSaving, rp::QualityPreset::Balanced}) {
      SCOPED_TRACE(static_cast<int>(preset));
      SCOPED_TRACE(kSrcW);
      auto r = make_renderer(std::nullopt, false);
      ASSERT_TRUE(r);
      rp::RendererSettings s;
      s.quality_preset = preset;
      r->apply_video_params(rp::render_settings_from(s));
      auto out = r->render_frame_to_rgba(quadrant_frame(kSrcW, kSrcH, 90), kW, kH);
      ASSERT_TRUE(out.ok()) << pc::render_error_text(out.error());
      const auto& p = out.value();
      ASSERT_EQ(p.width, static_cast<uint32_t>(kW));
      ASSERT_EQ(p.height, static_cast<uint32_t>(kH));

      // Upright the picture is 36x64; fitted to the target's height it is 40.5 wide, centred.
      const double scale = static_cast<double>(kH) / kSrcW;
      const double x0 = (kW - kSrcH * scale) / 2, x1 = x0 + kSrcH * scale;
      int checked_picture = 0, checked_bars = 0, worst = 0;
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
          const double cx = x + 0.5, cy = y + 0.5;
          const Pixel px = at(p, x, y);
          EXPECT_EQ(px.a, 255);
          if (cx < x0 - 1.5 || cx > x1 + 1.5) {
            EXPECT_EQ(distance(px, {0, 0, 0}), 0) << x << "," << y;
            ++checked_bars;
            continue;
          }
          // Upright (u, v) comes from the source's (v, H - u): its left column read upwards is
          // the top row.
          const double u = (cx - x0) / scale, v = cy / scale;
          const double sx = v, sy = kSrcH - u;
          const double margin = 4.0;  // beyond the Lanczos kernel and the chroma upsampling
          if (u < margin || u > kSrcH - margin || v < margin || v > kSrcW - margin) continue;
          if (std::abs(sx - kSrcW / 2.0) < margin || std::abs(sy - kSrcH / 2.0) < margin) continue;
          const Rgb want = to_rgb(quadrant_yuv(static_cast<int>(sx), static_cast<int>(sy), kSrcW, kSrcH));
          const int d = distance(px, want);
          worst = std::max(worst, d);
          EXPECT_LE(d, 2) << x << "," << y;
          ++checked_picture;
        }
      EXPECT_GT(checked_picture, 800);
      EXPECT_GT(checked_bars, 80 * kH);
      EXPECT_LE(worst, 2);
    }
}

// Balanced shrinks with EWA Lanczos on a real GPU; on the software rasteriser (which hangs
// under EWA Lanczos shrinking 1.5x or more) the renderer must still finish.
TEST(OffscreenRenderer, BalancedShrinksOnTheSoftwareRasteriser) {
  auto r = make_renderer(std::nullopt, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(stats(*r).cpu_device);
  auto out = r->render_frame_to_rgba(quadrant_frame(128, 72), 64, 36);
  ASSERT_TRUE(out.ok()) << pc::render_error_text(out.error());
  for (int q = 0; q < 4; ++q) {
    const int x = q % 2 ? 48 : 16, y = q / 2 ? 27 : 9;
    EXPECT_LE(distance(at(out.value(), x, y), to_rgb(to_yuv(kQuadrants[q]))), 2) << q;
  }
}

TEST(OffscreenRenderer, DolbyVisionProfileFiveNeedsItsReshapingData) {
  auto r = make_renderer();
  ASSERT_TRUE(r);
  struct Case {
    bool dovi;
    uint8_t profile;
    bool rpu;
    bool renders;
  };
  for (const Case c : {Case{true, 5, false, false}, Case{true, 5, true, true}, Case{true, 8, false, true},
                       Case{false, 0, false, true}}) {
    auto frame = quadrant_frame(64, 36);
    frame.has_dolby_vision = c.dovi;
    frame.dolby_vision_profile = c.profile;
    frame.has_dolby_vision_rpu = c.rpu;
    auto out = r->render_frame_to_rgba(frame, 64, 36);
    EXPECT_EQ(out.ok(), c.renders) << int{c.profile} << " rpu " << c.rpu;
    if (!out.ok()) {
      EXPECT_EQ(pc::render_error_text(out.error()), "libplacebo failed to render the decoded frame");
    }
  }
}

TEST(OffscreenRenderer, ThePngOfAPictureDecodesToTheSameRgba) {
  auto r = make_renderer();
  ASSERT_TRUE(r);
  auto out = r->render_frame_to_rgba(quadrant_frame(64, 36, 270), 50, 30);
  ASSERT_TRUE(out.ok());
  auto png = pc::encode_png_image(out.value());
  ASSERT_TRUE(png.ok());
  const auto decoded = decode_png(png.value());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 50u);
  EXPECT_EQ(decoded->height, 30u);
  EXPECT_EQ(decoded->bytes, out.value().bytes);
}

// Screenshots never use the display's profile; a renderer told to use it does change the picture.
TEST(OffscreenRenderer, AScreenshotUnderTheIccProfileEqualsTheSystemOne) {
  const auto icc = linear_icc_profile();
  ASSERT_TRUE(rp::icc_profile_valid(icc));
  auto shot = [&](rp::ColorManagementMode cm) {
    pc::CapturedFrame capture;
    capture.frame = quadrant_frame(64, 36);
    capture.output_width = 128;
    capture.output_height = 72;
    capture.video_rect_width = 128;
    capture.video_rect_height = 72;
    auto png =
        pc::render_screenshot(std::move(capture), fast_settings(cm, icc), false, rp::placebo_offscreen_renderers());
    EXPECT_TRUE(png.ok()) << (png.ok() ? "" : png.error());
    return png.ok() ? *png.value().png_bytes : std::vector<uint8_t>{};
  };
  const auto system = shot(rp::ColorManagementMode::System);
  ASSERT_FALSE(system.empty());
  EXPECT_EQ(shot(rp::ColorManagementMode::IccProfile), system);

  auto r = make_renderer();
  ASSERT_TRUE(r);
  const auto frame = quadrant_frame(64, 36);
  auto plain = r->render_frame_to_rgba(frame, 64, 36);
  r->apply_video_params(fast_settings(rp::ColorManagementMode::IccProfile, icc));
  auto profiled = r->render_frame_to_rgba(frame, 64, 36);
  ASSERT_TRUE(plain.ok() && profiled.ok());
  EXPECT_GT(distance(at(profiled.value(), 16, 9), to_rgb(to_yuv(kQuadrants[0]))), 20);
  EXPECT_LE(distance(at(plain.value(), 16, 9), to_rgb(to_yuv(kQuadrants[0]))), 2);
}

TEST(OffscreenRenderer, TheTargetIsReusedWhileTheSizeStays) {
  auto r = make_renderer();
  ASSERT_TRUE(r);
  const auto frame = quadrant_frame(64, 36);
  struct Step {
    int64_t w, h;
    uint64_t allocations;
  };
  std::vector<uint8_t> first;
  for (const Step s : {Step{64, 36, 1}, Step{64, 36, 1}, Step{32, 18, 2}, Step{64, 36, 3}}) {
    auto out = r->render_frame_to_rgba(frame, s.w, s.h);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(stats(*r).target_allocations, s.allocations) << s.w << "x" << s.h;
    // A reused target holds nothing of the picture before.
    if (s.w == 64 && first.empty()) first = out.value().bytes;
    if (s.w == 64) {
      EXPECT_EQ(out.value().bytes, first);
    }
  }
  EXPECT_EQ(stats(*r).renders, 4u);
}

TEST(OffscreenRenderer, SubtitleSlotsAreDrawnOverThePicture) {
  auto r = make_renderer();
  ASSERT_TRUE(r);
  // Red, opaque, 32x16 at (16, 16) on a canvas the size of the picture; a half-transparent
  // white one in the secondary slot at (80, 40).
  std::vector<uint8_t> red(32 * 16 * 4), white(16 * 16 * 4);
  for (size_t i = 0; i < red.size(); i += 4) red[i] = 255, red[i + 3] = 255;
  for (size_t i = 0; i < white.size(); i += 4) white[i] = white[i + 1] = white[i + 2] = 255, white[i + 3] = 128;
  const zandrel::subtitles::OverlayRectRecord primary{16, 16, 32, 16, red.data()};
  const zandrel::subtitles::OverlayRectRecord secondary{80, 40, 16, 16, white.data()};
  ASSERT_TRUE(r->set_subtitle_overlay(0, 128, 72, &primary, 1, 203.0f, 1.0f, -1.0f));
  ASSERT_TRUE(r->set_subtitle_overlay(1, 128, 72, &secondary, 1, 203.0f, 1.0f, -1.0f));
  auto out = r->render_frame_to_rgba(quadrant_frame(128, 72), 128, 72);
  ASSERT_TRUE(out.ok());
  const auto& p = out.value();
  EXPECT_LE(distance(at(p, 30, 22), {1, 0, 0}), 1);
  EXPECT_LE(distance(at(p, 17, 17), {1, 0, 0}), 1);
  // Straight alpha over the bottom-right quadrant, blended in the sRGB-encoded values.
  const Rgb under = to_rgb(to_yuv(kQuadrants[3]));
  const double a = 128 / 255.0;
  EXPECT_LE(distance(at(p, 88, 48), {a + (1 - a) * under.r, a + (1 - a) * under.g, a + (1 - a) * under.b}), 3);
  // Outside the images the picture is untouched.
  EXPECT_LE(distance(at(p, 10, 10), to_rgb(to_yuv(kQuadrants[0]))), 2);
  EXPECT_LE(distance(at(p, 60, 28), to_rgb(to_yuv(kQuadrants[0]))), 2);

  // An emptied primary slot keeps the secondary's image.
  ASSERT_TRUE(r->set_subtitle_overlay(0, 0, 0, nullptr, 0, 203.0f, 1.0f, -1.0f));
  auto again = r->render_frame_to_rgba(quadrant_frame(128, 72), 128, 72);
  ASSERT_TRUE(again.ok());
  EXPECT_LE(distance(at(again.value(), 30, 22), to_rgb(to_yuv(kQuadrants[0]))), 2);
  EXPECT_EQ(at(again.value(), 88, 48).r, at(p, 88, 48).r);
}

// One device for every renderer while one holds it; renderers on two threads at once draw the
// same pictures as one alone.
TEST(OffscreenRenderer, RenderersShareOneDeviceAcrossThreads) {
  auto held = rp::HeadlessGpu::shared();
  ASSERT_TRUE(held);
  EXPECT_EQ(rp::HeadlessGpu::shared().get(), held.get());

  const auto frame = quadrant_frame(64, 36, 180);
  auto reference = make_renderer();
  ASSERT_TRUE(reference);
  const auto want = reference->render_frame_to_rgba(frame, 48, 27);
  ASSERT_TRUE(want.ok());
  std::atomic<int> same{0};
  auto work = [&] {
    auto r = make_renderer();
    if (!r) return;
    for (int i = 0; i < 3; ++i) {
      auto out = r->render_frame_to_rgba(frame, 48, 27);
      if (out.ok() && out.value().bytes == want.value().bytes) ++same;
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(same.load(), 6);

  // Once nothing holds it, the next renderer makes a device again.
  reference.reset();
  held.reset();
  auto fresh = make_renderer();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->render_frame_to_rgba(frame, 48, 27).ok());
}

// Pictures in a row as preview workers make them (the default preset, 720p shrunk to 320 and
// 720 wide, a kept renderer and a fresh one each turn) on two threads, the kept one with
// subtitle images changing between many and one. Every batch signals a semaphore per texture
// and buffer it used, one by one after the first: a texture destroyed as soon as the first is
// seen had its semaphore written after free, and the software driver's submit thread crashed,
// corrupted the heap or waited for good on a lock in freed memory (the time-out catches that).
// So the semaphores are set aside until the next drain. Subtitle images are uploaded under the
// device's draw lock, as draws are: two threads submitting at once crash the driver too.
TEST(OffscreenRendererInARow, ThumbnailsOnTwoThreadsAllFinish) {
  // Two CPUs, as the hangs were seen: the device's threads, made next, keep them.
  const testing_support::PinnedToFirstCpus two_cpus(2);
  ASSERT_TRUE(two_cpus.pinned());
  auto held = rp::HeadlessGpu::shared();
  ASSERT_TRUE(held);
  const pl_vulkan vk = pl_vulkan_get(held->gpu());
  ASSERT_TRUE(vk);
  const auto frame = quadrant_frame(1280, 720);
  constexpr int kPictures = 100;
  std::atomic<int> made{0};
  std::atomic<size_t> most_set_aside{0};
  // Many subtitle images in every other picture: a batch then signals one semaphore per image,
  // and the next turn destroys all but one of them.
  std::vector<uint8_t> dot(4 * 4 * 4, 255);
  std::vector<zandrel::subtitles::OverlayRectRecord> dots;
  for (int i = 0; i < 64; ++i) dots.push_back({(i % 16) * 20, (i / 16) * 20, 4, 4, dot.data()});
  auto work = [&] {
    auto kept = make_renderer(std::nullopt, false);
    for (int i = 0; kept && i < kPictures; ++i) {
      EXPECT_TRUE(kept->set_subtitle_overlay(0, 1280, 720, dots.data(), i % 2 ? 1 : 64, 203.0f, 1.0f, -1.0f));
      auto fresh = make_renderer(std::nullopt, false);
      if (!fresh) return;
      // The thumbnail is sampled directly; the larger picture goes through the filtered shrink
      // and its intermediate textures.
      if (kept->render_frame_to_rgba(frame, 320, 180).ok()) ++made;
      if (fresh->render_frame_to_rgba(frame, 720, 405).ok()) ++made;
      const size_t now = velmora::platform::semaphores_set_aside(vk->device);
      size_t seen = most_set_aside.load();
      while (now > seen && !most_set_aside.compare_exchange_weak(seen, now)) {
      }
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(made.load(), 4 * kPictures);
  EXPECT_GT(most_set_aside.load(), 0u) << "the device's semaphores are destroyed at once";
  // Only what a picture or two destroyed waits for a drain: nothing piles up.
  EXPECT_LT(most_set_aside.load(), 200u);
  // The device's destruction destroys what the last pictures set aside.
  const VkDevice device = vk->device;
  held.reset();
  EXPECT_EQ(velmora::platform::semaphores_set_aside(device), 0u);
}

TEST(OffscreenRenderer, TheShaderCacheIsWrittenOnRelease) {
  testing_support::TempDir dir("zandrel-offscreen");
  const fs::path file = dir.path() / "shaders" / rp::kHeadlessShaderCacheName;
  {
    auto r = make_renderer(dir.path().string());
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->render_frame_to_rgba(quadrant_frame(64, 36), 32, 18).ok());
    EXPECT_FALSE(fs::exists(file));
  }
  ASSERT_TRUE(fs::exists(file));
  const std::string bytes = testing_support::readFile(file);
  const auto payload =
      rp::shader_cache_payload(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(payload);
  EXPECT_GT(rp::shader_cache_program_count(*payload).value_or(0), 0u);
  // A renderer that loaded it and compiled nothing new leaves the file as it was.
  const auto written = fs::last_write_time(file);
  {
    auto r = make_renderer(dir.path().string());
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->render_frame_to_rgba(quadrant_frame(64, 36), 32, 18).ok());
  }
  EXPECT_EQ(testing_support::readFile(file), bytes);
  EXPECT_EQ(fs::last_write_time(file), written);
}

}  // namespace offscreen_renderer_test
}  // namespace
