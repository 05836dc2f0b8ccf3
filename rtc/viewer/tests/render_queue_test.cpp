// The frame, epoch and report rules between decoder, UI thread and render thread, the placement
// of the picture and the statistics line, without a GPU.

#include "m1/viewer/render_queue.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace m1::viewer;

RenderPicture picture(uint32_t rtp, int32_t w = 64, int32_t h = 48) {
  static const uint8_t bytes[4096] = {};
  RenderPicture p;
  p.width = w;
  p.height = h;
  p.planes = {bytes, bytes, bytes};
  p.strides = {w, (w + 1) / 2, (w + 1) / 2};
  p.rtp_timestamp = rtp;
  return p;
}

TEST(RenderQueue, KeepsOnlyNewerPicturesByWrappingTimestamps) {
  struct Case {
    uint32_t pending, next;
    bool taken;
  } cases[] = {
      {1000, 1000, false},         // equal
      {1000, 999, false},          // older
      {1000, 1001, true},          // newer
      {0xFFFFFF00u, 0x10, true},   // wrapped around: newer
      {0x10, 0xFFFFFF00u, false},  // behind across the wrap
      {0, 0x80000000u, false},     // half the range away counts as not newer
  };
  for (const auto& c : cases) {
    RenderQueue q;
    ASSERT_TRUE(q.submit(picture(c.pending)));
    EXPECT_EQ(q.submit(picture(c.next)), c.taken) << c.pending << " then " << c.next;
  }
}

TEST(RenderQueue, ReportsOnlyFramesDrawnUnderTheCurrentEpoch) {
  RenderQueue q;
  const uint64_t epoch = q.set_target({640, 480, false, false});
  ASSERT_TRUE(q.submit(picture(10)));
  auto work = q.wait_work();
  ASSERT_TRUE(work);
  EXPECT_EQ(work->epoch, epoch);
  EXPECT_EQ(work->submission, 1u);

  // The layout changed while the frame was drawn: no report.
  const uint64_t next = q.set_target({800, 600, false, false});
  EXPECT_NE(next, epoch);
  EXPECT_FALSE(q.report(*work, place_picture(64, 48, 640, 480, false)));
  EXPECT_FALSE(q.take_presented().second);

  // Redrawn under the new epoch: one report, one message until it is taken.
  work = q.wait_work();
  ASSERT_TRUE(work);
  EXPECT_EQ(work->epoch, next);
  EXPECT_TRUE(q.report(*work, place_picture(64, 48, 800, 600, false)));
  EXPECT_FALSE(q.report(*work, place_picture(64, 48, 800, 600, false)));  // message still outstanding
  auto [frame, fresh] = q.take_presented();
  EXPECT_TRUE(fresh);
  EXPECT_EQ(frame.epoch, next);
  EXPECT_EQ(frame.width, 64);
  EXPECT_FALSE(q.take_presented().second);

  // A cleared frame starts a new epoch and is not reported; its number is the last submitted.
  EXPECT_EQ(q.clear_frame(), 1u);
  EXPECT_FALSE(q.report(*work, place_picture(64, 48, 800, 600, false)));
  // A failed post allows the next one.
  ASSERT_TRUE(q.submit(picture(20)));
  work = q.wait_work();
  EXPECT_TRUE(q.report(*work, place_picture(64, 48, 800, 600, false)));
  q.post_failed();
  EXPECT_TRUE(q.report(*work, place_picture(64, 48, 800, 600, false)));
}

TEST(RenderQueue, MinimisedDrawsNothingAndRestoringRedrawsOnce) {
  RenderQueue q;
  q.set_target({0, 0, false, false});
  ASSERT_TRUE(q.submit(picture(1)));
  std::thread restore([&] { q.set_target({320, 200, false, false}); });
  auto work = q.wait_work();  // returns only once the target is at least 1x1
  restore.join();
  ASSERT_TRUE(work);
  EXPECT_EQ(work->target.width, 320);
  // Nothing more to draw until something changes; stopping ends the wait.
  std::thread stop([&] { q.request_stop(); });
  EXPECT_FALSE(q.wait_work());
  stop.join();
  EXPECT_FALSE(q.submit(picture(5)));
}

TEST(Placement, FitAndOneToOne) {
  // 1600×900 in 1280×1024: 1280×720 at y 152.
  Placement p = place_picture(1600, 900, 1280, 1024, false);
  EXPECT_EQ(p.x, 0);
  EXPECT_EQ(p.y, 152);
  EXPECT_EQ(p.w, 1280);
  EXPECT_EQ(p.h, 720);
  EXPECT_FLOAT_EQ(p.video_rect[1], 152.0f / 1024.0f);
  EXPECT_EQ(p.source_window, (FracRect{0, 0, 1, 1}));
  EXPECT_EQ(luma_mode(p, 1600, 900, false, false, false), 0);
  EXPECT_EQ(luma_mode(p, 1600, 900, false, false, true), 2);
  EXPECT_EQ(luma_mode(p, 1600, 900, false, true, true), 3);

  // 1920×1080 in 1280×720 at 1:1: the centre 1280×720, exact pixels.
  p = place_picture(1920, 1080, 1280, 720, true);
  EXPECT_EQ(p.w, 1280);
  EXPECT_EQ(p.h, 720);
  EXPECT_FLOAT_EQ(p.source_window[0], 320.0f / 1920.0f);
  EXPECT_FLOAT_EQ(p.source_window[1], 180.0f / 1080.0f);
  EXPECT_FLOAT_EQ(p.source_window[2], 1280.0f / 1920.0f);
  EXPECT_EQ(luma_mode(p, 1920, 1080, true, false, false), 1);

  // Same size: bilinear unless sharpening or resampling asks for exact pixels.
  p = place_picture(640, 480, 640, 480, false);
  EXPECT_EQ(luma_mode(p, 640, 480, false, false, false), 0);
  EXPECT_EQ(luma_mode(p, 640, 480, false, true, false), 1);
  // A small picture at 1:1 sits in the middle.
  p = place_picture(320, 240, 1088, 680, true);
  EXPECT_EQ(p.x, 384);
  EXPECT_EQ(p.y, 220);
}

TEST(Placement, OnlyEightBitFourTwoZeroWithinTheLimitIsDrawn) {
  RenderPicture ok = picture(1);
  EXPECT_TRUE(drawable_picture(ok, 8192));
  RenderPicture p = ok;
  p.bit_depth = 10;
  EXPECT_FALSE(drawable_picture(p, 8192));
  p = ok;
  p.chroma_shift_y = 0;  // 4:2:2
  EXPECT_FALSE(drawable_picture(p, 8192));
  p = ok;
  p.layout = RenderPicture::Layout::NV12;
  EXPECT_FALSE(drawable_picture(p, 8192));
  EXPECT_FALSE(drawable_picture(picture(1, 9000, 48), 8192));
  p = ok;
  p.strides[1] = 10;  // shorter than a chroma row
  EXPECT_FALSE(drawable_picture(p, 8192));
  p = ok;
  p.planes[2] = nullptr;
  EXPECT_FALSE(drawable_picture(p, 8192));
}

TEST(PresentStats, OneLineAtThe61stFrameOfOneSize) {
  PresentStats stats;
  int64_t t = 0;
  uint64_t n = 0;
  for (int i = 0; i < 60; ++i) {
    EXPECT_FALSE(stats.on_present(++n, 1280, 720, t));
    t += 16'000'000;
  }
  // Frames 62 and 63 were replaced before they were drawn.
  n += 2;
  auto line = stats.on_present(++n, 1280, 720, t);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("rtc_viewer_present_stats size=1280x720 "), std::string::npos) << *line;
  EXPECT_NE(line->find("presented=60 dropped_before_present=2 p50_frame_interval_ms=16.00"), std::string::npos)
      << *line;
  EXPECT_NE(line->find("p99_frame_interval_ms=16.00\n"), std::string::npos) << *line;

  // A size change restarts the count; an old submission number is ignored.
  EXPECT_FALSE(stats.on_present(n, 640, 480, t + 1));
  for (int i = 0; i < 59; ++i) EXPECT_FALSE(stats.on_present(++n, 640, 480, t += 1'000'000));
  EXPECT_FALSE(stats.on_present(++n, 1280, 720, t += 1'000'000));
}

}  // namespace

namespace {

OverlayScene scene(uint64_t version) {
  OverlayImage image;
  image.x = 4;
  image.y = 2;
  image.width = 2;
  image.height = 1;
  static const auto pixels = std::make_shared<const std::vector<uint8_t>>(8, uint8_t{200});
  image.pixels = pixels;
  image.version = version;
  return {image};
}

}  // namespace

TEST(RenderQueue, AnOverlayChangeRedrawsTheLastPictureAndAloneNeverReportsAFrame) {
  RenderQueue q;
  q.set_target({640, 480, false, false});
  // Before any picture the overlay is drawn on the background; that is no presented frame.
  q.set_overlays(scene(1));
  auto work = q.wait_work();
  ASSERT_TRUE(work);
  EXPECT_FALSE(work->has_picture);
  ASSERT_EQ(work->overlays.size(), 1u);
  EXPECT_FALSE(q.report(*work, place_picture(64, 48, 640, 480, false)));
  EXPECT_FALSE(q.take_presented().second);

  ASSERT_TRUE(q.submit(picture(10)));
  work = q.wait_work();
  ASSERT_TRUE(work && work->has_picture);
  EXPECT_EQ(work->overlays, scene(1));
  EXPECT_TRUE(q.report(*work, place_picture(64, 48, 640, 480, false)));

  // The same scene again is nothing to draw; a new one redraws the same picture with it.
  q.set_overlays(scene(1));
  std::optional<RenderQueue::Work> late;
  std::thread render([&] { late = q.wait_work(); });
  q.set_overlays(scene(2));
  render.join();
  ASSERT_TRUE(late && late->has_picture);
  EXPECT_EQ(late->submission, work->submission);
  EXPECT_EQ(late->overlays, scene(2));

  // The newest of several scenes wins; stopping still ends the wait.
  q.set_overlays(scene(3));
  q.set_overlays({});
  work = q.wait_work();
  ASSERT_TRUE(work);
  EXPECT_TRUE(work->overlays.empty());
  q.request_stop();
  EXPECT_FALSE(q.wait_work());
}

namespace {

// A surface of one colour.
OverlayImage surface(int x, int y, int w, int h, std::array<uint8_t, 4> bgra, float opacity = 1.0f) {
  auto pixels = std::make_shared<std::vector<uint8_t>>();
  for (int i = 0; i < w * h; ++i) pixels->insert(pixels->end(), bgra.begin(), bgra.end());
  OverlayImage image;
  image.x = x;
  image.y = y;
  image.width = w;
  image.height = h;
  image.opacity = opacity;
  image.pixels = pixels;
  return image;
}

}  // namespace

TEST(ComposedOverlay, SurfacesAreLaidOverEachOtherWithinTheFrame) {
  auto at = [](const ComposedOverlay& c, int x, int y) {
    const size_t i = (static_cast<size_t>(y - c.y) * static_cast<size_t>(c.width) + static_cast<size_t>(x - c.x)) * 4;
    return std::array<int, 4>{c.pixels[i], c.pixels[i + 1], c.pixels[i + 2], c.pixels[i + 3]};
  };
  // A half-transparent grey card, a white pill over part of it at 44 %, one surface half outside
  // the frame and one that shows nothing.
  const OverlayScene scene = {surface(10, 10, 20, 10, {64, 64, 64, 128}), surface(15, 12, 4, 2, {112, 112, 112, 112}),
                              surface(95, 45, 10, 10, {0, 0, 200, 200}), surface(0, 0, 100, 50, {9, 9, 9, 9}, 0.0f)};
  const ComposedOverlay c = compose_overlays(scene, 100, 50);
  EXPECT_EQ(std::make_tuple(c.x, c.y, c.width, c.height), std::make_tuple(10, 10, 90, 40));
  EXPECT_EQ(at(c, 11, 11), (std::array<int, 4>{64, 64, 64, 128}));
  // 112 + 64 × (1 − 112/255) = 147.9; alpha 112 + 128 × (1 − 112/255) = 183.8
  EXPECT_EQ(at(c, 16, 13), (std::array<int, 4>{148, 148, 148, 184}));
  EXPECT_EQ(at(c, 99, 49), (std::array<int, 4>{0, 0, 200, 200}));
  EXPECT_EQ(at(c, 50, 30), (std::array<int, 4>{0, 0, 0, 0}));  // between the surfaces: nothing

  // The fade scales a surface as a whole; nothing inside the frame: nothing to draw.
  const ComposedOverlay faded = compose_overlays({surface(0, 0, 2, 2, {100, 100, 100, 200}, 0.5f)}, 10, 10);
  EXPECT_EQ(at(faded, 1, 1), (std::array<int, 4>{50, 50, 50, 100}));
  EXPECT_TRUE(compose_overlays({surface(-20, 5, 10, 10, {1, 1, 1, 1})}, 10, 10).empty());
  EXPECT_TRUE(compose_overlays({}, 10, 10).empty());
}

// The renderer draws only the cover: it must hold every surface pixel exactly once and nothing the
// surfaces leave clear, or the overlay would blend twice or lose a corner.
TEST(ComposedOverlay, TheCoverHoldsEverySurfacePixelOnce) {
  auto card = [](int x, int y, int w, int h, float opacity = 1.0f) {
    return surface(x, y, w, h, {9, 9, 9, 200}, opacity);
  };
  struct Case {
    const char* name;
    OverlayScene scene;
    size_t most_rects;
  };
  const Case cases[] = {
      {"one surface", {card(3, 4, 10, 5)}, 1},
      // The toolbar, the page hanging under it and the statistics at the right, as the viewer shows them.
      {"toolbar, page and statistics", {card(464, 8, 352, 48), card(490, 63, 300, 170), card(1012, 68, 256, 136)}, 5},
      {"a tooltip over the toolbar", {card(40, 10, 100, 20), card(60, 25, 30, 12)}, 3},
      {"side by side, touching", {card(0, 0, 10, 10), card(10, 0, 10, 10)}, 1},
      {"stacked, same width", {card(5, 0, 10, 10), card(5, 10, 10, 10)}, 1},
      {"one inside another", {card(0, 0, 50, 50), card(10, 10, 5, 5)}, 1},
      {"crossing", {card(10, 0, 5, 40), card(0, 15, 40, 5)}, 3},
      {"partly outside, one faded out", {card(-5, -5, 12, 12), card(95, 45, 10, 10), card(20, 20, 5, 5, 0.0f)}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kW = 1280, kH = 720;
    const ComposedOverlay composed = compose_overlays(c.scene, kW, kH);
    std::vector<int> in_surfaces(static_cast<size_t>(kW) * kH, 0), in_cover(static_cast<size_t>(kW) * kH, 0);
    for (const OverlayImage& i : c.scene) {
      if (i.opacity <= 0) continue;
      for (int y = std::max(i.y, 0); y < std::min(i.y + i.height, kH); ++y)
        for (int x = std::max(i.x, 0); x < std::min(i.x + i.width, kW); ++x)
          in_surfaces[static_cast<size_t>(y) * kW + x] = 1;
    }
    for (const auto& r : composed.cover) {
      EXPECT_GE(r.x, composed.x);
      EXPECT_GE(r.y, composed.y);
      EXPECT_LE(r.x + r.width, composed.x + composed.width);
      EXPECT_LE(r.y + r.height, composed.y + composed.height);
      for (int y = r.y; y < r.y + r.height; ++y)
        for (int x = r.x; x < r.x + r.width; ++x) ++in_cover[static_cast<size_t>(y) * kW + x];
    }
    EXPECT_EQ(in_cover, in_surfaces);
    EXPECT_LE(composed.cover.size(), c.most_rects);
  }
}

// What the video pass leaves to the overlay's own draw: the cover outside the picture, each pixel once.
TEST(ComposedOverlay, WhatLiesBesideThePictureIsDrawnOnce) {
  using Rect = ComposedOverlay::Rect;
  struct Case {
    const char* name;
    std::vector<Rect> rects;
    Rect hole;
  } cases[] = {
      {"inside the picture", {{10, 10, 20, 5}}, {0, 0, 100, 50}},
      {"across the letterbox's top edge", {{40, 0, 100, 48}, {500, 68, 256, 136}}, {0, 30, 1280, 660}},
      {"around a small picture", {{0, 0, 100, 100}}, {40, 40, 20, 20}},
      {"beside it", {{0, 0, 10, 10}}, {10, 0, 10, 10}},
      {"no picture", {{0, 0, 10, 10}}, {5, 5, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kW = 1280, kH = 720;
    std::vector<int> want(static_cast<size_t>(kW) * kH, 0), got(want.size(), 0);
    auto inside = [](const Rect& r, int x, int y) {
      return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
    };
    for (const Rect& r : c.rects)
      for (int y = r.y; y < r.y + r.height; ++y)
        for (int x = r.x; x < r.x + r.width; ++x) want[static_cast<size_t>(y) * kW + x] = inside(c.hole, x, y) ? 0 : 1;
    for (const Rect& r : rects_outside(c.rects, c.hole))
      for (int y = r.y; y < r.y + r.height; ++y)
        for (int x = r.x; x < r.x + r.width; ++x) ++got[static_cast<size_t>(y) * kW + x];
    EXPECT_EQ(got, want);
  }
}
