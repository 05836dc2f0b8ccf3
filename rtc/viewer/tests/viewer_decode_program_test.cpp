// The host program and the decode test viewer (no GPU): the decoder's recovery from an access
// unit it cannot decode. Apart from the viewer program's tests, which present through Vulkan and
// so run with nothing beside them.

#include <gtest/gtest.h>
#include <string>

#include "viewer_test_support.h"
#include "x_test_client.h"

namespace {

using namespace m1::viewer::testing;
using testing_support::XvfbServer;

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The host program's encoder path (capture, OpenH264 through the host's encoder factory): an
// access unit the viewer's decoder cannot decode (the decode test viewer cuts one short) brings
// a key frame within a few frames (its own key frames are 60 apart; the cut is the 10th delta
// frame). The host's screen changes at every relay step, so that it keeps sending delta frames.
TEST(ViewerDecodeWithHostProgram, AnUndecodableAccessUnitGetsAKeyFrameFromTheHostProgram) {
  XvfbServer host_xvfb{"640x480x24"};
  m1::host::testing::XClient screen(host_xvfb.display());
  const Window cover = screen.cover(0);
  GC gc = XCreateGC(screen.d, cover, 0, nullptr);
  unsigned long shade = 0;
  auto change_screen = [&] {
    XSetForeground(screen.d, gc, (shade++ * 0x050301) & 0xffffff);
    XFillRectangle(screen.d, cover, gc, 0, 0, 320, 240);
    XFlush(screen.d);
  };
  ChildProcess host({ORVANE_NATIVE_RTC_HOST}, env({{"DISPLAY", host_xvfb.display()}}));
  ChildProcess viewer({M1_DECODE_TEST_VIEWER, "--cut-au=10"}, env({}));
  Relay relay(viewer, host);
  viewer.write("ready 0 0 - -\n");
  auto has = [](const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; };
  ASSERT_TRUE(relay.until(
      [&] {
        change_screen();
        const std::string v = viewer.stderrText();
        return has(v, "test_cut_au ") && has(host.stderrText(), "rtc_video_key_frame_sent ") &&
               count_of(v, "test_decoded ") > count_of(v.substr(0, v.find("test_cut_au ")), "test_decoded ") + 3;
      },
      60s))
      << viewer.stderrText() << "\nhost:\n"
      << host.stderrText();
  XFreeGC(screen.d, gc);
  const std::string v = viewer.stderrText(), h = host.stderrText();
  EXPECT_EQ(count_of(v, "rtc_video_picture_loss reason=decode_error"), count_of(v, "test_decode_error ")) << v;
  EXPECT_TRUE(has(h, "rtc_video_key_frame_request source=peer")) << h;
  for (size_t at = h.find("rtc_video_key_frame_sent deltas_after_request="); at != std::string::npos;
       at = h.find("rtc_video_key_frame_sent deltas_after_request=", at + 1))
    EXPECT_LE(std::stoi(h.substr(at + 46)), 5) << h.substr(at, 60);
  viewer.write("bye 0 0 - -\n");
  host.closeStdin();
  EXPECT_EQ(viewer.wait(20s), 0);
  host.wait(20s);
}

}  // namespace
