// The painter on real cairo and pango: the handle's pill, the card's colour and rounded corners,
// titles, icons and busy dots, and peer text shown literally.

#include "m1/viewer/overlay_painter.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace m1::viewer {
namespace {

using Item = m1::ViewerToolbarItem;

struct Pixel {
  int b, g, r, a;
};

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> bytes;
  Pixel at(int x, int y) const {
    const uint8_t* p = &bytes[(static_cast<size_t>(y) * width + x) * 4];
    return Pixel{p[0], p[1], p[2], p[3]};
  }
  // Pixels in the box that differ from `ground` by more than a little: the ink of text or icons.
  int ink(int x0, int y0, int x1, int y1, Pixel ground) const {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        const Pixel p = at(x, y);
        n += std::abs(p.r - ground.r) + std::abs(p.g - ground.g) + std::abs(p.b - ground.b) > 30;
      }
    return n;
  }
  // Columns with ink clear of the card's edges and corners, first to last.
  int ink_span(Pixel ground) const {
    int first = -1, last = -1;
    for (int x = 13; x < width - 13; ++x)
      if (ink(x, 2, x + 1, height - 2, ground) > 0) {
        if (first < 0) first = x;
        last = x;
      }
    return first < 0 ? 0 : last - first + 1;
  }
};

Item entry(int command, std::string title, std::string glyph = {}) {
  Item i;
  i.command = command;
  i.title = std::move(title);
  i.glyph = std::move(glyph);
  return i;
}

class OverlayPainterTest : public testing::Test {
 protected:
  Picture paint(OverlayChrome chrome, bool horizontal, int w, int h, int dpi, const std::vector<Item>& entries,
                int pulse = 0) {
    OverlayPaintJob job;
    job.chrome = chrome;
    job.horizontal = horizontal;
    job.width = w;
    job.height = h;
    job.dpi = dpi;
    job.pulse = pulse;
    job.entries = &entries;
    Picture p;
    p.width = w;
    p.height = h;
    EXPECT_TRUE(painter_.paint(job, p.bytes));
    EXPECT_EQ(p.bytes.size(), static_cast<size_t>(w) * h * 4);
    if (p.bytes.size() != static_cast<size_t>(w) * h * 4) p.bytes.assign(static_cast<size_t>(w) * h * 4, 0);
    return p;
  }
  CairoOverlayPainter painter_;
};

void expect_near(Pixel p, Pixel want, int slack = 2) {
  EXPECT_NEAR(p.b, want.b, slack);
  EXPECT_NEAR(p.g, want.g, slack);
  EXPECT_NEAR(p.r, want.r, slack);
  EXPECT_NEAR(p.a, want.a, slack);
}

// White at 44 %, premultiplied.
constexpr Pixel kPill{112, 112, 112, 112};
// (21, 24, 32) at 93 %, premultiplied, as B, G, R, A.
constexpr Pixel kCard{30, 22, 20, 237};

TEST_F(OverlayPainterTest, HandlePillAtEachDpi) {
  const std::vector<Item> handle = {entry(2, "")};
  {
    // 88 × 12: the pill spans x 20..68 and y 3..8.
    const Picture p = paint(OverlayChrome::kBar, true, 88, 12, 96, handle);
    expect_near(p.at(44, 5), kPill);
    expect_near(p.at(22, 4), kPill);
    expect_near(p.at(64, 6), kPill);
    for (auto [x, y] : {std::pair{44, 1}, {44, 9}, {18, 5}, {69, 5}, {0, 0}, {87, 11}}) {
      SCOPED_TRACE(testing::Message() << x << "," << y);
      EXPECT_EQ(p.at(x, y).a, 0);
    }
  }
  {
    // 144 dpi: 132 × 18, the pill 72 × 7.5 from y 4.5 to 12.
    const Picture p = paint(OverlayChrome::kBar, true, 132, 18, 144, handle);
    expect_near(p.at(66, 8), kPill);
    expect_near(p.at(33, 6), kPill);
    EXPECT_EQ(p.at(66, 3).a, 0);
    EXPECT_EQ(p.at(66, 13).a, 0);
    EXPECT_EQ(p.at(28, 8).a, 0);
  }
}

TEST_F(OverlayPainterTest, CardColourOutlineAndRoundedCorners) {
  const std::vector<Item> items = {entry(0, "画质模式"), entry(1004, "超清 · 最高 2160p 60Hz")};
  const Picture p = paint(OverlayChrome::kMenu, false, 300, 68, 96, items);
  // Inside, left of the text column.
  expect_near(p.at(5, 34), kCard);
  expect_near(p.at(150, 34), kCard, 60);  // between the rows, ink may come close
  // The one-pixel outline is lighter than the card beside it.
  EXPECT_GT(p.at(0, 34).r, p.at(5, 34).r + 10);
  EXPECT_GT(p.at(150, 0).r, p.at(150, 5).r + 10);
  // Outside the 12-DIP corners: transparent; just inside the arc: card.
  for (auto [x, y] : {std::pair{0, 0}, {1, 1}, {2, 2}, {299, 0}, {298, 1}, {0, 67}, {299, 67}, {297, 65}}) {
    SCOPED_TRACE(testing::Message() << x << "," << y);
    EXPECT_EQ(p.at(x, y).a, 0);
  }
  expect_near(p.at(6, 6), kCard);
  // Both titles have ink in their rows, from 14 DIPs in.
  EXPECT_GT(p.ink(14, 0, 267, 34, kCard), 40);
  EXPECT_GT(p.ink(14, 34, 267, 68, kCard), 40);
  EXPECT_EQ(p.ink(2, 8, 13, 60, kCard), 0);

  // At 144 dpi the corner is 18 pixels: (5, 5) is outside, (6, 6) inside.
  const Picture big = paint(OverlayChrome::kMenu, false, 450, 102, 144, items);
  EXPECT_EQ(big.at(3, 3).a, 0);
  expect_near(big.at(8, 8), kCard, 4);
  expect_near(big.at(8, 51), kCard);
}

TEST_F(OverlayPainterTest, PeerTextIsPlainTextNeverMarkup) {
  auto span = [this](const std::string& title) {
    const Picture p = paint(OverlayChrome::kBar, false, 320, 34, 96, {entry(0, title)});
    return p.ink_span(kCard);
  };
  const int marked = span("<b>x</b>");
  const int plain = span("x");
  ASSERT_GT(plain, 0);
  EXPECT_GT(marked, 4 * plain);  // the tags are drawn as characters
  EXPECT_GT(painter_.text_width("<b>x</b>", 96), 4 * painter_.text_width("x", 96));
  // Entities and broken UTF-8 are drawn too (as replacement characters), not refused.
  EXPECT_GT(span("&amp;&lt;"), span("&"));
  EXPECT_GT(span(std::string("\xff\xfe\xc3", 3)), 0);
  // A very long peer name is cut short with an ellipsis, clear of the card's edge.
  const Picture long_name = paint(OverlayChrome::kBar, false, 320, 34, 96, {entry(0, std::string(5000, 'W'))});
  EXPECT_GT(long_name.ink(20, 8, 300, 26, kCard), 200);
  EXPECT_EQ(long_name.ink(313, 8, 318, 26, kCard), 0);
}

TEST_F(OverlayPainterTest, IconsForEveryListedGlyphAndNothingForOthers) {
  struct Case {
    const char* glyph;
    bool drawn;
  };
  const Case cases[] = {{"\uE718", true}, {"\uE713", true}, {"\uE7F4", true},  {"\uE767", true},
                        {"\uE74F", true}, {"\uE995", true}, {"\uE765", true},  {"\uE73F", true},
                        {"\uE740", true}, {"\uE7E8", true}, {"\uE000", false}, {"\xff", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.glyph);
    const Picture p = paint(OverlayChrome::kBar, true, 44, 48, 96, {entry(1010, "固定展开", k.glyph)});
    const int ink = p.ink(8, 8, 36, 40, kCard);
    if (k.drawn) {
      EXPECT_GT(ink, 15);
    } else {
      EXPECT_EQ(ink, 0);  // and the title is not drawn in its place either
    }
  }
  // The full-screen pair differ from each other.
  const Picture in = paint(OverlayChrome::kBar, true, 44, 48, 96, {entry(1005, "全屏", "\uE740")});
  const Picture out = paint(OverlayChrome::kBar, true, 44, 48, 96, {entry(1005, "退出全屏", "\uE73F")});
  EXPECT_NE(in.bytes, out.bytes);
}

TEST_F(OverlayPainterTest, BusyDotsSeparatorAndStatusDot) {
  const std::vector<Item> card = {entry(3, "")};
  // The lit dot moves with the pulse: centre dot at x 160, the others at 152 and 168.
  const Picture p0 = paint(OverlayChrome::kStatus, false, 320, 34, 96, card, 0);
  const Picture p1 = paint(OverlayChrome::kStatus, false, 320, 34, 96, card, 1);
  EXPECT_GT(p0.at(152, 17).r, p0.at(160, 17).r + 60);
  EXPECT_GT(p1.at(160, 17).r, p1.at(152, 17).r + 60);
  expect_near(p1.at(160, 17), Pixel{254, 234, 219, 255}, 4);

  // On a bar, the quality page button has a separator at its left edge; the latency entry a
  // green dot 5 DIPs in.
  Item latency = entry(1009, "42 ms");
  latency.level = 0;
  const Picture bar = paint(OverlayChrome::kBar, true, 88, 48, 96, {latency, entry(1006, "画质与画面", "\uE713")});
  EXPECT_GT(bar.at(44, 24).r, kCard.r + 10);  // the separator
  EXPECT_NEAR(bar.at(44, 8).r, kCard.r, 2);   // 20 DIPs high only
  const Pixel dot = bar.at(5, 24);
  EXPECT_GT(dot.g, dot.r + 80);  // (74, 222, 128)
}

}  // namespace
}  // namespace m1::viewer
