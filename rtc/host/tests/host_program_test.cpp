// The host program under Xvfb with a viewer engine process on loopback, joined by a relay of
// their signalling lines; a second X client watches what reaches the screen and the clipboard.

#include <gtest/gtest.h>
// clang-format off
#include "clipboard_peer.h"
#include "x_test_client.h"
#include <X11/XKBlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
// clang-format on
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/signal_lines.h"
#include "m1/host/peer_texts.h"

namespace {

using namespace std::chrono_literals;
using m1::host::base64_encode;
using m1::host::encode_input_record;
using m1::host::InputRecord;
using m1::host::testing::ClipboardPeer;
using m1::host::testing::XClient;
using testing_support::ChildProcess;
using testing_support::hex;
using testing_support::to_command;
using testing_support::unhex;

ChildProcess::Options env(std::map<std::string, std::string> vars) {
  ChildProcess::Options o;
  o.captureStderr = true;
  o.env = std::move(vars);
  o.env["M1_TEST_LOOPBACK_ICE"] = "1";
  o.unsetEnv = {"M1_VIDEO_CODEC", "M1_COLOR_DEPTH", "M1_REMOTE_PLATFORM"};
  return o;
}

std::string record(uint8_t kind, uint32_t seq, uint16_t a = 0, uint16_t b = 0, uint8_t flags = 0) {
  InputRecord r;
  r.kind = kind;
  r.sequence = seq;
  r.a = a;
  r.b = b;
  r.flags = flags;
  const auto bytes = encode_input_record(r);
  return std::string(reinterpret_cast<const char*>(bytes.data()), kind == 1 ? 12 : 20);
}

TEST(HostProgram, WithoutADisplayOneStartFailure) {
  ChildProcess host({ORVANE_NATIVE_RTC_HOST}, env({{"DISPLAY", ":65000"}}));
  EXPECT_EQ(host.readAll(20s), "rtc_desktop_health_failed reason=host_capture_init_failed\n");
  EXPECT_EQ(host.wait(10s), 1);
}

// The host under Xvfb and a viewer, joined by a relay of their signalling lines.
class HostRelay : public ::testing::Test {
 protected:
  explicit HostRelay(const std::string& screen) : xvfb(screen) {}

  void launch(const std::vector<std::string>& viewer_command) {
    host = std::make_unique<ChildProcess>(std::vector<std::string>{ORVANE_NATIVE_RTC_HOST},
                                          env({{"DISPLAY", xvfb.display()}}));
    viewer = std::make_unique<ChildProcess>(viewer_command, env({}));
    viewer->write("ready 0 0 - -\n");
  }

  // Relays signalling until `done`, keeping the other lines; false after 30 s without it.
  bool relay_until(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      for (auto [from, to, lines] :
           {std::tuple{viewer.get(), host.get(), &viewer_lines}, std::tuple{host.get(), viewer.get(), &host_lines}}) {
        auto line = from->readLine(5ms);
        if (!line) continue;
        if (auto cmd = to_command(*line))
          to->write(*cmd);
        else
          lines->push_back(*line);
      }
    }
    return true;
  }

  testing_support::XvfbServer xvfb;
  std::unique_ptr<ChildProcess> host, viewer;
  std::vector<std::string> host_lines, viewer_lines;
};

class HostSession : public HostRelay {
 protected:
  explicit HostSession(std::vector<std::string> viewer_command = {ORVANE_HOST_TEST_VIEWER})
      : HostRelay("1280x480x24"), screen(xvfb.display()), peer(xvfb.display()) {
    window = screen.cover(ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask);
    screen.add_monitor("LEFT", 0, 0, 640, 480, true, true);
    screen.add_monitor("RIGHT", 640, 0, 640, 480, false);
    Cursor ibeam = XCreateFontCursor(screen.d, XC_xterm);
    XFixesSetCursorName(screen.d, ibeam, "xterm");
    XDefineCursor(screen.d, window, ibeam);
    XWarpPointer(screen.d, None, screen.root(), 0, 0, 0, 0, 5, 5);
    XSync(screen.d, False);
    launch(viewer_command);
  }

  // The viewer received the control text `text` (texts already awaited are skipped).
  bool viewer_got(const std::string& text, std::chrono::seconds limit = 30s) {
    const std::string line = "test_text " + hex(text);
    return relay_until(
        [&] {
          for (size_t i = seen; i < viewer_lines.size(); ++i)
            if (viewer_lines[i] == line) {
              seen = i + 1;
              return true;
            }
          return false;
        },
        limit);
  }
  std::vector<std::string> texts_since(size_t from) {
    std::vector<std::string> out;
    for (size_t i = from; i < viewer_lines.size(); ++i)
      if (viewer_lines[i].rfind("test_text ", 0) == 0) out.push_back(unhex(viewer_lines[i].substr(10)));
    return out;
  }
  void send_text(const std::string& t) { viewer->write("text " + hex(t) + "\n"); }
  void send_input(const std::string& r) { viewer->write("input " + hex(r) + "\n"); }
  // The next screen event of `type`, relaying meanwhile.
  XEvent screen_event(int type) {
    XEvent e{};
    const bool got =
        relay_until([&] { return screen.next([&](const XEvent& ev) { return ev.type == type; }, e, 1ms); });
    EXPECT_TRUE(got) << "no X event of type " << type;
    return e;
  }
  void connect() {
    ASSERT_TRUE(viewer_got("display\tsync\t1")) << host->stderrText() << viewer->stderrText();
    // Input records travel once the input handshake is done: the viewer's first text after it.
    ASSERT_TRUE(relay_until([&] {
      for (const auto& l : viewer_lines)
        if (l == "test_control_ready") return true;
      return false;
    }));
  }
  std::string list(uint32_t current, bool refresh) const {
    const std::string r = refresh ? ",0" : "";
    return "display\tlist\t" + std::to_string(current) + "\t2\t0," + base64_encode("LEFT") + ",640,480,0,0,1" + r +
           ";1," + base64_encode("RIGHT") + ",640,480,640,0,0" + r;
  }
  bool nothing_held() {
    char keys[32];
    XQueryKeymap(screen.d, keys);
    for (char k : keys)
      if (k) return false;
    Window r, c;
    int rx, ry, wx, wy;
    unsigned mask;
    XQueryPointer(screen.d, screen.root(), &r, &c, &rx, &ry, &wx, &wy, &mask);
    return (mask & (Button1Mask | Button2Mask | Button3Mask)) == 0;
  }

  XClient screen;
  ClipboardPeer peer;
  Window window = 0;
  size_t seen = 0;
};

TEST_F(HostSession, ViewerControlsTheScreenAndSharesTheClipboard) {
  connect();
  // The pointer shape, and the display list (the viewer announced the LAN capability: refresh rates).
  // The cursor monitor's first send can come before the control channel's display sync, so the
  // shape is looked for among every text the viewer has.
  seen = 0;
  EXPECT_TRUE(viewer_got("cursor\tshape\tibeam"));
  seen = 0;
  EXPECT_TRUE(viewer_got(list(0, true)));

  // Clicks on the left monitor, then on the right one after a plain switch.
  send_input(record(2, 10, 32768, 32768));
  send_input(record(3, 11, 32768, 32768));
  XEvent e = screen_event(ButtonPress);
  EXPECT_EQ(e.xbutton.x_root, 320);
  EXPECT_EQ(e.xbutton.y_root, 240);
  send_text("display\tselect\t1");
  EXPECT_TRUE(viewer_got(list(1, true)));
  send_input(record(2, 12, 32768, 32768));
  send_input(record(3, 13, 32768, 32768));
  e = screen_event(ButtonPress);
  EXPECT_EQ(e.xbutton.x_root, 960);

  // Keys by scan code, by virtual key, extended.
  const std::pair<std::string, KeySym> keys[] = {{record(7, 14, 0x41, 0x1E), XK_a},
                                                 {record(7, 15, 0x5B, 0xE05B, 1), XK_Super_L},
                                                 {record(7, 16, 0x26, 0x48, 1), XK_Up}};
  for (const auto& [down, sym] : keys) {
    send_input(down);
    EXPECT_EQ(XkbKeycodeToKeysym(screen.d, screen_event(KeyPress).xkey.keycode, 0, 0), sym);
  }

  // A synchronised switch: pending, input shut until the acknowledgement, then the new list.
  send_text("display\tselect_sync\t0");
  EXPECT_TRUE(viewer_got("display\tpending\t0\t1"));
  for (int type : {KeyRelease, KeyRelease, KeyRelease}) screen_event(type);  // the gate released the keys
  send_input(record(2, 17, 0, 0));                                           // dropped: the gate is shut
  // The viewer acknowledges once its frames carry the token; until the capture has carried the
  // switch out, an acknowledgement is ignored, so it is repeated here.
  bool listed = false;
  for (int i = 0; i < 30 && !listed; ++i) {
    send_text("display\tack\t1\t20");
    listed = viewer_got(list(0, true), 1s);
  }
  EXPECT_TRUE(listed);
  send_input(record(4, 20, 0, 0));  // not newer than the acknowledged sequence: dropped
  send_input(record(2, 21, 65535, 65535));
  send_input(record(3, 22, 65535, 65535));
  e = screen_event(ButtonPress);
  EXPECT_EQ(e.xbutton.button, 1u);
  EXPECT_EQ(e.xbutton.x_root, 639);
  EXPECT_EQ(e.xbutton.y_root, 479);

  // Clipboard both ways, without echo.
  peer.copy("copied on the host");
  EXPECT_TRUE(viewer_got("clip\ttext\t1\t" + base64_encode("copied on the host")));
  send_text("clip\ttext\t1\t" + base64_encode("from the viewer"));
  EXPECT_TRUE(viewer_got("clip\tack\t1"));
  EXPECT_EQ(peer.paste(), "from the viewer");

  // Something held when the host's input ends: released during the teardown, exit 0.
  send_input(record(7, 30, 0xA0, 0x2A));
  send_input(record(2, 31, 100, 100));
  screen_event(KeyPress);
  screen_event(ButtonPress);
  EXPECT_FALSE(nothing_held());
  host->closeStdin();
  EXPECT_EQ(host->wait(20s), 0) << host->stderrText();
  XSync(screen.d, False);
  EXPECT_TRUE(nothing_held());
  for (const auto& t : texts_since(0)) EXPECT_NE(t.rfind("input_privilege", 0), 0u) << t;
}

TEST_F(HostSession, ByeEndsTheSessionWithZeroAndNothingHeld) {
  connect();
  send_input(record(7, 5, 0x41, 0x1E));
  send_input(record(4, 6, 0, 0));
  screen_event(KeyPress);
  screen_event(ButtonPress);
  host->write("bye 0 0 - -\n");
  EXPECT_EQ(host->wait(20s), 0) << host->stderrText();
  XSync(screen.d, False);
  EXPECT_TRUE(nothing_held());
}

// The viewer is a WebRTC peer of another make (Debian's aiortc, testing/rtc_peer).
class HostSessionWithOtherViewer : public HostSession {
 protected:
  HostSessionWithOtherViewer() : HostSession({"/usr/bin/python3", RTC_PEER_SCRIPT}) {}
};

// The largest clipboard text whose line the engine's channel carries whole arrives byte for byte;
// one byte more is over the limit: read, never sent, and no number used up.
TEST_F(HostSessionWithOtherViewer, ClipboardTextUpToTheChannelLimitArrivesWhole) {
  connect();
  std::string largest(49143, ' ');
  for (size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<char>(0x21 + i % 94);
  const std::string line = "clip\ttext\t1\t" + base64_encode(largest);
  ASSERT_EQ(line.size(), m1::host::kClipMaxLine);
  peer.copy(largest);
  EXPECT_TRUE(viewer_got(line)) << host->stderrText();
  peer.copy(largest + "!");
  EXPECT_TRUE(relay_until([&] { return peer.served() > 0; }));
  peer.copy("after it");
  EXPECT_TRUE(viewer_got("clip\ttext\t2\t" + base64_encode("after it"))) << host->stderrText();
  for (const auto& t : texts_since(0)) EXPECT_FALSE(t.rfind("clip\ttext\t", 0) == 0 && t.size() > line.size());
}

// The X server goes away while a viewer watches: no X client of the host may end the process
// (Xlib's default on a lost connection exits from whichever thread met it, under the others);
// the capture recovers in vain for its 12 s, and the host ends the session itself with the
// capture's health failure and 2. The display number stays taken meanwhile: no other server
// answers under it. Slow: real time.
class HostLosingItsServer : public HostRelay {
 protected:
  HostLosingItsServer() : HostRelay("640x480x24") { launch({ORVANE_HOST_TEST_VIEWER}); }
  bool host_said(const std::string& prefix) const {
    return std::any_of(host_lines.begin(), host_lines.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
};

TEST_F(HostLosingItsServer, DISABLED_EndsWithTheCaptureFailureAndTwo) {
  ASSERT_TRUE(relay_until([&] { return host_said("rtc_host_first_frame "); })) << host->stderrNow();
  testing_support::DeadDisplay dead(xvfb);
  // Nothing is relayed any more: the host's lines are read up to its failure, then its end.
  const auto failure = host->waitForLine("rtc_desktop_health_failed ", 60s);
  EXPECT_EQ(host->wait(30s), 2) << host->stderrText();
  EXPECT_EQ(failure, "rtc_desktop_health_failed reason=capture_recovery_timeout");
  const std::string err = host->stderrText();
  EXPECT_NE(err.find("rtc_capture_recovering platform=windows\n"), std::string::npos) << err;
  EXPECT_EQ(host->readAll(5s).find("rtc_desktop_health_failed"), std::string::npos);
}

TEST(HostProgram, ByeBeforeAnySessionEndsWithZero) {
  testing_support::XvfbServer xvfb("320x240x24");
  ChildProcess host({ORVANE_NATIVE_RTC_HOST}, env({{"DISPLAY", xvfb.display()}}));
  host.write("bye 0 0 - -\n");
  EXPECT_EQ(host.wait(20s), 0) << host.stderrText();
}

}  // namespace
