// The remote cursor: its texts, its scaling for the DPI (against a plain reference written here),
// and, built with ORVANE_CURSOR_X11_TESTS, the cursors it sets on a window of a private Xvfb.

#include "m1/viewer/remote_cursor.h"

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <variant>
#include <vector>

#include "m1/host/peer_texts.h"
#include "m1/viewer/viewer_dpi.h"

#if ORVANE_CURSOR_X11_TESTS
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <memory>

#include "common/child_process.h"
#endif

namespace m1::viewer {
namespace {

// A source whose bytes vary in every channel, alpha included (0 and 255 among them).
std::string pattern_rgba(int w, int h, uint32_t seed) {
  std::string rgba(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, '\0');
  uint32_t x = seed;
  for (auto& c : rgba) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  if (rgba.size() >= 8) {
    rgba[3] = 0;
    rgba[7] = static_cast<char>(255);
  }
  return rgba;
}

std::string custom_text(const std::string& id, const std::string& w, const std::string& h, const std::string& hx,
                        const std::string& hy, const std::string& pixels) {
  return "cursor\tcustom\t" + id + "\t" + w + "\t" + h + "\t" + hx + "\t" + hy + "\t" + pixels;
}

std::string custom_text(int w, int h, int hx, int hy, const std::string& rgba) {
  return custom_text("a1", std::to_string(w), std::to_string(h), std::to_string(hx), std::to_string(hy),
                     host::base64_encode(rgba));
}

// The scaling written out once more, plainly, from the rules: MulDiv as a rounded double quotient.
int ref_mul_div(int a, int b, int c) { return static_cast<int>(std::lround(static_cast<double>(a) * b / c)); }

CursorImage reference_scale(const CursorSource& s, int dpi) {
  CursorImage out;
  const int cx = ref_mul_div(32, dpi, 96);
  out.width = std::max(1, ref_mul_div(s.width, cx, 32));
  out.height = std::max(1, ref_mul_div(s.height, cx, 32));
  out.hotspot_x = std::min(ref_mul_div(s.hotspot_x, out.width, s.width), out.width - 1);
  out.hotspot_y = std::min(ref_mul_div(s.hotspot_y, out.height, s.height), out.height - 1);
  auto at = [&](int y, int x, int c) {
    return static_cast<double>(static_cast<uint8_t>(s.rgba[(y * s.width + x) * 4 + c]));
  };
  for (int j = 0; j < out.height; ++j) {
    double sy = (j + 0.5) * s.height / out.height - 0.5;
    if (sy < 0) sy = 0;
    if (sy > s.height - 1) sy = s.height - 1;
    for (int i = 0; i < out.width; ++i) {
      double sx = (i + 0.5) * s.width / out.width - 0.5;
      if (sx < 0) sx = 0;
      if (sx > s.width - 1) sx = s.width - 1;
      const int x0 = static_cast<int>(std::floor(sx));
      const int y0 = static_cast<int>(std::floor(sy));
      const int x1 = x0 + 1 < s.width ? x0 + 1 : x0;
      const int y1 = y0 + 1 < s.height ? y0 + 1 : y0;
      const double fx = sx - x0;
      const double fy = sy - y0;
      for (int from : {2, 1, 0, 3}) {
        const double top = at(y0, x0, from) + (at(y0, x1, from) - at(y0, x0, from)) * fx;
        const double bottom = at(y1, x0, from) + (at(y1, x1, from) - at(y1, x0, from)) * fx;
        out.bgra.push_back(static_cast<uint8_t>(std::floor(top + (bottom - top) * fy + 0.5)));
      }
    }
  }
  return out;
}

std::vector<uint32_t> reference_argb(const CursorImage& image) {
  std::vector<uint32_t> out;
  for (size_t k = 0; k + 3 < image.bgra.size(); k += 4) {
    const double a = image.bgra[k + 3];
    auto pre = [a](uint8_t c) { return static_cast<uint32_t>(std::lround(c * a / 255.0)); };
    out.push_back(static_cast<uint32_t>(a) << 24 | pre(image.bgra[k + 2]) << 16 | pre(image.bgra[k + 1]) << 8 |
                  pre(image.bgra[k]));
  }
  return out;
}

CursorSource source_of(int w, int h, int hx, int hy, uint32_t seed) {
  return CursorSource{w, h, hx, hy, pattern_rgba(w, h, seed)};
}

#if !ORVANE_CURSOR_X11_TESTS

TEST(CursorText, ShapeNamesAreExactAndCaseSensitive) {
  const struct {
    const char* text;
    std::optional<PointerShape> shape;
  } cases[] = {
      {"cursor\tshape\tarrow", PointerShape::kArrow},
      {"cursor\tshape\tibeam", PointerShape::kIbeam},
      {"cursor\tshape\thand", PointerShape::kHand},
      {"cursor\tshape\tcrosshair", PointerShape::kCrosshair},
      {"cursor\tshape\tresize_ew", PointerShape::kResizeEw},
      {"cursor\tshape\tresize_ns", PointerShape::kResizeNs},
      {"cursor\tshape\tnot_allowed", PointerShape::kNotAllowed},
      {"cursor\tshape\tARROW", std::nullopt},
      {"cursor\tshape\tarrow ", std::nullopt},
      {"cursor\tshape\tarrow\t", std::nullopt},
      {"cursor\tshape\t", std::nullopt},
      {"cursor\tshape", std::nullopt},
      {"cursor\tShape\tarrow", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_cursor_text(c.text);
    ASSERT_EQ(parsed.has_value(), c.shape.has_value());
    if (c.shape) {
      ASSERT_TRUE(std::holds_alternative<PointerShape>(*parsed));
      EXPECT_EQ(std::get<PointerShape>(*parsed), *c.shape);
    }
  }
}

TEST(CursorText, ImageFieldsFollowTheirRules) {
  const std::string px1 = host::base64_encode(pattern_rgba(1, 1, 1));  // 4 bytes: "xxxxxx=="
  const std::string px2 = host::base64_encode(pattern_rgba(2, 1, 2));  // 8 bytes: "xxxxxxxxxxx="
  const std::string wide = host::base64_encode(pattern_rgba(129, 1, 3));
  const std::string full = host::base64_encode(pattern_rgba(128, 128, 4));
  const struct {
    std::string name;
    std::string text;
    bool accepted;
  } cases[] = {
      {"1x1", custom_text("1", "1", "1", "0", "0", px1), true},
      {"128x128, last hotspot", custom_text("a1", "128", "128", "127", "127", full), true},
      {"129 wide", custom_text("a1", "129", "1", "0", "0", wide), false},
      {"0 wide", custom_text("a1", "0", "1", "0", "0", ""), false},
      {"leading zeros", custom_text("a1", "0002", "01", "1", "0", px2), true},
      {"hotspot x == width", custom_text("a1", "2", "1", "2", "0", px2), false},
      {"hotspot y == height", custom_text("a1", "2", "1", "0", "1", px2), false},
      {"sign", custom_text("a1", "+2", "1", "0", "0", px2), false},
      {"space", custom_text("a1", "2", "1", " 0", "0", px2), false},
      {"empty hotspot", custom_text("a1", "2", "1", "", "0", px2), false},
      {"huge width", custom_text("a1", "99999999999999999999", "1", "0", "0", px2), false},
      {"Base64 one short", custom_text("a1", "2", "1", "0", "0", px2.substr(0, px2.size() - 1)), false},
      {"Base64 one long", custom_text("a1", "2", "1", "0", "0", px2 + "A"), false},
      {"Base64 a group long", custom_text("a1", "2", "1", "0", "0", px2 + "AAAA"), false},
      // Same length, one "=" where two belong: five bytes, not four.
      {"padding count", custom_text("a1", "1", "1", "0", "0", px1.substr(0, 6) + "A="), false},
      {"padding inside", custom_text("a1", "1", "1", "0", "0", "AA==AAAA"), false},
      {"not the alphabet", custom_text("a1", "1", "1", "0", "0", "AAA*AA=="), false},
      {"id of 20", custom_text("0123456789abcdefABCD", "1", "1", "0", "0", px1), true},
      {"id of 21", custom_text("0123456789abcdefABCD0", "1", "1", "0", "0", px1), false},
      {"empty id", custom_text("", "1", "1", "0", "0", px1), false},
      {"id not hex", custom_text("1g", "1", "1", "0", "0", px1), false},
      {"a field missing", "cursor\tcustom\ta1\t1\t1\t0\t" + px1, false},
      {"a field more", custom_text("a1", "1", "1", "0", "0", "0\t" + px1), false},
      {"other prefix", "cursor\tcustom " + custom_text("a1", "1", "1", "0", "0", px1).substr(14), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_cursor_text(c.text);
    ASSERT_EQ(parsed.has_value(), c.accepted);
    if (c.accepted) {
      ASSERT_TRUE(std::holds_alternative<CursorSource>(*parsed));
    }
  }
  // An accepted text keeps its numbers and exactly its pixels.
  const std::string rgba = pattern_rgba(3, 2, 9);
  const auto parsed = parse_cursor_text(custom_text(3, 2, 2, 1, rgba));
  ASSERT_TRUE(parsed && std::holds_alternative<CursorSource>(*parsed));
  const auto& s = std::get<CursorSource>(*parsed);
  EXPECT_EQ(s.width, 3);
  EXPECT_EQ(s.height, 2);
  EXPECT_EQ(s.hotspot_x, 2);
  EXPECT_EQ(s.hotspot_y, 1);
  EXPECT_EQ(s.rgba, rgba);
}

TEST(CursorScale, SizeAndHotspotFollowTheDpi) {
  const struct {
    int w, h, hx, hy, dpi;
    int W, H, HX, HY;
  } cases[] = {
      {1, 1, 0, 0, 96, 1, 1, 0, 0},
      {32, 32, 16, 16, 144, 48, 48, 24, 24},
      {32, 32, 31, 31, 144, 48, 48, 47, 47},  // 46.5 rounds up, still inside
      {32, 32, 16, 16, 0, 32, 32, 16, 16},    // no DPI: 96
      {5, 3, 4, 2, 48, 3, 2, 2, 1},           // 2.5 and 1.5 round up
      {1, 1, 0, 0, 48, 1, 1, 0, 0},           // never below one pixel
      {128, 128, 127, 0, 192, 256, 256, 254, 0},
      {7, 2, 6, 1, 120, 9, 3, 8, 2},
      {4, 1, 3, 0, 48, 2, 1, 1, 0},  // 1.5 rounds to 2: kept on the last column
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " at " << c.dpi);
    const CursorImage image = scale_cursor(source_of(c.w, c.h, c.hx, c.hy, 5), c.dpi);
    EXPECT_EQ(image.width, c.W);
    EXPECT_EQ(image.height, c.H);
    EXPECT_EQ(image.hotspot_x, c.HX);
    EXPECT_EQ(image.hotspot_y, c.HY);
    EXPECT_EQ(image.bgra.size(), static_cast<size_t>(c.W * c.H * 4));
  }
}

TEST(CursorScale, PixelsAreBilinearInBgraOrder) {
  // Worked by hand: a 2-pixel red ramp doubled; and four pixels halved, where halves round away
  // from zero (0.5 -> 1, 2.5 -> 3).
  CursorSource ramp{2, 1, 0, 0, std::string("\x00\x0a\xc8\xff\xff\x0a\xc8\xff", 8)};
  CursorImage up = scale_cursor(ramp, 192);
  ASSERT_EQ(up.width, 4);
  ASSERT_EQ(up.height, 2);
  const uint8_t reds[4] = {0, 64, 191, 255};
  for (int row = 0; row < 2; ++row)
    for (int i = 0; i < 4; ++i) {
      const uint8_t* px = &up.bgra[(row * 4 + i) * 4];
      EXPECT_EQ(px[0], 200);
      EXPECT_EQ(px[1], 10);
      EXPECT_EQ(px[2], reds[i]) << i;
      EXPECT_EQ(px[3], 255);
    }
  CursorSource four{4, 1, 0, 0, std::string("\x00\x0a\xc8\x80\x01\x0a\xc8\x80\x02\x0a\xc8\x80\x03\x0a\xc8\x80", 16)};
  CursorImage down = scale_cursor(four, 48);
  ASSERT_EQ(down.width, 2);
  ASSERT_EQ(down.height, 1);
  EXPECT_EQ(down.bgra, (std::vector<uint8_t>{200, 10, 1, 128, 200, 10, 3, 128}));
  EXPECT_EQ(premultiplied_argb(down), (std::vector<uint32_t>{0x80010564u, 0x80020564u}));

  // And every pixel of varied sources against the reference, up and down.
  const struct {
    int w, h, dpi;
  } cases[] = {{32, 32, 144}, {17, 5, 120}, {128, 3, 72}, {3, 128, 240}, {9, 9, 96}, {1, 7, 200}, {64, 64, 48}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " at " << c.dpi);
    const CursorSource s = source_of(c.w, c.h, c.w / 2, c.h / 2, static_cast<uint32_t>(c.w * 131 + c.h));
    const CursorImage got = scale_cursor(s, c.dpi);
    const CursorImage want = reference_scale(s, c.dpi);
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.height, want.height);
    EXPECT_EQ(got.hotspot_x, want.hotspot_x);
    EXPECT_EQ(got.hotspot_y, want.hotspot_y);
    EXPECT_EQ(got.bgra, want.bgra);
    EXPECT_EQ(premultiplied_argb(got), reference_argb(want));
  }
}

TEST(XftDpi, ReadFromTheResourceText) {
  const struct {
    const char* text;
    int dpi;
  } cases[] = {
      {"Xft.dpi:\t144\n", 144},
      {"Xcursor.size:\t48\nXft.antialias:\t1\nXft.dpi:\t120\n", 120},
      {"Xft.dpi: 96.6\n", 97},
      {"*dpi: 192\n", 192},
      {"", 96},
      {"Xft.dpi:\n", 96},
      {"Xft.dpi: many\n", 96},
      {"Xft.dpi: 0\n", 96},
      {"Xft.dpi: -144\n", 96},
      {"Xft.dpi: 100000\n", 96},
      {"Xft.dpi: nan\n", 96},
      {"Xft.dpix: 144\n", 96},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_xft_dpi(c.text), c.dpi);
  }
  EXPECT_EQ(cursor_size_for_dpi(144), 48);
  EXPECT_EQ(cursor_size_for_dpi(0), 32);
  EXPECT_EQ(cursor_size_for_dpi(1 << 30), cursor_size_for_dpi(kMaxDpi));
}

#else  // ORVANE_CURSOR_X11_TESTS

// A private Xvfb, a mapped window of the test's own and the pointer inside it.
class CursorScreen : public testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = std::make_unique<testing_support::XvfbServer>("320x240x24");
    display_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(display_, nullptr);
    int event_base = 0;
    int error_base = 0;
    ASSERT_TRUE(XFixesQueryExtension(display_, &event_base, &error_base));
    root_ = DefaultRootWindow(display_);
    window_ = XCreateSimpleWindow(display_, root_, 0, 0, 200, 200, 0, 0, 0);
    XSelectInput(display_, window_, StructureNotifyMask);
    XMapWindow(display_, window_);
    XEvent event;
    do XWindowEvent(display_, window_, StructureNotifyMask, &event);
    while (event.type != MapNotify);
    XWarpPointer(display_, None, window_, 0, 0, 0, 0, 60, 70);
    XSync(display_, False);
  }
  void TearDown() override {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  void set_resources(const std::string& text) {
    XChangeProperty(display_, dpi_resource_window(display_), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  }

  // What the server shows at the pointer now.
  struct Shown {
    int width = 0, height = 0, xhot = 0, yhot = 0;
    std::string name;
    std::vector<uint32_t> argb;
  };
  Shown shown() {
    XSync(display_, False);
    Shown s;
    XFixesCursorImage* image = XFixesGetCursorImage(display_);
    if (image == nullptr) return s;
    s.width = image->width;
    s.height = image->height;
    s.xhot = image->xhot;
    s.yhot = image->yhot;
    s.name = image->name != nullptr ? image->name : "";
    for (int k = 0; k < s.width * s.height; ++k) s.argb.push_back(static_cast<uint32_t>(image->pixels[k]));
    XFree(image);
    return s;
  }

  std::unique_ptr<testing_support::XvfbServer> xvfb_;
  Display* display_ = nullptr;
  Window root_ = 0;
  Window window_ = 0;
};

TEST_F(CursorScreen, TheWindowShowsTheRemoteCursorScaledForTheDpi) {
  set_resources("Xcursor.size:\t24\nXft.dpi:\t144\n");
  const int dpi = read_xft_dpi(display_);
  ASSERT_EQ(dpi, 144);

  RemoteCursor cursor;
  EXPECT_TRUE(cursor.show(display_, window_, true));  // no remote cursor yet: the arrow
  EXPECT_FALSE(cursor.show(display_, window_, true));
  EXPECT_EQ(shown().name, "default");

  const CursorSource source = source_of(32, 32, 16, 16, 77);
  const std::string text = custom_text(32, 32, 16, 16, source.rgba);
  ASSERT_TRUE(cursor.apply_text(display_, text, dpi));
  EXPECT_TRUE(cursor.show(display_, window_, true));
  Shown s = shown();
  EXPECT_EQ(s.width, 48);
  EXPECT_EQ(s.height, 48);
  EXPECT_EQ(s.xhot, 24);
  EXPECT_EQ(s.yhot, 24);
  EXPECT_EQ(s.argb, reference_argb(reference_scale(source, 144)));

  // Off the video the arrow; back on it the image again; a refused text changes nothing.
  EXPECT_TRUE(cursor.show(display_, window_, false));
  EXPECT_EQ(shown().name, "default");
  EXPECT_TRUE(cursor.show(display_, window_, true));
  EXPECT_FALSE(cursor.apply_text(display_, "cursor\tshape\tARROW", dpi));
  EXPECT_FALSE(cursor.apply_text(display_, text.substr(0, text.size() - 1), dpi));
  EXPECT_FALSE(cursor.show(display_, window_, true));
  EXPECT_EQ(shown().width, 48);

  // The DPI changes: the event is seen, the image rebuilt and shown at once at its new size.
  watch_dpi_changes(display_);
  set_resources("Xft.dpi:\t96\n");
  XEvent event;
  do XNextEvent(display_, &event);
  while (!is_dpi_change_event(display_, event));
  const int new_dpi = read_xft_dpi(display_);
  ASSERT_EQ(new_dpi, 96);
  EXPECT_TRUE(cursor.rebuild_for_dpi(display_, new_dpi));
  EXPECT_FALSE(cursor.rebuild_for_dpi(display_, new_dpi));
  s = shown();
  EXPECT_EQ(s.width, 32);
  EXPECT_EQ(s.xhot, 16);
  EXPECT_EQ(s.argb, reference_argb(reference_scale(source, 96)));
  EXPECT_FALSE(cursor.show(display_, window_, true));

  // A shape replaces the image (the window leaves the image before it is freed); the DPI leaves
  // a shape alone, and the same shape again is no change.
  ASSERT_TRUE(cursor.apply_text(display_, "cursor\tshape\tibeam", new_dpi));
  EXPECT_FALSE(cursor.source().has_value());
  EXPECT_EQ(shown().name, "default");
  EXPECT_TRUE(cursor.show(display_, window_, true));
  EXPECT_EQ(shown().name, "text");
  const Cursor ibeam = cursor.current();
  EXPECT_FALSE(cursor.rebuild_for_dpi(display_, 144));
  EXPECT_EQ(cursor.current(), ibeam);
  EXPECT_FALSE(cursor.apply_text(display_, "cursor\tshape\tibeam", 144));
  EXPECT_EQ(shown().name, "text");
  const struct {
    const char* wire;
    const char* name;
  } shapes[] = {{"hand", "pointer"},        {"crosshair", "crosshair"},     {"resize_ew", "ew-resize"},
                {"resize_ns", "ns-resize"}, {"not_allowed", "not-allowed"}, {"arrow", "default"}};
  for (const auto& shape : shapes) {
    ASSERT_TRUE(cursor.apply_text(display_, std::string("cursor\tshape\t") + shape.wire, 144));
    cursor.show(display_, window_, true);
    EXPECT_EQ(shown().name, shape.name);
  }

  // An image replaces the shape; "disconnected" brings the arrow back without another show().
  ASSERT_TRUE(cursor.apply_text(display_, text, 144));
  EXPECT_TRUE(cursor.show(display_, window_, true));
  EXPECT_EQ(shown().width, 48);
  cursor.clear(display_);
  EXPECT_EQ(cursor.current(), Cursor{0});
  EXPECT_EQ(shown().name, "default");
  EXPECT_FALSE(cursor.show(display_, window_, true));
  ASSERT_TRUE(cursor.apply_text(display_, "cursor\tshape\thand", 144));
  cursor.show(display_, window_, true);
  cursor.clear(display_);
  EXPECT_EQ(shown().name, "default");
}

TEST_F(CursorScreen, TeardownWithACursorOnScreenIsSafe) {
  EXPECT_EQ(read_xft_dpi(display_), 96);  // no resources at all
  const std::string text = custom_text(16, 8, 3, 2, pattern_rgba(16, 8, 3));
  {
    // Released while its image is on screen: the window is left first, then all is freed.
    RemoteCursor cursor;
    ASSERT_TRUE(cursor.apply_text(display_, text, 0));
    cursor.show(display_, window_, true);
    EXPECT_EQ(shown().width, 16);
    cursor.release(display_);
    EXPECT_EQ(cursor.current(), Cursor{0});
    XSync(display_, False);
  }
  {
    // A new cursor after release works as before; this one goes without release, and the
    // display closes under it.
    RemoteCursor cursor;
    ASSERT_TRUE(cursor.apply_text(display_, text, 192));
    cursor.show(display_, window_, true);
    EXPECT_EQ(shown().width, 32);
  }
  // The window is destroyed first: after forget_window nothing is sent to it any more.
  RemoteCursor cursor;
  ASSERT_TRUE(cursor.apply_text(display_, text, 96));
  cursor.show(display_, window_, true);
  XDestroyWindow(display_, window_);
  cursor.forget_window();
  cursor.release(display_);
  XSync(display_, False);
  XCloseDisplay(display_);
  display_ = nullptr;
}

#endif  // ORVANE_CURSOR_X11_TESTS

}  // namespace
}  // namespace m1::viewer
