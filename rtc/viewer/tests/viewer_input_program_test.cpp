// The viewer program's input capture end to end: XTest keys, buttons and wheels on the viewer's
// display reach a host engine on loopback as input records, the keyboard grab follows the focus,
// and the Ctrl+Alt shortcuts stay in the viewer.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>

#include "m1/viewer/viewer_session.h"
#include "viewer_test_support.h"
#include "x_test_client.h"

namespace {

using namespace m1::viewer::testing;
using testing_support::XvfbServer;

struct HostRecord {
  int kind = -1, flags = 0;
  uint32_t seq = 0;
  int a = 0, b = 0;
  std::string tail;
};

std::vector<HostRecord> records_of(const std::vector<std::string>& lines) {
  std::vector<HostRecord> out;
  for (const auto& l : lines) {
    if (l.rfind("test_record side=host ", 0) != 0) continue;
    HostRecord r;
    std::istringstream in(l.substr(22));
    std::string field;
    while (in >> field) {
      const auto eq = field.find('=');
      const std::string k = field.substr(0, eq), v = field.substr(eq + 1);
      if (k == "kind") r.kind = std::stoi(v);
      if (k == "flags") r.flags = std::stoi(v);
      if (k == "seq") r.seq = static_cast<uint32_t>(std::stoul(v));
      if (k == "a") r.a = std::stoi(v);
      if (k == "b") r.b = std::stoi(v);
      if (k == "tail") r.tail = v;
    }
    out.push_back(r);
  }
  return out;
}

class ViewerInputProgram : public ::testing::Test {
 protected:
  ViewerInputProgram() {
    viewer = std::make_unique<ChildProcess>(std::vector<std::string>{ORVANE_NATIVE_RTC_VIEWER},
                                            env({{"DISPLAY", xvfb.display()}}));
    host = std::make_unique<ChildProcess>(
        std::vector<std::string>{M1_ENGINE_TEST_HOST, "--role=host", "--loopback", "--log-stdout", "--input-detail"},
        env({}));
    relay = std::make_unique<Relay>(*viewer, *host);
    viewer->write("ready 0 0 - -\n");
  }
  ~ViewerInputProgram() override {
    // Nothing stays pressed on the server for the next test.
    for (unsigned k : {37u, 64u, 58u, 23u, 50u, 38u}) XTestFakeKeyEvent(probe.d, k, False, 0);
    XFlush(probe.d);
  }

  void keys(std::initializer_list<std::pair<unsigned, bool>> strokes) {
    for (auto [k, down] : strokes) XTestFakeKeyEvent(probe.d, k, down, 0);
    XFlush(probe.d);
  }
  void focus(Window w) {
    XSetInputFocus(probe.d, w, RevertToParent, CurrentTime);
    XFlush(probe.d);
  }
  std::vector<HostRecord> host_records() { return records_of(relay->host_lines); }
  // Relays until the host has received a record `want` accepts after the first `skip` records.
  bool host_got(const std::function<bool(const HostRecord&)>& want, size_t skip = 0) {
    return relay->until([&] {
      const auto all = host_records();
      for (size_t i = skip; i < all.size(); ++i)
        if (want(all[i])) return true;
      return false;
    });
  }
  static std::function<bool(const HostRecord&)> key(int kind, int vk) {
    return [=](const HostRecord& r) { return r.kind == kind && r.a == vk; };
  }

  XvfbServer xvfb{"1280x800x24"};
  WindowProbe probe{xvfb.display()};
  std::unique_ptr<ChildProcess> viewer, host;
  std::unique_ptr<Relay> relay;
};

TEST_F(ViewerInputProgram, KeysPointerAndShortcutsReachTheHostOnlyWhileStreamingFocused) {
  auto window = probe.wait_mapped(viewer->pid());
  ASSERT_TRUE(window) << viewer->stderrText();
  focus(*window);
  // Pressed before the first frame: never sent, nor is its release afterwards.
  keys({{38, true}});
  // The host tells the viewer that its sound is there and on: the audio shortcut has work then.
  ASSERT_TRUE(relay->host_said("test_control_ready side=host", 60s)) << viewer->stderrText();
  host->write("control 0 0 - " + hex("audio\tstate\t1\t1") + "\n");
  ASSERT_TRUE(relay->viewer_said("viewer_first_frame", 60s)) << viewer->stderrText();
  keys({{38, false}, {50, true}, {38, true}, {38, false}, {50, false}, {105, true}, {105, false}});
  ASSERT_TRUE(host_got(key(8, 0xA3))) << viewer->stderrText();
  {
    std::vector<std::tuple<int, int, int, int>> got;
    for (const auto& r : host_records())
      if (r.kind == 7 || r.kind == 8) got.emplace_back(r.kind, r.a, r.b, r.flags);
    const std::vector<std::tuple<int, int, int, int>> want = {{7, 0xA0, 0x2A, 0}, {7, 0x41, 0x1E, 0},
                                                              {8, 0x41, 0x1E, 0}, {8, 0xA0, 0x2A, 0},
                                                              {7, 0xA3, 0x1D, 1}, {8, 0xA3, 0x1D, 1}};
    EXPECT_EQ(got, want);
  }

  // Ctrl+Alt+M is the viewer's remote-audio switch: the peer hears one release-all (the reset
  // before the command), the sound switched off once, and no M.
  size_t mark = host_records().size();
  auto resets_since = [&](size_t from) {
    size_t n = 0;
    const auto all = host_records();
    for (size_t i = from; i < all.size(); ++i) n += all[i].kind == 11;
    return n;
  };
  keys({{37, true}, {64, true}, {58, true}});
  ASSERT_TRUE(host_got([](const HostRecord& r) { return r.kind == 11; }, mark)) << viewer->stderrText();
  keys({{58, false}, {64, false}, {37, false}, {38, true}, {38, false}});
  ASSERT_TRUE(host_got(key(8, 0x41), mark));
  // (The engine may drop records queued ahead of a release-all: the modifiers' downs are not
  // checked.)
  EXPECT_EQ(resets_since(mark), 1u);
  for (const auto& r : host_records()) EXPECT_NE(r.a, 0x4D) << r.kind;
  // ("audio\tenabled\t0" reaches the host's engine, which mutes its sound.)
  const std::string audio_off = "test_audio_mute value=1";
  EXPECT_TRUE(relay->host_said(audio_off));
  EXPECT_EQ(Relay::count(relay->host_lines, audio_off), 1u);

  // A client that grabs Alt+Tab on the root sees nothing while the viewer streams focused: the
  // host gets the keys.
  m1::host::testing::XClient other(xvfb.display());
  const Window other_window = XCreateSimpleWindow(other.d, other.root(), 0, 0, 50, 50, 0, 0, 0);
  XMapWindow(other.d, other_window);
  XGrabKey(other.d, 23, Mod1Mask, other.root(), True, GrabModeAsync, GrabModeAsync);
  XSync(other.d, False);
  mark = host_records().size();
  keys({{64, true}, {23, true}, {23, false}, {64, false}});
  ASSERT_TRUE(host_got(key(8, 0xA4), mark)) << viewer->stderrText();
  EXPECT_TRUE(host_got(key(7, 0x09), mark));
  XEvent e;
  EXPECT_FALSE(other.next([](const XEvent& ev) { return ev.type == KeyPress; }, e, std::chrono::milliseconds(0)));

  // The pointer: a move, a click and a wheel notch over the middle of the picture (fit: 907×680
  // at x 90 of 1088×680), each mapped over the remote frame; the move comes first.
  const auto g = probe.geometry(*window);
  mark = host_records().size();
  XTestFakeMotionEvent(probe.d, 0, g[0] + 544, g[1] + 340, 0);
  XTestFakeButtonEvent(probe.d, 1, True, 0);
  XTestFakeButtonEvent(probe.d, 1, False, 0);
  XTestFakeButtonEvent(probe.d, 4, True, 0);
  XTestFakeButtonEvent(probe.d, 4, False, 0);
  XFlush(probe.d);
  ASSERT_TRUE(host_got([](const HostRecord& r) { return r.kind == 13; }, mark));
  {
    const auto all = host_records();
    std::vector<HostRecord> got(all.begin() + static_cast<long>(mark), all.end());
    ASSERT_EQ(got.size(), 4u);
    EXPECT_TRUE(got[0].kind == 1 || got[0].kind == 14) << got[0].kind;  // 14: the peer took input version 2
    EXPECT_EQ(got[1].kind, 2);
    EXPECT_EQ(got[2].kind, 3);
    EXPECT_EQ(got[3].kind, 13);
    EXPECT_EQ(got[3].seq, got[2].seq + 2);
    EXPECT_EQ(got[3].tail, "0000780000000000");  // no horizontal delta, +120 vertical
    for (const auto& r : got) {
      EXPECT_NEAR(r.a, 32768, 80) << r.kind;
      EXPECT_NEAR(r.b, 32768, 80) << r.kind;
    }
    // The click's sender time: microseconds since 1601, little-endian.
    uint64_t t = 0;
    for (int i = 7; i >= 0; --i)
      t = (t << 8) | std::stoul(got[1].tail.substr(static_cast<size_t>(i) * 2, 2), nullptr, 16);
    const auto now = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    EXPECT_NEAR(static_cast<double>(t), static_cast<double>(now + 11644473600ull * 1000000ull), 120e6);
  }

  // A shortcut held when the focus goes: one release-all; the keyboard is free for the other
  // client, and the shortcut's release there does not swallow the next M here.
  mark = host_records().size();
  keys({{37, true}, {64, true}, {58, true}});
  ASSERT_TRUE(host_got([](const HostRecord& r) { return r.kind == 11; }, mark));
  const size_t before_focus = host_records().size();
  focus(other_window);
  ASSERT_TRUE(host_got([](const HostRecord& r) { return r.kind == 11; }, before_focus));
  keys({{58, false}, {64, false}, {37, false}});
  // The viewer ungrabbed before it told the host: Alt+Tab now reaches the grabbing client.
  keys({{64, true}, {23, true}, {23, false}, {64, false}});
  EXPECT_TRUE(other.next([](const XEvent& ev) { return ev.type == KeyPress; }, e, 10s));
  focus(*window);
  keys({{58, true}, {58, false}});
  ASSERT_TRUE(host_got(key(8, 0x4D), mark)) << viewer->stderrText();
  EXPECT_TRUE(host_got(key(7, 0x4D), mark));
  EXPECT_EQ(resets_since(before_focus), 1u);

  viewer->write("bye 0 0 - -\n");
  EXPECT_EQ(viewer->wait(20s), 0) << viewer->stderrText();
}

// Every way the viewer loses its input tells the host once to let go of all it holds: the window
// unmapped, and the viewer closing.
TEST_F(ViewerInputProgram, EachLossOfTheInputReleasesEverythingOnceAtTheHost) {
  auto window = probe.wait_mapped(viewer->pid());
  ASSERT_TRUE(window) << viewer->stderrText();
  focus(*window);
  ASSERT_TRUE(relay->viewer_said("viewer_first_frame", 60s)) << viewer->stderrText();
  const auto g = probe.geometry(*window);
  auto resets_since = [&](size_t from) {
    size_t n = 0;
    const auto all = host_records();
    for (size_t i = from; i < all.size(); ++i) n += all[i].kind == 11;
    return n;
  };
  auto reset_after = [&](size_t from) { return host_got([](const HostRecord& r) { return r.kind == 11; }, from); };

  // (Another client cannot take the pointer while a button is down here: the press's implicit
  // grab is ours until the release, and XGrabPointer answers AlreadyGrabbed.)
  // A key and a button held, then the window unmapped (hidden or iconified).
  size_t mark = host_records().size();
  XTestFakeMotionEvent(probe.d, 0, g[0] + 544, g[1] + 340, 0);
  XTestFakeButtonEvent(probe.d, 1, True, 0);
  XFlush(probe.d);
  ASSERT_TRUE(host_got([](const HostRecord& r) { return r.kind == 2; }, mark)) << viewer->stderrText();
  keys({{50, true}});
  ASSERT_TRUE(host_got(key(7, 0xA0), mark)) << viewer->stderrText();
  mark = host_records().size();
  XUnmapWindow(probe.d, *window);
  XFlush(probe.d);
  ASSERT_TRUE(reset_after(mark)) << viewer->stderrText();
  keys({{50, false}});
  XTestFakeButtonEvent(probe.d, 1, False, 0);
  XFlush(probe.d);

  // Shown and focused again, a key held, then the viewer closes.
  const int maps = probe.maps_seen();
  XMapWindow(probe.d, *window);
  XFlush(probe.d);
  ASSERT_TRUE(probe.wait_until([&] { return probe.maps_seen() > maps; }));
  focus(*window);
  mark = host_records().size();
  keys({{50, true}});
  ASSERT_TRUE(host_got(key(7, 0xA0), mark)) << viewer->stderrText();
  mark = host_records().size();
  viewer->write("bye 0 0 - -\n");
  EXPECT_TRUE(reset_after(mark)) << viewer->stderrText();
  keys({{50, false}});
  EXPECT_EQ(viewer->wait(20s), 0) << viewer->stderrText();
  EXPECT_EQ(resets_since(mark), 1u);
}

}  // namespace
