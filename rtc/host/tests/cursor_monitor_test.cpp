// Pointer shapes as the peer is told of them, with cursors defined by another X client on a
// window under the pointer (Xvfb).

#include <gtest/gtest.h>
// clang-format off
#include "x_test_client.h"
#include <X11/Xcursor/Xcursor.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>
// clang-format on
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "m1/host/cursor_monitor.h"

namespace {

using namespace m1::host;
using namespace std::chrono_literals;
using m1::host::testing::XClient;

class CursorMonitorTest : public ::testing::Test {
 protected:
  CursorMonitorTest() : xvfb("64x64x24"), client(xvfb.display()), monitor(xvfb.display()) {
    window = client.cover(0);
    XWarpPointer(client.d, None, client.root(), 0, 0, 0, 0, 10, 10);
    XSync(client.d, False);
  }
  ~CursorMonitorTest() override { monitor.stop(); }  // the worker calls into the members below
  void start() {
    ASSERT_TRUE(monitor.start([this](std::string_view t) {
      std::lock_guard lock(mutex);
      sent.emplace_back(t);
      changed.notify_all();
      return accept;
    }));
  }
  std::string next() {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, 10s, [&] { return taken < sent.size(); })) return "(nothing)";
    return sent[taken++];
  }
  void show(Cursor c) {
    XDefineCursor(client.d, window, c);
    XSync(client.d, False);
  }
  Cursor named(unsigned shape, const char* name) {
    Cursor c = XCreateFontCursor(client.d, shape);
    XFixesSetCursorName(client.d, c, name);
    return c;
  }
  Cursor image(int size, uint32_t argb, int hot = 3) {
    XcursorImage* img = XcursorImageCreate(size, size);
    img->xhot = hot;
    img->yhot = hot;
    for (int i = 0; i < size * size; ++i) img->pixels[i] = argb;
    Cursor c = XcursorImageLoadCursor(client.d, img);
    XcursorImageDestroy(img);
    return c;
  }
  static std::string id_of(const std::string& custom) { return custom.substr(14, 16); }

  testing_support::XvfbServer xvfb;
  XClient client;
  CursorMonitor monitor;
  Window window = 0;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> sent;
  size_t taken = 0;
  bool accept = true;
};

TEST_F(CursorMonitorTest, NamedHiddenAndOversizedPointers) {
  show(named(XC_xterm, "xterm"));
  start();
  EXPECT_EQ(next(), "cursor\tshape\tibeam");
  show(named(XC_crosshair, "watch"));  // the names are what the table reads
  EXPECT_EQ(next(), "cursor\tshape\twait");
  show(named(XC_left_ptr, "left_ptr"));
  EXPECT_EQ(next(), "cursor\tshape\tarrow");
  show(image(16, 0));
  EXPECT_EQ(next(), "cursor\tshape\thidden");
  show(image(64, 0xff00ff00));
  EXPECT_EQ(next(), "cursor\tshape\tarrow");
  show(named(XC_hand2, "hand2"));
  EXPECT_EQ(next(), "cursor\tshape\thand");  // the same arrow was not sent twice before it
}

TEST_F(CursorMonitorTest, CustomImageThenCacheFormAndFullResendAfterLinkLoss) {
  const Cursor a = image(32, 0xff2040c0, 31);
  show(a);
  start();
  const std::string full = next();
  ASSERT_EQ(full.rfind("cursor\tcustom\t", 0), 0u) << full;
  EXPECT_EQ(full.substr(30, 12), "\t32\t32\t31\t31");
  EXPECT_EQ(full.size() - full.rfind('\t') - 1, 5464u);
  show(named(XC_xterm, "xterm"));
  EXPECT_EQ(next(), "cursor\tshape\tibeam");
  show(a);
  EXPECT_EQ(next(), "cursor\tcache\t" + id_of(full));
  monitor.request_resend();
  EXPECT_EQ(next(), full);
}

TEST_F(CursorMonitorTest, RefusedSendIsRepeatedInFull) {
  {
    std::lock_guard lock(mutex);
    accept = false;
  }
  show(image(8, 0xffffffff));
  start();
  const std::string first = next();
  EXPECT_EQ(next(), first);  // refused: the next poll tries the full text again
  {
    std::lock_guard lock(mutex);
    accept = true;
  }
  show(named(XC_xterm, "xterm"));
  std::string text = next();
  while (text == first) text = next();
  EXPECT_EQ(text, "cursor\tshape\tibeam");
}

}  // namespace
