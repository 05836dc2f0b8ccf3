// Injection into a real X server (Xvfb): positions on RandR monitors, keys by scan code and by
// symbol, the wheel on both axes, and nothing left pressed once the link drops.

// gtest before Xlib: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>
// clang-format off
#include <X11/XKBlib.h>
#include <X11/keysym.h>
// clang-format on
#include <memory>

#include "common/child_process.h"
#include "m1/host/desktop_input.h"
#include "m1/host/peer_texts.h"
#include "m1/host/x11_displays.h"
#include "m1/host/x11_input.h"
#include "x_test_client.h"

namespace {

using namespace m1::host;
using m1::host::testing::XClient;

std::vector<uint8_t> rec(uint8_t kind, uint32_t seq, uint16_t a = 0, uint16_t b = 0, uint8_t flags = 0) {
  InputRecord r;
  r.kind = kind;
  r.flags = flags;
  r.sequence = seq;
  r.a = a;
  r.b = b;
  const auto bytes = encode_input_record(r);
  return std::vector<uint8_t>(bytes.begin(), bytes.begin() + (kind == 1 ? 12 : 20));
}

class X11InputTest : public ::testing::Test {
 protected:
  X11InputTest() : xvfb("1280x480x24"), client(xvfb.display()) {
    window = client.cover(ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask);
    client.add_monitor("LEFT", 0, 0, 640, 480, true, true);
    client.add_monitor("RIGHT", 640, 0, 640, 480, false);
    auto backend = make_xtest_backend(xvfb.display());
    if (!backend) throw std::runtime_error("no XTest on " + xvfb.display());
    input = std::make_unique<DesktopInput>(std::move(backend));
  }
  void submit(const std::vector<uint8_t>& r) { input->submit(r.data(), r.size()); }
  XEvent next(int type) {
    XEvent e{};
    EXPECT_TRUE(client.next([&](const XEvent& ev) { return ev.type == type; }, e)) << "no event of type " << type;
    return e;
  }
  KeySym keysym(const XEvent& e) { return XkbKeycodeToKeysym(client.d, e.xkey.keycode, 0, 0); }

  testing_support::XvfbServer xvfb;
  XClient client;
  Window window = 0;
  std::unique_ptr<DesktopInput> input;
};

TEST_F(X11InputTest, ClicksLandAtTheMappedPixelOfEachMonitor) {
  const auto monitors = x11_monitors(client.d);
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[1].name, "RIGHT");
  const struct {
    size_t monitor;
    uint16_t a, b;
    int x, y;
  } cases[] = {{0, 0, 0, 0, 0},
               {0, 32768, 32768, 320, 240},
               {1, 0, 0, 640, 0},
               {1, 32768, 65535, 960, 479},
               {1, 65535, 0, 1279, 0}};
  uint32_t seq = 1;
  for (const auto& c : cases) {
    input->follow_display(monitors[c.monitor].rect);
    submit(rec(2, seq++, c.a, c.b));
    submit(rec(3, seq++, c.a, c.b));
    const XEvent press = next(ButtonPress);
    EXPECT_EQ(press.xbutton.button, 1u);
    EXPECT_EQ(press.xbutton.x_root, c.x) << c.monitor << " " << c.a;
    EXPECT_EQ(press.xbutton.y_root, c.y) << c.monitor << " " << c.b;
    next(ButtonRelease);
  }
  submit(rec(4, seq++, 0, 0));
  EXPECT_EQ(next(ButtonPress).xbutton.button, 3u);
  submit(rec(9, seq++, 0, 0));
  EXPECT_EQ(next(ButtonPress).xbutton.button, 2u);
}

TEST_F(X11InputTest, KeysByScanCodeSymbolAndExtendedCode) {
  const struct {
    uint16_t vk, scan;
    uint8_t flags;
    KeySym sym;
  } cases[] = {{0x41, 0x1E, 0, XK_a},     {0x5A, 0, 0, XK_z},    {0x5B, 0xE05B, 1, XK_Super_L}, {0x26, 0x48, 1, XK_Up},
               {0x68, 0x48, 0, XK_KP_Up}, {0x25, 0, 0, XK_Left}, {0x0D, 0x1C, 0, XK_Return}};
  uint32_t seq = 1;
  for (const auto& c : cases) {
    submit(rec(7, seq++, c.vk, c.scan, c.flags));
    submit(rec(8, seq++, c.vk, c.scan, c.flags));
    EXPECT_EQ(keysym(next(KeyPress)), c.sym) << std::hex << c.vk;
    EXPECT_EQ(keysym(next(KeyRelease)), c.sym) << std::hex << c.vk;
  }
}

TEST_F(X11InputTest, WheelOnBothAxes) {
  submit(rec(6, 1, 0, 10));                          // one notch away from the user
  submit(rec(6, 2, 0, static_cast<uint16_t>(-10)));  // and back
  submit(rec(6, 3, static_cast<uint16_t>(-10), 0));  // right
  submit(rec(6, 4, 10, 0));                          // left
  for (unsigned button : {4u, 5u, 7u, 6u}) EXPECT_EQ(next(ButtonPress).xbutton.button, button);
}

TEST_F(X11InputTest, LinkLossReleasesEverythingHeld) {
  submit(rec(7, 1, 0xA0, 0x2A));  // left Shift
  submit(rec(7, 2, 0x41, 0x1E));
  submit(rec(2, 3, 100, 100));
  submit(rec(4, 4, 100, 100));
  for (int type : {KeyPress, KeyPress, ButtonPress, ButtonPress}) next(type);
  char keys[32];
  XQueryKeymap(client.d, keys);
  EXPECT_TRUE(keys[50 / 8] & (1 << (50 % 8)));  // Shift is down
  input->set_active(false, std::nullopt);
  for (int type : {KeyRelease, KeyRelease, ButtonRelease, ButtonRelease}) next(type);
  XQueryKeymap(client.d, keys);
  for (char k : keys) EXPECT_EQ(k, 0);
  Window r, c;
  int rx, ry, wx, wy;
  unsigned mask;
  XQueryPointer(client.d, client.root(), &r, &c, &rx, &ry, &wx, &wy, &mask);
  EXPECT_EQ(mask & (Button1Mask | Button2Mask | Button3Mask), 0u);
}

}  // namespace
