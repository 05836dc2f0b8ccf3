// The live renderer in a window of a private X server on lavapipe: what a tick answers (failure,
// presented, nothing new), that every pushed picture is let go exactly once on every path, the
// clock position that never goes back, resizes, HDR refused by the SDR-only swapchain, the two
// subtitle slots with their refusals, and teardown with pictures still queued.

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

#include "common/temp_dir.h"
#include "x11_test_window.h"
#include "zandrel/platform_linux/window_surface.h"
#include "zandrel/render_placebo/placebo_live_renderer.h"
#include "zandrel/render_placebo/renderer_settings.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace {
namespace live_test {

using namespace zandrel::render_placebo;
using namespace std::chrono_literals;
using testing_window::Rgb;
using testing_window::WindowImage;
using testing_window::X11TestWindow;
using zandrel::media::DecodedVideoFrame;
using zandrel::player_core::RenderError;
using zandrel::player_core::RenderResult;
using zandrel::player_core::RenderStatus;
using zandrel::player_core::SharedVideoFrame;
using zandrel::subtitles::OverlayRectRecord;

constexpr int kW = 64;
constexpr int kH = 48;
constexpr auto kVsync = 16666667ns;

// Counts the engine's releases: the renderer lets go of its reference, the deleter runs.
struct Releases {
  std::atomic<int> count{0};
};

struct Yuv {
  int y, cb, cr;
};
constexpr Yuv kGrey{100, 128, 128};
constexpr Yuv kBlackYuv{16, 128, 128};

// A solid limited-range BT.709 picture, made by hand.
AVFrame* solid_frame(Yuv c, AVPixelFormat format = AV_PIX_FMT_YUV420P, int w = kW, int h = kH) {
  AVFrame* f = av_frame_alloc();
  f->width = w;
  f->height = h;
  f->format = format;
  f->color_range = AVCOL_RANGE_MPEG;
  f->colorspace = AVCOL_SPC_BT709;
  f->color_primaries = AVCOL_PRI_BT709;
  f->color_trc = AVCOL_TRC_BT709;
  if (av_frame_get_buffer(f, 0) < 0) {
    av_frame_free(&f);
    return nullptr;
  }
  if (format == AV_PIX_FMT_YUV420P) {
    for (int y = 0; y < h; ++y) std::fill_n(f->data[0] + y * f->linesize[0], w, static_cast<uint8_t>(c.y));
    for (int y = 0; y < (h + 1) / 2; ++y) {
      std::fill_n(f->data[1] + y * f->linesize[1], (w + 1) / 2, static_cast<uint8_t>(c.cb));
      std::fill_n(f->data[2] + y * f->linesize[2], (w + 1) / 2, static_cast<uint8_t>(c.cr));
    }
  } else if (format == AV_PIX_FMT_YUV420P10LE) {
    auto fill16 = [](uint8_t* row, int n, int v) {
      auto* p = reinterpret_cast<uint16_t*>(row);
      std::fill_n(p, n, static_cast<uint16_t>(v));
    };
    for (int y = 0; y < h; ++y) fill16(f->data[0] + y * f->linesize[0], w, c.y);
    for (int y = 0; y < (h + 1) / 2; ++y) {
      fill16(f->data[1] + y * f->linesize[1], (w + 1) / 2, c.cb);
      fill16(f->data[2] + y * f->linesize[2], (w + 1) / 2, c.cr);
    }
  }
  return f;
}

SharedVideoFrame make_frame(int64_t pts_ms, Releases* releases, AVFrame* av = nullptr) {
  auto* d = new DecodedVideoFrame();
  d->pts_ms = pts_ms;
  d->duration_ms = 40;
  d->frame.reset(av ? av : solid_frame(kGrey));
  d->transfer = "bt709";
  return SharedVideoFrame(d, [releases](const DecodedVideoFrame* p) {
    if (releases) releases->count.fetch_add(1);
    delete p;
  });
}

SharedVideoFrame make_pq_frame(int64_t pts_ms, Releases* releases) {
  AVFrame* av = solid_frame({509, 512, 512}, AV_PIX_FMT_YUV420P10LE);
  av->color_primaries = AVCOL_PRI_BT2020;
  av->color_trc = AVCOL_TRC_SMPTE2084;
  av->colorspace = AVCOL_SPC_BT2020_NCL;
  SharedVideoFrame f = make_frame(pts_ms, releases, av);
  const_cast<DecodedVideoFrame&>(*f).transfer = "smpte2084";
  return f;
}

bool near(Rgb a, Rgb b, int tolerance = 3) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// BT.709 limited-range grey Y=100 as sRGB-tagged output shows it (the transfer is taken as sRGB
// on both sides here, so the code value carries over).
const Rgb kGreyOnScreen{98, 98, 98};
const Rgb kWhite{255, 255, 255};
const Rgb kBlack{0, 0, 0};

class LiveRendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(window_.ok());
    zandrel::platform_linux::WindowSurface::Options options;
    options.display_name = window_.display_name();
    auto made = zandrel::platform_linux::create_window_surface(window_.window(), kW, kH, false, options);
    ASSERT_TRUE(made.surface);
    surface_ = made.surface;
    auto r = live_renderer_new(surface_, kW, kH, std::nullopt);
    ASSERT_TRUE(r.ok()) << zandrel::player_core::render_error_text(r.error());
    renderer_ = r.value();
    RendererSettings s;
    s.quality_preset = QualityPreset::PowerSaving;
    renderer_->apply_video_params(render_settings_from(s));
  }
  void TearDown() override {
    renderer_.reset();
    surface_.reset();
  }

  RenderResult tick(int64_t position_ms, bool force = false) {
    return renderer_->render_frame(position_ms, kVsync, force);
  }
  // The window once the pixel at (x, y) shows `want` (or the last read at the deadline).
  Rgb pixel_when(int x, int y, Rgb want) {
    const WindowImage i = window_.read_until([&](const WindowImage& img) { return near(img.at(x, y), want); });
    return i.empty() ? Rgb{-1, -1, -1} : i.at(x, y);
  }

  X11TestWindow window_{kW, kH};
  zandrel::platform_linux::SurfaceHandle surface_;
  std::shared_ptr<zandrel::player_core::LiveRenderer> renderer_;
};

TEST_F(LiveRendererTest, TicksFailWithoutAPictureOrAVsyncPeriod) {
  EXPECT_EQ(tick(0, true).status, RenderStatus::Failed);
  ASSERT_TRUE(renderer_->queue_push_frame(make_frame(0, nullptr)).ok());
  EXPECT_EQ(renderer_->render_frame(0, 0ns, true).status, RenderStatus::Failed);
  EXPECT_EQ(renderer_->render_frame(0, -1ns, true).status, RenderStatus::Failed);
  const RenderResult r = tick(0);
  ASSERT_EQ(r.status, RenderStatus::Presented);
  EXPECT_TRUE(near(pixel_when(kW / 2, kH / 2, kGreyOnScreen), kGreyOnScreen));
  // After a reset there is nothing to draw again.
  renderer_->queue_reset();
  EXPECT_EQ(tick(0, true).status, RenderStatus::Failed);
}

TEST_F(LiveRendererTest, TheSamePictureIsNothingNewUntilSomethingChanges) {
  auto pushed = renderer_->queue_push_frame(make_frame(500, nullptr));
  ASSERT_TRUE(pushed.ok());
  const RenderResult first = tick(500);
  ASSERT_EQ(first.status, RenderStatus::Presented);
  EXPECT_EQ(first.frame_id, pushed.value());
  EXPECT_EQ(first.pts_ms, 500);
  EXPECT_EQ(first.description.output_mode, "SDR sRGB");
  EXPECT_EQ(first.description.primaries, "BT.709");
  EXPECT_EQ(first.description.matrix, "BT.709");
  EXPECT_EQ(first.description.transfer, "bt709");
  EXPECT_FALSE(first.description.hdr_output);
  EXPECT_EQ(renderer_->frame_map_path(), zandrel::player_core::FrameMapPath::SoftwareUpload);
  EXPECT_FALSE(renderer_->take_map_failure_flag());
  EXPECT_EQ(renderer_->device_lost_code(), 0);

  const RenderResult again = tick(510);
  EXPECT_EQ(again.status, RenderStatus::NothingNew);
  EXPECT_EQ(again.frame_id, first.frame_id);
  EXPECT_EQ(again.pts_ms, 500);
  EXPECT_EQ(tick(520, true).status, RenderStatus::Presented) << "a forced tick draws";
  EXPECT_EQ(tick(530).status, RenderStatus::NothingNew);

  // Every kind of change draws once more, then the picture is unchanged again.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"settings", [&] { renderer_->apply_video_params(render_settings_from(RendererSettings{})); }},
      {"compare split", [&] { renderer_->set_compare_split(true, 0.5f); }},
      {"compare split off", [&] { renderer_->set_compare_split(false, 0.5f); }},
      {"resize", [&] { ASSERT_TRUE(renderer_->resize_swapchain(kW - 8, kH - 8).ok()); }},
      {"overlay", [&] { EXPECT_TRUE(renderer_->set_subtitle_overlay(0, 0, 0, nullptr, 0, 203, 1, -1)); }},
  };
  int64_t at = 540;
  for (const auto& [name, change] : changes) {
    change();
    EXPECT_EQ(tick(at += 10).status, RenderStatus::Presented) << name;
    EXPECT_EQ(tick(at += 10).status, RenderStatus::NothingNew) << name;
  }
  // A split that does not move changes nothing.
  renderer_->set_compare_split(false, 0.3f);
  EXPECT_EQ(tick(at += 10).status, RenderStatus::NothingNew);
}

TEST_F(LiveRendererTest, ThePositionNeverGoesBackUntilAReset) {
  std::vector<uint64_t> ids;
  for (int64_t pts : {1000, 1100, 1200}) ids.push_back(renderer_->queue_push_frame(make_frame(pts, nullptr)).value());
  ASSERT_EQ(ids, (std::vector<uint64_t>{1, 2, 3}));
  RenderResult r = tick(1130);
  ASSERT_EQ(r.status, RenderStatus::Presented);
  EXPECT_EQ(r.pts_ms, 1100);
  // An earlier position renders at the last one: the same picture, nothing new.
  r = tick(1010);
  EXPECT_EQ(r.status, RenderStatus::NothingNew);
  EXPECT_EQ(r.pts_ms, 1100);
  r = tick(1230);
  EXPECT_EQ(r.status, RenderStatus::Presented);
  EXPECT_EQ(r.pts_ms, 1200);

  // A reset starts a new time base at the next picture: an earlier time is fine again.
  renderer_->queue_reset();
  auto pushed = renderer_->queue_push_frame(make_frame(200, nullptr));
  ASSERT_TRUE(pushed.ok());
  EXPECT_EQ(pushed.value(), 4u) << "ids keep counting across resets";
  r = tick(0);
  EXPECT_EQ(r.status, RenderStatus::Presented);
  EXPECT_EQ(r.pts_ms, 200);
}

TEST_F(LiveRendererTest, EveryPictureIsLetGoExactlyOnce) {
  Releases releases;
  std::vector<std::weak_ptr<const DecodedVideoFrame>> watched;
  auto push = [&](int64_t pts) {
    SharedVideoFrame f = make_frame(pts, &releases);
    watched.push_back(f);
    return renderer_->queue_push_frame(std::move(f));
  };
  for (int64_t pts = 0; pts < 200; pts += 40) ASSERT_TRUE(push(pts).ok());
  EXPECT_EQ(releases.count.load(), 0) << "the renderer holds what it was given";
  for (int64_t t = 0; t < 200; t += 40) EXPECT_EQ(tick(t).status, RenderStatus::Presented) << t;
  // The pictures already passed go back while the queue moves on; the one shown may stay.
  EXPECT_GE(releases.count.load(), 3);
  EXPECT_LE(releases.count.load(), 5);

  // Refused pushes let go at once: no picture, a picture without a frame, one older than the last.
  const int before = releases.count.load();
  EXPECT_FALSE(renderer_->queue_push_frame(nullptr).ok());
  SharedVideoFrame empty = make_frame(500, &releases);
  const_cast<DecodedVideoFrame&>(*empty).frame.reset();
  std::weak_ptr<const DecodedVideoFrame> empty_watch = empty;
  EXPECT_FALSE(renderer_->queue_push_frame(std::move(empty)).ok());
  EXPECT_TRUE(empty_watch.expired());
  EXPECT_FALSE(push(100).ok());
  EXPECT_TRUE(watched.back().expired());
  EXPECT_EQ(releases.count.load(), before + 2);

  // A picture libplacebo cannot map fails its tick and is let go.
  renderer_->queue_reset();
  for (size_t i = 0; i + 1 < watched.size(); ++i) EXPECT_TRUE(watched[i].expired()) << i;
  AVFrame* odd = av_frame_alloc();
  odd->width = kW;
  odd->height = kH;
  odd->format = AV_PIX_FMT_BAYER_BGGR8;
  ASSERT_EQ(av_frame_get_buffer(odd, 0), 0);
  SharedVideoFrame unmappable = make_frame(0, &releases, odd);
  std::weak_ptr<const DecodedVideoFrame> unmappable_watch = unmappable;
  ASSERT_TRUE(renderer_->queue_push_frame(std::move(unmappable)).ok());
  EXPECT_EQ(tick(0, true).status, RenderStatus::Failed);
  EXPECT_TRUE(unmappable_watch.expired());

  // Every picture went back once: 5 pushed and queued, 2 refused, 1 unmappable.
  EXPECT_EQ(releases.count.load(), 8);
  for (const auto& w : watched) EXPECT_TRUE(w.expired());
}

TEST_F(LiveRendererTest, ReleasedWithPicturesStillQueued) {
  Releases releases;
  for (int64_t pts = 0; pts < 400; pts += 40) ASSERT_TRUE(renderer_->queue_push_frame(make_frame(pts, &releases)).ok());
  ASSERT_EQ(tick(0).status, RenderStatus::Presented);
  ASSERT_EQ(tick(100).status, RenderStatus::Presented);
  renderer_.reset();
  EXPECT_EQ(releases.count.load(), 10);

  // And a renderer that never drew.
  auto r = live_renderer_new(surface_, kW, kH, std::nullopt);
  ASSERT_TRUE(r.ok());
  for (int64_t pts = 0; pts < 120; pts += 40) ASSERT_TRUE(r.value()->queue_push_frame(make_frame(pts, &releases)).ok());
  r.value().reset();
  EXPECT_EQ(releases.count.load(), 13);
}

TEST_F(LiveRendererTest, Resizes) {
  using zandrel::player_core::render_error_text;
  auto negative = renderer_->resize_swapchain(-1, kH);
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(render_error_text(negative.error()), "decoded frame has invalid dimensions");
  auto negative_h = renderer_->resize_swapchain(kW, -1);
  ASSERT_FALSE(negative_h.ok());
  EXPECT_EQ(negative_h.error(), RenderError::invalid_dimensions());
  auto zero = renderer_->resize_swapchain(0, kH);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(render_error_text(zero.error()), "libplacebo failed to render the decoded frame");
  EXPECT_TRUE(renderer_->resize_swapchain(kW, kH).ok());

  ASSERT_TRUE(renderer_->queue_push_frame(make_frame(0, nullptr)).ok());
  ASSERT_EQ(tick(0).status, RenderStatus::Presented);
  EXPECT_EQ(tick(0).status, RenderStatus::NothingNew) << "the same size is no change";
  // A picture of another colour, so what the window shows after the resize is a new present.
  ASSERT_TRUE(renderer_->queue_push_frame(make_frame(40, nullptr, solid_frame(kBlackYuv))).ok());
  ASSERT_TRUE(renderer_->resize_swapchain(kW / 2, kH / 2).ok());
  EXPECT_EQ(tick(40).status, RenderStatus::Presented);
  EXPECT_TRUE(near(pixel_when(4, 4, kBlack), kBlack));
}

TEST_F(LiveRendererTest, HdrRefusedOnceThenSdrUntilTheHeadroomCrossesOne) {
  RendererSettings s;
  s.edr_headroom = 2.0;
  renderer_->apply_video_params(render_settings_from(s));
  ASSERT_TRUE(renderer_->queue_push_frame(make_pq_frame(0, nullptr)).ok());
  EXPECT_EQ(tick(0).status, RenderStatus::Failed) << "the swapchain has no HDR format";
  RenderResult r = tick(0);
  ASSERT_EQ(r.status, RenderStatus::Presented);
  EXPECT_FALSE(r.description.hdr_output);
  EXPECT_EQ(r.description.output_mode, "SDR sRGB");
  EXPECT_EQ(r.description.primaries, "BT.2020");
  EXPECT_EQ(r.description.transfer, "smpte2084");
  // Settings that keep the headroom above 1 keep SDR.
  s.brightness = 0.1f;
  renderer_->apply_video_params(render_settings_from(s));
  EXPECT_EQ(tick(0).status, RenderStatus::Presented);
  // Down to 1 and up again: HDR is tried once more.
  s.edr_headroom = 1.0;
  renderer_->apply_video_params(render_settings_from(s));
  EXPECT_EQ(tick(0).status, RenderStatus::Presented) << "headroom 1 is SDR";
  s.edr_headroom = 3.0;
  renderer_->apply_video_params(render_settings_from(s));
  EXPECT_EQ(tick(0).status, RenderStatus::Failed);
  EXPECT_EQ(tick(0).status, RenderStatus::Presented);
}

TEST_F(LiveRendererTest, MirrorsAndBarsReachTheWindow) {
  // Left half dark, right half light.
  AVFrame* av = solid_frame({40, 128, 128});
  for (int y = 0; y < kH; ++y) std::fill_n(av->data[0] + y * av->linesize[0] + kW / 2, kW / 2, uint8_t{200});
  ASSERT_TRUE(renderer_->queue_push_frame(make_frame(0, nullptr, av)).ok());
  const Rgb black{0, 0, 0};
  auto show = [&](const RendererSettings& s) {
    renderer_->apply_video_params(render_settings_from(s));
    return tick(0).status;
  };
  RendererSettings s;
  ASSERT_EQ(show(s), RenderStatus::Presented);
  // Limited-range Y 40 and 200 as the sRGB-tagged output shows them.
  const Rgb dark{28, 28, 28}, light{214, 214, 214};
  EXPECT_TRUE(near(pixel_when(8, kH / 2, dark), dark));
  EXPECT_TRUE(near(pixel_when(kW - 8, kH / 2, light), light));

  s.mirror_horizontal = true;
  ASSERT_EQ(show(s), RenderStatus::Presented);
  EXPECT_TRUE(near(pixel_when(8, kH / 2, light), light));
  EXPECT_TRUE(near(pixel_when(kW - 8, kH / 2, dark), dark));

  // 16:9 in a 4:3 window: the picture is 36 rows high, bars above and below are cleared.
  s.mirror_horizontal = false;
  s.forced_ratio = 1.7777778f;
  ASSERT_EQ(show(s), RenderStatus::Presented);
  EXPECT_TRUE(near(pixel_when(kW / 4, 2, black), black));
  EXPECT_TRUE(near(pixel_when(kW / 4, kH - 3, black), black));
  EXPECT_TRUE(near(pixel_when(8, kH / 2, dark), dark));
}

// White opaque squares on a canvas the size of the picture.
struct Squares {
  std::vector<std::vector<uint8_t>> pixels;
  std::vector<OverlayRectRecord> records;
  explicit Squares(std::vector<std::array<int, 2>> corners, int side = 8) {
    for (const auto& c : corners) {
      pixels.emplace_back(static_cast<size_t>(side) * side * 4, 255);
      records.push_back({c[0], c[1], side, side, pixels.back().data()});
    }
  }
  int32_t count() const { return static_cast<int32_t>(records.size()); }
};

TEST_F(LiveRendererTest, OverlaySlotsRefuseBadCallsAndKeepTheOtherSlot) {
  ASSERT_TRUE(renderer_->queue_push_frame(make_frame(0, nullptr)).ok());
  Squares primary({{4, 4}});
  Squares secondary({{44, 32}});
  ASSERT_TRUE(renderer_->set_subtitle_overlay(0, kW, kH, primary.records.data(), 1, 203, 1, -1));
  ASSERT_TRUE(renderer_->set_subtitle_overlay(1, kW, kH, secondary.records.data(), 1, 203, 1, -1));
  ASSERT_EQ(tick(0).status, RenderStatus::Presented);
  EXPECT_TRUE(near(pixel_when(8, 8, kWhite), kWhite));
  EXPECT_TRUE(near(pixel_when(48, 36, kWhite), kWhite));

  struct Bad {
    const char* name;
    int32_t slot, canvas_w, canvas_h;
    const OverlayRectRecord* records;
    int32_t count;
  };
  const Bad bad[] = {
      {"slot 2", 2, kW, kH, primary.records.data(), 1},       {"slot -1", -1, kW, kH, primary.records.data(), 1},
      {"count -1", 0, kW, kH, primary.records.data(), -1},    {"null images", 0, kW, kH, nullptr, 1},
      {"canvas 0 wide", 0, 0, kH, primary.records.data(), 1}, {"canvas 0 high", 0, kW, 0, primary.records.data(), 1},
  };
  for (const Bad& b : bad)
    EXPECT_FALSE(renderer_->set_subtitle_overlay(b.slot, b.canvas_w, b.canvas_h, b.records, b.count, 203, 1, -1))
        << b.name;
  // Those refusals touched nothing: both squares are still drawn over the next picture, which
  // has another colour so that the window shows a new present.
  ASSERT_TRUE(renderer_->queue_push_frame(make_frame(40, nullptr, solid_frame(kBlackYuv))).ok());
  EXPECT_EQ(tick(40, true).status, RenderStatus::Presented);
  EXPECT_TRUE(near(pixel_when(30, 24, kBlack), kBlack));
  EXPECT_TRUE(near(pixel_when(8, 8, kWhite), kWhite));
  EXPECT_TRUE(near(pixel_when(48, 36, kWhite), kWhite));

  // Emptying the secondary slot keeps the primary's square.
  ASSERT_TRUE(renderer_->set_subtitle_overlay(1, 0, 0, nullptr, 0, 203, 1, -1));
  ASSERT_EQ(tick(40).status, RenderStatus::Presented);
  EXPECT_TRUE(near(pixel_when(48, 36, kBlack), kBlack));
  EXPECT_TRUE(near(pixel_when(8, 8, kWhite), kWhite));
}

TEST_F(LiveRendererTest, ARefusedUploadEmptiesTheSlot) {
  ASSERT_TRUE(renderer_->queue_push_frame(make_frame(0, nullptr)).ok());
  Squares five({{2, 2}, {14, 2}, {26, 2}, {38, 2}, {50, 2}});
  ASSERT_TRUE(renderer_->set_subtitle_overlay(0, kW, kH, five.records.data(), five.count(), 203, 1, -1));
  ASSERT_EQ(tick(0).status, RenderStatus::Presented);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(near(pixel_when(6 + 12 * i, 6, kWhite), kWhite)) << i;

  // Three images, the second 0 wide: refused after textures past the new count were freed.
  Squares three({{2, 30}, {14, 30}, {26, 30}});
  three.records[1].width = 0;
  EXPECT_FALSE(renderer_->set_subtitle_overlay(0, kW, kH, three.records.data(), three.count(), 203, 1, -1));
  // The next picture is the video alone: none of the old or new squares.
  ASSERT_EQ(tick(0, true).status, RenderStatus::Presented);
  const WindowImage image = window_.read_until([&](const WindowImage& i) {
    for (int x = 0; x < kW; x += 4)
      for (int y = 0; y < kH; y += 4)
        if (!near(i.at(x, y), kGreyOnScreen)) return false;
    return true;
  });
  ASSERT_FALSE(image.empty());
  for (int x = 0; x < kW; x += 4)
    for (int y = 0; y < kH; y += 4) ASSERT_TRUE(near(image.at(x, y), kGreyOnScreen)) << x << "," << y;
  // And the slot works again afterwards.
  ASSERT_TRUE(renderer_->set_subtitle_overlay(0, kW, kH, five.records.data(), 1, 203, 1, -1));
  ASSERT_EQ(tick(0).status, RenderStatus::Presented);
  EXPECT_TRUE(near(pixel_when(6, 6, kWhite), kWhite));
}

TEST_F(LiveRendererTest, ShadersComeBackFromTheCacheFolder) {
  testing_support::TempDir dir("live-renderer-cache");
  const std::optional<std::string> cache_dir = dir.path().string();
  auto draw_once = [&]() -> zandrel::player_core::ShaderCacheStats {
    renderer_.reset();  // one renderer per surface
    auto r = live_renderer_new(surface_, kW, kH, cache_dir);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return {};
    renderer_ = r.value();
    RendererSettings s;
    renderer_->apply_video_params(render_settings_from(s));
    EXPECT_TRUE(renderer_->queue_push_frame(make_frame(0, nullptr)).ok());
    const zandrel::player_core::ShaderCacheStats before = renderer_->shader_cache_stats();
    EXPECT_EQ(tick(0).status, RenderStatus::Presented);
    const zandrel::player_core::ShaderCacheStats after = renderer_->shader_cache_stats();
    EXPECT_EQ(after.shader_objects, before.shader_objects);
    renderer_.reset();  // saves the cache
    return after;
  };
  const auto cold = draw_once();
  EXPECT_EQ(cold.shader_objects, 0u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "shaders" / "libplacebo.cache"));
  const auto warm = draw_once();
  EXPECT_GT(warm.shader_objects, 0u);
  EXPECT_GT(warm.shader_reuses, 0u);
}

TEST(LiveRendererCreation, RefusedAndFactoryMade) {
  X11TestWindow window(kW, kH);
  ASSERT_TRUE(window.ok());
  zandrel::platform_linux::WindowSurface::Options options;
  options.display_name = window.display_name();
  auto made = zandrel::platform_linux::create_window_surface(window.window(), kW, kH, false, options);
  ASSERT_TRUE(made.surface);
  using zandrel::player_core::render_error_text;
  struct Case {
    const char* name;
    bool surface;
    int32_t w, h;
  };
  for (const Case& c : {Case{"no surface", false, kW, kH}, Case{"zero width", true, 0, kH},
                        Case{"zero height", true, kW, 0}, Case{"negative", true, -5, kH}}) {
    auto r = live_renderer_new(c.surface ? made.surface : nullptr, c.w, c.h, std::nullopt);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(render_error_text(r.error()), "decoded frame has invalid dimensions") << c.name;
  }

  auto factory = placebo_live_renderer_factory(made.surface);
  zandrel::player_core::LiveRendererRequest request;
  request.width = kW;
  request.height = kH;
  auto created = factory(request);
  ASSERT_TRUE(created.ok());
  EXPECT_TRUE(created.value().renderer);
  EXPECT_FALSE(created.value().hardware_device) << "pictures are decoded in software here";
  // One renderer per surface at a time.
  auto second = factory(request);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(render_error_text(second.error()), "could not initialize libplacebo Vulkan renderer");
  created.value().renderer.reset();
  EXPECT_TRUE(factory(request).ok()) << "the surface is free again";
}

}  // namespace live_test
}  // namespace
