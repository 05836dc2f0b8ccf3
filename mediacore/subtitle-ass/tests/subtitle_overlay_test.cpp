// Overlay upload against a renderer that records what reached it, and the placement rule.
#include "zandrel/subtitle_ass/subtitle_overlay.h"

#include <cmath>
#include <gtest/gtest.h>

#include "zandrel/test_support/recording_renderer.h"

using namespace zandrel::subtitles;
using zandrel::test_support::RecordingRenderer;

namespace {

OverlayRect rect(int32_t x, int32_t y, int32_t w, int32_t h, size_t bytes) {
  OverlayRect r;
  r.x = x;
  r.y = y;
  r.width = w;
  r.height = h;
  r.rgba.resize(bytes);
  for (size_t i = 0; i < bytes; ++i) r.rgba[i] = static_cast<uint8_t>(i);
  return r;
}

SharedOverlay overlay(std::vector<OverlayRect> rects, int32_t w = 1920, int32_t h = 1080) {
  return std::make_shared<const SubtitleOverlay>(SubtitleOverlay{std::move(rects), w, h});
}

TEST(SubtitleOverlayUploadTest, RectangleInvariantTable) {
  struct Case {
    const char* what;
    std::vector<OverlayRect> rects;
    int32_t canvas_w;
    bool ok;
  };
  const Case cases[] = {
      {"2x2 with 16 bytes", {rect(1, 2, 2, 2, 16)}, 1920, true},
      {"2x2 with 15 bytes", {rect(1, 2, 2, 2, 15)}, 1920, false},
      {"2x2 with 17 bytes (17 / 4 = 4)", {rect(1, 2, 2, 2, 17)}, 1920, true},
      {"width 0 among valid ones", {rect(0, 0, 1, 1, 4), rect(0, 0, 0, 1, 0), rect(0, 0, 1, 1, 4)}, 1920, false},
      {"negative height", {rect(0, 0, 1, -1, 4)}, 1920, false},
      {"negative canvas", {rect(0, 0, 1, 1, 4)}, -1, false},
  };
  for (const auto& c : cases) {
    RecordingRenderer r;
    auto result = upload_subtitle_overlay_live(r, false, overlay(c.rects, c.canvas_w), 203, 1, -1);
    EXPECT_EQ(result.ok, c.ok) << c.what;
    if (c.ok) {
      ASSERT_EQ(r.calls.size(), 1u) << c.what;
      EXPECT_EQ(r.calls[0].count, static_cast<int32_t>(c.rects.size()));
    } else {
      EXPECT_EQ(result.error, "decoded frame has invalid dimensions") << c.what;
      EXPECT_TRUE(r.calls.empty()) << c.what << ": nothing reaches the renderer";
    }
  }
}

TEST(SubtitleOverlayUploadTest, RecordsPointIntoTheOverlaysOwnPixels) {
  RecordingRenderer r;
  auto o = overlay({rect(10, 20, 2, 1, 8), rect(30, 40, 1, 1, 4)});
  ASSERT_TRUE(upload_subtitle_overlay_offscreen(r, false, o, 350, 0.5f, 0.9f).ok);
  ASSERT_EQ(r.calls.size(), 1u);
  const auto& c = r.calls[0];
  EXPECT_EQ(c.slot, 0);
  EXPECT_EQ(c.canvas_w, 1920);
  EXPECT_EQ(c.canvas_h, 1080);
  EXPECT_EQ(c.white, 350);
  EXPECT_EQ(c.max_scale, 0.5f);
  EXPECT_EQ(c.anchor, 0.9f);
  ASSERT_EQ(c.count, 2);
  EXPECT_EQ(c.records[0].rgba, o->rects[0].rgba.data()) << "no copy on the engine side";
  EXPECT_EQ(c.records[1].x, 30);
  EXPECT_EQ(c.records[1].y, 40);
  EXPECT_EQ(c.pixels[0], o->rects[0].rgba);
}

TEST(SubtitleOverlayUploadTest, AbsentAndEmptyOverlaysEmptyTheSlot) {
  RecordingRenderer r;
  ASSERT_TRUE(upload_subtitle_overlay_live(r, true, nullptr, 203, 1, -1).ok);
  ASSERT_TRUE(upload_subtitle_overlay_live(r, false, overlay({}, 640, 360), 203, 1, -1).ok);
  ASSERT_EQ(r.calls.size(), 2u);
  EXPECT_EQ(r.calls[0].slot, 1) << "the secondary slot is slot 1";
  EXPECT_EQ(r.calls[0].canvas_w, 0);
  EXPECT_EQ(r.calls[0].canvas_h, 0);
  EXPECT_EQ(r.calls[0].count, 0);
  EXPECT_EQ(r.calls[1].slot, 0);
  EXPECT_EQ(r.calls[1].count, 0);
  r.accept = false;
  auto refused = upload_subtitle_overlay_live(r, false, overlay({rect(0, 0, 1, 1, 4)}), 203, 1, -1);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "libplacebo failed to render the decoded frame");
}

TEST(SubtitleOverlayPlacementTest, PlacementTable) {
  struct Case {
    const char* what;
    std::vector<OverlayRectRecord> records;
    float max_scale;
    float anchor;
    std::vector<PlacedRect> expected;
  };
  const std::vector<OverlayRectRecord> group = {{660, 100, 600, 80, nullptr}};
  const Case cases[] = {
      {"anchor -1 keeps canvas positions", {{100, 600, 50, 20, nullptr}}, 1, -1, {{100, 600, 50, 20}}},
      {"anchor 0.92", group, 1, 0.92f, {{660, 953.6f, 600, 80}}},
      {"anchor 1.0 is shifted inside", group, 1, 1.0f, {{660, 1000, 600, 80}}},
      {"anchor 0 is shifted down", group, 1, 0.0f, {{660, 0, 600, 80}}},
      {"no scale limit fits the canvas width", group, NAN, 0.5f, {{0, 412, 1920, 256}}},
      {"scale 2 about the centre",
       {{860, 100, 100, 40, nullptr}, {960, 140, 100, 40, nullptr}},
       2,
       0.5f,
       {{760, 460, 200, 80}, {960, 540, 200, 80}}},
  };
  for (const auto& c : cases) {
    auto got = place_overlay_group(1920, 1080, c.records, c.max_scale, c.anchor);
    ASSERT_EQ(got.size(), c.expected.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].x, c.expected[i].x, 0.01) << c.what;
      EXPECT_NEAR(got[i].y, c.expected[i].y, 0.01) << c.what;
      EXPECT_NEAR(got[i].width, c.expected[i].width, 0.01) << c.what;
      EXPECT_NEAR(got[i].height, c.expected[i].height, 0.01) << c.what;
    }
  }
}

}  // namespace
