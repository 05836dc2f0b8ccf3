// Both sharing programs on loopback: the lending source on Xvfb A, whose "physical" devices a
// test master's XTEST pair plays, and the borrowing sink on Xvfb B; the test relays their
// signalling as the app does, and focused clients on A and B log what reaches them.

#include <gtest/gtest.h>
// clang-format off
#include "xi_client.h"
// clang-format on
#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/signal_lines.h"
#include "common/system_bus.h"

namespace {

using namespace std::chrono_literals;
using m1::peripheral::testing::PhysicalDevices;
using m1::peripheral::testing::XiWindow;
using testing_support::ChildProcess;
using testing_support::hex;
using testing_support::to_command;

// Keycodes of Xvfb's evdev keymap.
constexpr unsigned kA = 38, kB = 56, kC = 54, kUp = 111, kSuper = 133, kShiftL = 50, kShiftR = 62, kCtrlL = 37,
                   kCtrlR = 105, kAltL = 64, kEscape = 9;

struct Servers {
  testing_support::XvfbServer a{"640x480x24"}, b{"640x480x24"};
  testing_support::SystemBus bus;
};
Servers* servers = nullptr;

class Sharing : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);
    servers = new Servers;
  }
  static void TearDownTestSuite() {
    delete servers;
    servers = nullptr;
  }

  Sharing() : phys(servers->a.display()), at_a(servers->a.display()), at_b(servers->b.display(), true) {
    at_a.focus(phys.keyboard);
    at_a.focus(3);
    at_b.focus(3);
  }
  // The servers outlive a case: nothing it pressed stays down for the next one.
  ~Sharing() override {
    for (unsigned k : {kA, kUp, kSuper, kShiftL, kShiftR, kCtrlL, kCtrlR, kAltL, kEscape}) phys.key(k, false);
    for (unsigned b : {1u, 2u, 3u}) phys.button(b, false);
    phys.sync();
  }

  ChildProcess::Options env(const std::string& display) {
    ChildProcess::Options o;
    o.captureStderr = true;
    o.env = {{"DISPLAY", display},
             {"DBUS_SYSTEM_BUS_ADDRESS", servers->bus.address()},
             {"QT_QPA_PLATFORM", "offscreen"},
             {"M1_PERIPHERAL_PEER_NAME", "Desk"}};
    o.unsetEnv = {"M1_VIDEO_CODEC", "M1_COLOR_DEPTH", "M1_REMOTE_PLATFORM", "M1_PERIPHERAL_DIAGNOSTICS"};
    return o;
  }

  void start(const std::map<std::string, std::string>& source_env = {}) {
    ChildProcess::Options source_options = env(servers->a.display());
    source_options.env.insert(source_env.begin(), source_env.end());
    source =
        std::make_unique<ChildProcess>(std::vector<std::string>{ORVANE_PERIPHERAL_SOURCE_TEST_BUILD}, source_options);
    sink = std::make_unique<ChildProcess>(std::vector<std::string>{ORVANE_PERIPHERAL_SINK_TEST_BUILD},
                                          env(servers->b.display()));
    sink->write("ready 0 0 - -\n");
    ASSERT_TRUE(sink_said("peripheral\tcontrol_ready")) << sink->stderrText() << source->stderrText();
    await_round_trip();
  }
  // The first round trip: the source's control channel is open too (a lent state shows it as well).
  void await_round_trip() {
    ASSERT_TRUE(pump([&] {
      for (const auto& l : sink_lines)
        if (l.rfind("peripheral\trtt\t", 0) == 0) return true;
      return false;
    }));
  }
  // The app on B asks for the devices; both sides then report the state.
  void lend(const std::string& modes, const std::string& state) {
    sink->write("control 0 0 - " + hex("peripheral\tset\t" + modes) + "\n");
    ASSERT_TRUE(source_said("peripheral\tstate\t" + state)) << source->stderrText();
    ASSERT_TRUE(sink_said("peripheral\tstate\t" + state)) << sink->stderrText();
  }

  // Relays signalling until `done`; false after 30 s without it.
  bool pump(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      for (auto [from, to, lines] :
           {std::tuple{sink.get(), source.get(), &sink_lines}, std::tuple{source.get(), sink.get(), &source_lines}}) {
        auto line = from->readLine(2ms);
        if (!line) continue;
        if (auto cmd = to_command(*line)) {
          to->tryWrite(*cmd);  // a program that ended (or is ending) loses what was meant for it
        } else {
          lines->push_back(*line);
        }
      }
    }
    return true;
  }
  static bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  bool sink_said(const std::string& line) {
    return pump([&] { return has(sink_lines, line); });
  }
  bool source_said(const std::string& line) {
    return pump([&] { return has(source_lines, line); });
  }
  // The event reaches the client (relaying meanwhile); its index.
  int arrives(XiWindow& at, int type, int detail, size_t from = 0) {
    int index = -1;
    pump([&] { return (index = at.find(type, detail, from)) >= 0; });
    return index;
  }
  // Everything sent by the driver so far has been seen by the server; then a key by core XTest
  // (the core XTEST pair) on A: what reached A's client before it came from the devices.
  int core_xtest_marker(unsigned keycode) {
    phys.sync();
    Display* core = XOpenDisplay(servers->a.display().c_str());
    XTestFakeKeyEvent(core, keycode, True, CurrentTime);
    XTestFakeKeyEvent(core, keycode, False, CurrentTime);
    XSync(core, False);
    XCloseDisplay(core);
    return arrives(at_a, XI_KeyPress, static_cast<int>(keycode), marker_from);
  }
  bool phys_events_between(size_t from, size_t to) {
    for (size_t i = from; i < to && i < at_a.events.size(); ++i)
      if (at_a.events[i].sourceid == phys.xtest_keyboard || at_a.events[i].sourceid == phys.xtest_pointer) return true;
    return false;
  }
  // A key on A's keyboard acts at B; then B's app takes the devices back.
  void key_reaches_b_then_reclaim() {
    const size_t from = at_b.events.size();
    phys.tap(kA);
    phys.sync();
    EXPECT_GE(arrives(at_b, XI_KeyPress, kA, from), 0);
    sink->write("control 0 0 - " + hex("peripheral\treclaim") + "\n");
    expect_given_back("local", "peripheral\treclaim");
  }
  // Source ends with 0 after its reclaim, B has everything up, A's devices act at A again.
  void expect_given_back(const std::string& reason, const std::string& text_at_b) {
    EXPECT_TRUE(sink_said(text_at_b)) << ::testing::PrintToString(sink_lines) << "\nsource:\n"
                                      << source->stderrText() << "\nsink:\n"
                                      << sink->stderrText();
    EXPECT_TRUE(pump([&] { return source->wait(0ms).has_value(); }));
    EXPECT_EQ(source->wait(10s), 0);
    EXPECT_NE(source->stderrText().find("peripheral_reclaimed reason=" + reason + "\n"), std::string::npos)
        << source->stderrText();
    EXPECT_TRUE(pump([&] { return at_b.nothing_held(); }));
    const size_t from = at_a.events.size();
    phys.tap(kC);
    phys.sync();
    EXPECT_GE(arrives(at_a, XI_KeyPress, kC, from), 0) << "A's keyboard is not back";
  }

  PhysicalDevices phys;
  XiWindow at_a, at_b;
  std::unique_ptr<ChildProcess> source, sink;
  std::vector<std::string> source_lines, sink_lines;
  size_t marker_from = 0;
};

TEST_F(Sharing, LentKeyboardAndMouseActAtBAndNotAtA) {
  start();
  // A request the source cannot read changes nothing, and no state is reported before a set.
  sink->write("control 0 0 - " + hex("peripheral\tset\t1") + "\n");
  lend("1\t1\t0", "1\t1\t0");
  EXPECT_EQ(std::count_if(source_lines.begin(), source_lines.end(),
                          [](const std::string& l) { return l.rfind("peripheral\tstate", 0) == 0; }),
            1);
  const size_t a_from = at_a.events.size();

  // Keys keep their keycodes: letters, arrows, Super, both Shifts and Controls.
  for (unsigned k : {kA, kUp, kSuper, kShiftL, kShiftR, kCtrlL, kCtrlR}) {
    phys.tap(k);
    phys.sync();
    const size_t from = at_b.events.size();
    EXPECT_GE(arrives(at_b, XI_KeyPress, static_cast<int>(k), from), 0) << "key " << k;
    EXPECT_GE(arrives(at_b, XI_KeyRelease, static_cast<int>(k), from), 0) << "key " << k;
  }
  // Three buttons and the wheel on both axes.
  for (unsigned b : {1u, 3u, 2u, 4u, 5u, 6u, 7u}) {
    const size_t from = at_b.events.size();
    phys.click(b);
    phys.sync();
    EXPECT_GE(arrives(at_b, XI_ButtonPress, static_cast<int>(b), from), 0) << "button " << b;
  }
  // Relative motion moves B's pointer by as much.
  Window r, c;
  int x0, y0, wx, wy;
  unsigned mask;
  XQueryPointer(at_b.d, DefaultRootWindow(at_b.d), &r, &c, &x0, &y0, &wx, &wy, &mask);
  phys.move_by(7, 5);
  phys.sync();
  int x1 = x0, y1 = y0;
  EXPECT_TRUE(pump([&] {
    XQueryPointer(at_b.d, DefaultRootWindow(at_b.d), &r, &c, &x1, &y1, &wx, &wy, &mask);
    return x1 != x0 || y1 != y0;
  }));
  EXPECT_TRUE(pump([&] {
    XQueryPointer(at_b.d, DefaultRootWindow(at_b.d), &r, &c, &x1, &y1, &wx, &wy, &mask);
    return x1 == std::min(x0 + 7, 639) && y1 == std::min(y0 + 5, 479);
  })) << x0
      << "," << y0 << " -> " << x1 << "," << y1;

  // Nothing of it at A, while core XTest on A still acts there.
  marker_from = a_from;
  const int marker = core_xtest_marker(kB);
  ASSERT_GE(marker, 0);
  EXPECT_FALSE(phys_events_between(a_from, static_cast<size_t>(marker)));

  // Ctrl+Alt+Esc gives everything back, the reclaim text reaches B before the teardown.
  phys.key(kCtrlL, true);
  phys.key(kAltL, true);
  phys.tap(kEscape);
  phys.key(kAltL, false);
  phys.key(kCtrlL, false);
  phys.sync();
  expect_given_back("local", "peripheral\treclaim");
  EXPECT_TRUE(has(source_lines, "peripheral\tstate\t0\t0\t0"));
  // Pressed again, the combination is an ordinary Escape here.
  const size_t from = at_a.events.size();
  phys.key(kCtrlL, true);
  phys.key(kAltL, true);
  phys.tap(kEscape);
  phys.key(kAltL, false);
  phys.key(kCtrlL, false);
  phys.sync();
  EXPECT_GE(arrives(at_a, XI_KeyPress, kEscape, from), 0);
}

// Mouse only: keys, Ctrl+Esc included, stay at A; Ctrl+Alt+Esc still reclaims.
TEST_F(Sharing, MouseOnlyLeavesTheKeysHereButTheHotkeyReclaims) {
  start();
  lend("0\t1\t0", "0\t1\t0");
  size_t from = at_a.events.size();
  phys.tap(kA);
  phys.key(kCtrlL, true);
  phys.tap(kEscape);
  phys.key(kCtrlL, false);
  phys.sync();
  EXPECT_GE(arrives(at_a, XI_KeyPress, kA, from), 0);
  EXPECT_GE(arrives(at_a, XI_KeyPress, kEscape, from), 0) << "Ctrl+Esc was swallowed";
  from = at_b.events.size();
  phys.click(1);
  phys.sync();
  EXPECT_GE(arrives(at_b, XI_ButtonPress, 1, from), 0);
  EXPECT_EQ(at_b.find(XI_KeyPress, kA), -1);
  phys.key(kCtrlL, true);
  phys.key(kAltL, true);
  phys.tap(kEscape);
  phys.key(kAltL, false);
  phys.key(kCtrlL, false);
  phys.sync();
  expect_given_back("local", "peripheral\treclaim");
}

// Keyboard only: the pointer still moves at A.
TEST_F(Sharing, KeyboardOnlyLeavesThePointerHere) {
  start();
  lend("1\t0\t0", "1\t0\t0");
  // The same request again: the state is reported again although nothing changed.
  sink->write("control 0 0 - " + hex("peripheral\tset\t1\t0\t0") + "\n");
  EXPECT_TRUE(
      pump([&] { return std::count(source_lines.begin(), source_lines.end(), "peripheral\tstate\t1\t0\t0") == 2; }));
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  auto where = [&](double& x, double& y) {
    Window r, c;
    double wx, wy;
    XIButtonState buttons;
    XIModifierState mods;
    XIGroupState group;
    XIQueryPointer(phys.driver, phys.pointer, DefaultRootWindow(phys.driver), &r, &c, &x, &y, &wx, &wy, &buttons, &mods,
                   &group);
    free(buttons.mask);
  };
  where(x0, y0);
  phys.move_by(-6, -4);
  phys.sync();
  where(x1, y1);
  EXPECT_NE(x0, x1);
  key_reaches_b_then_reclaim();
}

// The request can come before the source hears that all its channels are open: nothing is
// reported until they are, and then the keyboard is lent; a state of nothing lent would read at
// B as the devices taken back.
TEST_F(Sharing, ARequestBeforeEveryChannelIsOpenIsAnsweredOnceItIs) {
  start({{"M1_TEST_HOLD_READY", "1"}});
  lend("1\t0\t0", "1\t0\t0");
  const auto states = [](const std::vector<std::string>& lines) {
    std::vector<std::string> found;
    for (const auto& l : lines)
      if (l.rfind("peripheral\tstate\t", 0) == 0) found.push_back(l);
    return found;
  };
  EXPECT_EQ(states(source_lines), std::vector<std::string>{"peripheral\tstate\t1\t0\t0"}) << source->stderrText();
  EXPECT_EQ(states(sink_lines), std::vector<std::string>{"peripheral\tstate\t1\t0\t0"});
  key_reaches_b_then_reclaim();
}

// Every road back: the reason in the source's log, the text at B, everything up at B, A's
// devices acting at A again and the source ending with 0.
struct Reclaim {
  const char* name;
  const char* modes;  // nothing: no set request at all
  std::function<void(Sharing&)> trigger;
  const char* reason;
  const char* text_at_b;
  const char* fake = nullptr;  // a line for the logind fake
};

class ReclaimRoads : public Sharing, public ::testing::WithParamInterface<Reclaim> {};

TEST_P(ReclaimRoads, GiveEverythingBack) {
  const Reclaim& c = GetParam();
  std::unique_ptr<testing_support::BusFake> logind;
  if (c.fake)
    logind = std::make_unique<testing_support::BusFake>(servers->bus, VELMORA_DBUS_FAKES,
                                                        std::vector<std::string>{"logind"});
  std::unique_ptr<XiWindow> holder;
  if (std::string(c.name) == "DeviceHeldByAnotherClient") {
    // Another client already grabbed the keyboard: lending cannot take it.
    holder = std::make_unique<XiWindow>(servers->a.display());
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_KeyPress);
    XIEventMask mask{phys.xtest_keyboard, static_cast<int>(sizeof bits), bits};
    ASSERT_EQ(XIGrabDevice(holder->d, phys.xtest_keyboard, holder->window, CurrentTime, None, XIGrabModeAsync,
                           XIGrabModeAsync, False, &mask),
              GrabSuccess);
    XSync(holder->d, False);
  }
  start();
  if (*c.modes) {
    sink->write("control 0 0 - " + hex(std::string("peripheral\tset\t") + c.modes) + "\n");
    if (!holder) {
      ASSERT_TRUE(sink_said(std::string("peripheral\tstate\t") + c.modes));
    }
    // Something held at B when the devices go back.
    if (!holder) {
      const size_t from = at_b.events.size();
      phys.key(kShiftL, true);
      phys.sync();
      ASSERT_GE(arrives(at_b, XI_KeyPress, kShiftL, from), 0);
    }
  }
  if (c.fake) logind->process().write(std::string(c.fake) + "\n");
  if (c.trigger) c.trigger(*this);
  if (holder) {
    EXPECT_TRUE(sink_said(c.text_at_b));
    holder.reset();
  }
  expect_given_back(c.reason, c.text_at_b);
  phys.key(kShiftL, false);
  phys.sync();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReclaimRoads,
    ::testing::Values(
        Reclaim{"PeerAsks", "1\t1\t0",
                [](Sharing& s) { s.sink->write("control 0 0 - " + hex("peripheral\treclaim") + "\n"); }, "local",
                "peripheral\treclaim"},
        Reclaim{"SinkEnds", "1\t1\t0", [](Sharing& s) { s.sink->write("bye 0 0 - -\n"); }, "local",
                "peripheral\tstate\t1\t1\t0"},
        Reclaim{"SessionLockedWithNothingLent", "", {}, "session_locked", "peripheral\terror\tsession_locked", "lock"},
        Reclaim{"SessionNoLongerActive",
                "1\t0\t0",
                {},
                "console_disconnected",
                "peripheral\terror\tconsole_disconnected",
                "inactive"},
        Reclaim{"DeviceHeldByAnotherClient", "1\t0\t0", {}, "hook_install", "peripheral\terror\thook_install"}),
    [](const ::testing::TestParamInfo<Reclaim>& info) { return std::string(info.param.name); });

// Killed outright, the source cannot give anything back itself: the X server ends its grabs and
// the sink, losing the link, lifts what it holds.
TEST_F(Sharing, KilledSourceLeavesNothingTakenOrHeld) {
  start();
  lend("1\t1\t0", "1\t1\t0");
  const size_t from = at_b.events.size();
  phys.key(kShiftL, true);
  phys.button(1, true);
  phys.sync();
  ASSERT_GE(arrives(at_b, XI_ButtonPress, 1, from), 0);
  source->kill(SIGKILL);
  EXPECT_TRUE(pump([&] { return at_b.nothing_held(); }));
  phys.key(kShiftL, false);
  phys.button(1, false);
  const size_t a_from = at_a.events.size();
  phys.tap(kC);
  phys.sync();
  EXPECT_GE(arrives(at_a, XI_KeyPress, kC, a_from), 0);
}

// A signal ends the sink as the end of its input does: everything it pressed goes up.
class SinkSignals : public Sharing, public ::testing::WithParamInterface<int> {};

TEST_P(SinkSignals, EndTheSinkWithEverythingUp) {
  start();
  lend("1\t1\t0", "1\t1\t0");
  const size_t from = at_b.events.size();
  phys.key(kShiftL, true);
  phys.button(3, true);
  phys.sync();
  ASSERT_GE(arrives(at_b, XI_ButtonPress, 3, from), 0);
  sink->kill(GetParam());
  EXPECT_TRUE(pump([&] { return sink->wait(0ms).has_value(); }));
  EXPECT_EQ(sink->wait(10s), 0);
  EXPECT_TRUE(at_b.nothing_held());
  phys.key(kShiftL, false);
  phys.button(3, false);
  phys.sync();
}

INSTANTIATE_TEST_SUITE_P(Table, SinkSignals, ::testing::Values(SIGTERM, SIGINT, SIGHUP));

}  // namespace
