// The viewer's key translation on a real X server: XTest key presses to a focused window become
// the key records the peer receives, on the US layout and after switching to a German one.

#include "m1/viewer/viewer_keys.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <chrono>
#include <gtest/gtest.h>
#include <poll.h>
#include <vector>

#include "common/child_process.h"
#include "m1/viewer/viewer_input.h"

namespace {

using namespace m1::viewer;
using namespace std::chrono_literals;

struct Sent {
  uint8_t kind, flags;
  uint16_t vk, scan;
  bool operator==(const Sent&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Sent& s) {
  return o << "{kind " << int(s.kind) << " flags " << int(s.flags) << " vk 0x" << std::hex << s.vk << " scan 0x"
           << s.scan << std::dec << "}";
}

class KeyPort final : public ViewerInputPort {
 public:
  bool send_input(const uint8_t* d, size_t) override {
    if (d[2] == 7 || d[2] == 8)
      sent.push_back(
          {d[2], d[3], static_cast<uint16_t>(d[8] | (d[9] << 8)), static_cast<uint16_t>(d[10] | (d[11] << 8))});
    return true;
  }
  int64_t now_us() override { return 0; }
  uint64_t sender_time_us() override { return 0; }
  bool arm_move_timer(int64_t) override { return false; }
  void disarm_move_timer() override {}
  InputView input_view() override {
    InputView v;
    v.flows = true;
    return v;
  }
  bool overlay_hit_test(int, int) override { return false; }
  bool overlay_pointer_moved(int, int, bool) override { return false; }
  int overlay_open_page() override { return 0; }
  void overlay_close_menu() override {}
  void run_command(int) override {}
  void release_capture() override {}
  std::vector<Sent> sent;
};

// A focused window on its own display; keys pressed through XTest go through the translation
// and the input rules, as in the program.
class Keyboard {
 public:
  explicit Keyboard(const std::string& display) : d(XOpenDisplay(display.c_str())), keys(d), input(port) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = KeyPressMask | KeyReleaseMask | StructureNotifyMask;
    w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 200, 200, 0, CopyFromParent, InputOutput, CopyFromParent,
                      CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(d, w);
    wait([&](const XEvent& e) { return e.type == MapNotify; });
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
  }
  ~Keyboard() { XCloseDisplay(d); }

  // Presses and releases `keycodes` in order (the first pressed is released last) and returns
  // the key records of that stroke.
  std::vector<Sent> stroke(std::vector<unsigned> keycodes) {
    port.sent.clear();
    for (unsigned k : keycodes) XTestFakeKeyEvent(d, k, True, 0);
    for (auto it = keycodes.rbegin(); it != keycodes.rend(); ++it) XTestFakeKeyEvent(d, *it, False, 0);
    XFlush(d);
    size_t releases = 0;
    wait([&](const XEvent& e) { return e.type == KeyRelease && ++releases == keycodes.size(); });
    return port.sent;
  }

  // Handles events until `done` accepts one (10 s at most).
  void wait(const std::function<bool(const XEvent&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
        ViewerKeys::on_mapping_notify(e);
        if (e.type == KeyPress || e.type == KeyRelease)
          if (auto k = keys.translate(e.xkey)) input.on_key(*k);
        if (done(e)) return;
      }
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      poll(&p, 1, 1000);
    }
    ADD_FAILURE() << "no such event";
  }

  Display* d;
  Window w = 0;
  KeyPort port;
  ViewerKeys keys;
  ViewerInput input;
};

TEST(ViewerKeys, KeycodesBecomeVirtualKeysAndScanCodesByLayoutAndNumLock) {
  testing_support::XvfbServer xvfb("640x480x24");
  Keyboard kb(xvfb.display());
  EXPECT_TRUE(kb.keys.detectable_repeat());

  struct Case {
    const char* what;
    std::vector<unsigned> keycodes;
    std::vector<Sent> want;
  };
  auto down_up = [](uint16_t vk, uint16_t scan, uint8_t flags) {
    return std::vector<Sent>{{7, flags, vk, scan}, {8, flags, vk, scan}};
  };
  const Case us[] = {
      {"a", {38}, down_up('A', 0x1E, 0)},
      {"1", {10}, down_up('1', 0x02, 0)},
      {"left shift", {50}, down_up(0xA0, 0x2A, 0)},
      {"right shift", {62}, down_up(0xA1, 0x36, 0)},
      {"left ctrl", {37}, down_up(0xA2, 0x1D, 0)},
      {"right ctrl", {105}, down_up(0xA3, 0x1D, 1)},
      {"right alt", {108}, down_up(0xA5, 0x38, 1)},
      {"up arrow", {111}, down_up(0x26, 0x48, 1)},
      {"keypad enter", {104}, down_up(0x0D, 0x1C, 1)},
      {"left super", {133}, down_up(0x5B, 0x5B, 1)},
      {"numpad 7 without num lock", {79}, down_up(0x24, 0x47, 0)},
      {"numpad . without num lock", {91}, down_up(0x2E, 0x53, 0)},
      {"y on a US layout", {29}, down_up('Y', 0x15, 0)},
  };
  for (const auto& c : us) EXPECT_EQ(kb.stroke(c.keycodes), c.want) << c.what;

  // Num Lock on: the keypad gives digits.
  kb.stroke({77});
  EXPECT_EQ(kb.stroke({79}), down_up(0x67, 0x47, 0)) << "numpad 7 with num lock";
  EXPECT_EQ(kb.stroke({91}), down_up(0x6E, 0x53, 0)) << "numpad . with num lock";
  kb.stroke({77});
  EXPECT_EQ(kb.stroke({79}), down_up(0x24, 0x47, 0)) << "num lock off again";

  // A German layout: the key at the US Y position is Z, and AltGr is right Alt alone.
  testing_support::ChildProcess setxkbmap({"/usr/bin/setxkbmap", "-display", xvfb.display(), "de"});
  ASSERT_EQ(setxkbmap.wait(20s), 0) << setxkbmap.stderrText();
  XSync(kb.d, False);
  kb.wait([](const XEvent& e) { return e.type == MappingNotify; });
  EXPECT_EQ(kb.stroke({29}), down_up('Z', 0x15, 0)) << "z on a German layout";
  EXPECT_EQ(kb.stroke({52}), down_up('Y', 0x2C, 0)) << "y on a German layout";
  EXPECT_EQ(kb.stroke({108}), down_up(0xA5, 0x38, 1)) << "AltGr";
  // AltGr+Q (@) on the German layout: no left Ctrl reaches the peer.
  EXPECT_EQ(kb.stroke({108, 24}),
            (std::vector<Sent>{{7, 1, 0xA5, 0x38}, {7, 0, 'Q', 0x10}, {8, 0, 'Q', 0x10}, {8, 1, 0xA5, 0x38}}));
}

}  // namespace
