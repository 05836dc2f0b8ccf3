// The duplicator on a real X server (Xvfb): monitors, change detection and the converted image.

#include "m1/desktop/x11_duplicator.h"

#include <gtest/gtest.h>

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
