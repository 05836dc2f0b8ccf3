// The duplicator on a real X server (Xvfb): monitors, change detection and the converted image.

#include "m1/desktop/x11_duplicator.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>
#include <vector>

#include "common/child_process.h"
#include "x11_fixture.h"

namespace m1 {
namespace {

using test::Rgb;
using test::X11Client;

// Waits for the next change for at most `turns` acquisitions of 100 ms (a guard, not a measure).
int acquire_change(X11Duplicator& d, uint32_t slot, CaptureStamp& stamp, int turns = 50) {
  for (int i = 0; i < turns; ++i)
    if (int r = d.acquire_frame(slot, 100, stamp, false); r != 0) return r;
  return 0;
}

TEST(X11Duplicator, ADrawnWindowReturnsAsOneFrameWithItsColour) {
  testing_support::XvfbServer xvfb("320x240x24");
  X11Client client(xvfb.display());
  X11Duplicator d(xvfb.display());
  ASSERT_TRUE(d.initialize(0, 0));
  EXPECT_EQ(d.out_width(), 320);
  EXPECT_EQ(d.out_height(), 240);
  CaptureStamp stamp;
  EXPECT_EQ(d.reconvert(0, stamp), 0);  // nothing taken yet
  // The first acquisition takes the current image; then nothing changes.
  EXPECT_EQ(d.acquire_frame(0, 30, stamp, false), 1);
  EXPECT_EQ(stamp.capture_id, 1u);
  EXPECT_EQ(d.acquire_frame(0, 30, stamp, false), 0);

  const Rgb colour{200, 40, 90};
  client.fill_window(40, 20, 100, 60, colour);
  ASSERT_EQ(acquire_change(d, 1, stamp), 1);
  EXPECT_EQ(stamp.slot, 1u);
  EXPECT_EQ(stamp.capture_id, 2u);
  EXPECT_GE(stamp.accumulated_frames, 1u);
  EXPECT_GT(stamp.present_us, 0u);
  const auto buffer = d.slot_buffer(1);
  const Nv12Image img = buffer->image();
  const auto ref = test::bt709_limited(colour);
  EXPECT_NEAR(test::mean_of(img.y, img.y_stride, 44, 24, 92, 52), ref.y, 2.0);
  EXPECT_NEAR(img.uv[30 * img.uv_stride + 2 * 40], ref.u, 2.0);
  EXPECT_NEAR(img.uv[30 * img.uv_stride + 2 * 40 + 1], ref.v, 2.0);
  EXPECT_NEAR(img.y[5 * img.y_stride + 5], test::bt709_limited({0, 0, 0}).y, 2.0);  // Xvfb's black root
  // One change, one frame: idle afterwards, and the pointer is not part of the image.
  EXPECT_EQ(d.acquire_frame(2, 50, stamp, false), 0);
  client.move_pointer(60, 40);
  client.move_pointer(200, 150);
  EXPECT_EQ(d.acquire_frame(2, 50, stamp, false), 0);
  // The last image can be converted again on request.
  EXPECT_EQ(d.reconvert(2, stamp), 1);
  EXPECT_EQ(stamp.capture_id, 3u);
}

// Two monitors set by RandR from a connection that stays open; the automatic whole-screen
// monitor is not listed; damage on the other monitor gives no frame.
TEST(X11Duplicator, MonitorsAndDamageElsewhere) {
  testing_support::XvfbServer xvfb("640x240x24");
  X11Client client(xvfb.display());
  client.set_monitors({{"left", 0, 0, 320, 240, false}, {"right", 320, 0, 320, 240, true}});
  // In the server's order, which puts the primary monitor first.
  const auto monitors = list_x11_monitors(xvfb.display());
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[0].name, "right");
  EXPECT_EQ(monitors[0].id, 0u);
  EXPECT_TRUE(monitors[0].primary);
  EXPECT_EQ(monitors[0].left, 320);
  EXPECT_EQ(monitors[0].right, 640);
  EXPECT_EQ(monitors[0].width, 320);
  EXPECT_EQ(monitors[1].name, "left");
  EXPECT_EQ(monitors[1].id, 1u);
  EXPECT_FALSE(monitors[1].primary);

  X11Duplicator d(xvfb.display());
  ASSERT_TRUE(d.initialize(0, 0));  // the automatic choice: the primary monitor
  EXPECT_EQ(d.display_info().name, "right");
  CaptureStamp stamp;
  ASSERT_EQ(d.acquire_frame(0, 100, stamp, false), 1);    // the image at opening
  client.fill_window(20, 20, 100, 100, {255, 255, 255});  // on "left"
  EXPECT_EQ(d.acquire_frame(0, 100, stamp, false), 0);
  client.fill_window(400, 20, 100, 100, {0, 255, 0});  // on "right"
  ASSERT_EQ(acquire_change(d, 0, stamp), 1);
  const auto img = d.slot_buffer(0)->image();
  EXPECT_NEAR(img.y[50 * img.y_stride + 100], test::bt709_limited({0, 255, 0}).y, 2.0);  // x 420 of the screen
  EXPECT_NEAR(img.y[50 * img.y_stride + 10], test::bt709_limited({0, 0, 0}).y, 2.0);     // the left window is not here

  ASSERT_TRUE(d.select_output(1));
  EXPECT_EQ(d.display_info().name, "left");
  EXPECT_FALSE(d.open_output(2));
  EXPECT_FALSE(d.set_p010(true));
  EXPECT_TRUE(d.set_p010(false));
}

TEST(X11Duplicator, HeightLimitScalesTheImage) {
  testing_support::XvfbServer xvfb("640x480x24");
  X11Client client(xvfb.display());
  X11Duplicator d(xvfb.display());
  ASSERT_TRUE(d.initialize(0, 240));
  EXPECT_EQ(d.display_info().width, 640);
  EXPECT_EQ(d.out_width(), 320);
  EXPECT_EQ(d.out_height(), 240);
  CaptureStamp stamp;
  ASSERT_EQ(d.acquire_frame(0, 100, stamp, false), 1);  // the image at opening
  client.fill_window(0, 0, 640, 480, {0, 0, 255});
  ASSERT_EQ(acquire_change(d, 0, stamp), 1);
  const auto img = d.slot_buffer(0)->image();
  EXPECT_EQ(img.width, 320);
  EXPECT_NEAR(img.y[100 * img.y_stride + 100], test::bt709_limited({0, 0, 255}).y, 2.0);
}

// The whole screen as the server has it, converted: what every slot must hold after its turn.
std::vector<uint8_t> screen_nv12(Display* display, int width, int height) {
  XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  std::vector<uint8_t> out(static_cast<size_t>(width) * height * 3 / 2);
  if (!image) return {};
  bgra_to_nv12_bt709(reinterpret_cast<const uint8_t*>(image->data), image->bytes_per_line, width, height, out.data(),
                     width, out.data() + static_cast<size_t>(width) * height, width);
  XDestroyImage(image);
  return out;
}

// Only the changed rows are taken and converted; each slot still ends up with the whole screen,
// including the rows that changed while other slots had their turns.
TEST(X11Duplicator, EverySlotHoldsTheWholeScreenAfterPartialChanges) {
  testing_support::XvfbServer xvfb("320x240x24");
  X11Client client(xvfb.display());
  X11Duplicator d(xvfb.display());
  ASSERT_TRUE(d.initialize(0, 0));
  CaptureStamp stamp;
  ASSERT_EQ(d.acquire_frame(0, 100, stamp, false), 1);  // the image at opening
  struct Case {
    const char* what;
    int x, y, w, h;
    Rgb colour;
    uint32_t slot;
  };
  const Case cases[] = {
      {"odd first row, odd height", 40, 21, 100, 3, {200, 40, 90}, 1},
      {"the last rows", 0, 237, 320, 3, {10, 220, 30}, 2},
      {"a slot two changes behind", 10, 100, 50, 51, {90, 90, 250}, 0},
      {"a column of the full height", 301, 0, 19, 240, {250, 250, 0}, 1},
      {"one pixel", 7, 5, 1, 1, {255, 255, 255}, 2},
      {"the whole screen", 0, 0, 320, 240, {30, 60, 120}, 0},
      {"the first row", 0, 0, 320, 1, {140, 0, 140}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    client.fill_window(c.x, c.y, c.w, c.h, c.colour);
    ASSERT_EQ(acquire_change(d, c.slot, stamp), 1);
    // Damage reported in more than one event lands in the same slot.
    while (d.acquire_frame(c.slot, 30, stamp, false) == 1) {
    }
    const auto want = screen_nv12(client.display(), 320, 240);
    ASSERT_FALSE(want.empty());
    const Nv12Image img = d.slot_buffer(c.slot)->image();
    EXPECT_EQ(std::vector<uint8_t>(img.y, img.y + want.size()), want);
  }
  // A slot converted again from the last image holds it too.
  ASSERT_EQ(d.reconvert(2, stamp), 1);
  const Nv12Image img = d.slot_buffer(2)->image();
  EXPECT_EQ(std::vector<uint8_t>(img.y, img.y + 320 * 240 * 3 / 2), screen_nv12(client.display(), 320, 240));
}

TEST(X11Duplicator, LostServerIsAFailureNotAnExit) {
  auto xvfb = std::make_unique<testing_support::XvfbServer>("320x240x24");
  X11Duplicator d(xvfb->display());
  ASSERT_TRUE(d.initialize(0, 0));
  CaptureStamp stamp;
  ASSERT_EQ(d.acquire_frame(0, 100, stamp, false), 1);
  test::DeadDisplay dead(*xvfb);
  EXPECT_LT(acquire_change(d, 0, stamp), 0);
  EXPECT_TRUE(d.connection_lost());
  EXPECT_FALSE(d.open_output(0));
}

}  // namespace
}  // namespace m1
