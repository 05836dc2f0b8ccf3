#include "application/remote_desktop/peripheral_input_controller.h"

#include <functional>
#include <gtest/gtest.h>

#include "core/async.h"
#include "core/clock.h"
#include "tests/support/recording_session_api.h"

namespace velmora::peripheral_controller_test {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

DesktopRemoteComputer computer(int64_t id, std::string platform = "macos") {
  DesktopRemoteComputer c;
  c.id = id;
  c.name = "PC-" + std::to_string(id);
  c.platform = std::move(platform);
  c.deviceId = "pc-" + std::to_string(id);
  c.remoteReady = true;
  c.peripheralKeyboard = c.peripheralMouse = true;
  return c;
}

struct Service : test_remote::RecordingSessionApi, PeripheralDesktopRemoteApi {
  using RecordingSessionApi::RecordingSessionApi;
  QCoro::Task<DesktopRemoteLease> requestPeripheral(DesktopRemoteComputer) override {
    co_return lease("peripheral", std::chrono::minutes(10));
  }
  QCoro::Task<DesktopRemoteLease> request(DesktopRemoteComputer) override {
    note("desktop request");
    co_return DesktopRemoteLease{};
  }
};

// The peripheral viewer program as the test drives it: the test speaks its lines and keeps
// it past the controller's handle.
struct Window {
  Broadcast<std::string> lines;
  Completer<int> exit;
  std::vector<std::string> modes;  // "K M X": keyboard, mouse, mapping
  int closes = 0;
  std::function<void(std::string)> journal;  // the program's side of one record with the service's
  void say(const std::string& line) { lines.add("peripheral\t" + line); }
  // The target's answer to the modes last sent.
  void confirm(bool elevated = false) {
    const std::string& m = modes.back();
    say(std::string("state\t") + m[0] + "\t" + m[2] + "\t" + (elevated ? "1" : "0"));
  }
};

// The controller's handle on a program.
struct Handle : PeripheralRemoteWindow {
  std::shared_ptr<Window> w;
  explicit Handle(std::shared_ptr<Window> window) : w(std::move(window)) {}
  Broadcast<std::string>& events() override { return w->lines; }
  QCoro::Task<int> exited() override {
    Completer<int> e = w->exit;
    co_return co_await e;
  }
  QCoro::Task<void> sendModes(bool keyboard, bool mapping, bool mouse) override {
    w->modes.push_back(std::string(keyboard ? "1" : "0") + " " + (mouse ? "1" : "0") + " " + (mapping ? "1" : "0"));
    if (w->journal) w->journal("modes " + w->modes.back());
    co_return;
  }
  QCoro::Task<void> close() override {
    ++w->closes;
    if (w->journal) w->journal("close");
    w->exit.complete(0);
    co_return;
  }
};

struct Launcher : PeripheralRemoteWindowLauncher {
  std::vector<std::shared_ptr<Window>> windows;
  bool present = true;
  std::function<void(std::string)> journal;
  bool available() const override { return present; }
  QCoro::Task<std::unique_ptr<PeripheralRemoteWindow>> open(DesktopRemoteCredential) override {
    windows.push_back(std::make_shared<Window>());
    windows.back()->journal = journal;
    co_return std::unique_ptr<PeripheralRemoteWindow>(std::make_unique<Handle>(windows.back()));
  }
};

struct PeripheralInputControllerTest : ::testing::Test {
  ManualClock clock;
  std::shared_ptr<Service> service = std::make_shared<Service>(clock);
  Launcher launcher;
  std::string device = "me";
  std::string localPlatform = "windows";
  bool viewing = false;
  bool storedMapping = false;
  bool saverAnswer = true;
  std::vector<bool> saved;
  std::vector<std::string> selected;
  std::unique_ptr<PeripheralInputController> controller;

  void SetUp() override {
    controller = std::make_unique<PeripheralInputController>(
        [this] {
          return PeripheralInputController::RemoteApi{std::shared_ptr<PeripheralDesktopRemoteApi>(service),
                                                      std::shared_ptr<DesktopRemoteSessionApi>(service)};
        },
        [this] { return viewing; }, [this] { return device; }, launcher, [this] { return localPlatform; },
        [this](const DesktopRemoteComputer& c) { selected.push_back(c.name); },
        [this](bool enabled) {
          saved.push_back(enabled);
          if (saverAnswer) storedMapping = enabled;
          return saverAnswer;
        },
        [this] {
          DesktopRemotePreferences p;
          p.habitMapping = storedMapping;
          return p;
        },
        clock);
  }

  // Runs a toggle and says whether it has finished.
  std::shared_ptr<bool> run(QCoro::Task<void> task) {
    auto done = std::make_shared<bool>(false);
    detach([](QCoro::Task<void> t, std::shared_ptr<bool> d) -> QCoro::Task<void> {
      co_await t;
      *d = true;
    }(std::move(task), done));
    return done;
  }
  Window& window() { return *launcher.windows.back(); }
  // Starts a keyboard session on `c` up to the point where the target has confirmed it.
  void connectKeyboard(const DesktopRemoteComputer& c) {
    auto done = run(controller->setKeyboard(c, true));
    ASSERT_FALSE(launcher.windows.empty());
    window().say("control_ready");
    ASSERT_FALSE(window().modes.empty());
    window().confirm();
    ASSERT_TRUE(*done);
    ASSERT_FALSE(controller->connecting());
  }
  std::optional<std::string> message(const DesktopRemoteComputer& c) {
    auto m = controller->messageFor(c);
    return m ? std::optional<std::string>(m->toStdString()) : std::nullopt;
  }
};

TEST_F(PeripheralInputControllerTest, ASessionConnectsFollowsTheTogglesAndEndsWithTheLastOne) {
  const auto mac = computer(5);
  connectKeyboard(mac);
  EXPECT_EQ(service->whats(), (std::vector<std::string>{"request 1", "state 1", "claim 1", "update 1 connected"}));
  EXPECT_EQ(window().modes, (std::vector<std::string>{"1 0 0"}));
  EXPECT_TRUE(controller->engaged());
  EXPECT_TRUE(controller->keyboardActive());
  EXPECT_EQ(controller->sessionId(), 1);
  EXPECT_EQ(selected, (std::vector<std::string>{"PC-5"}));

  auto mouse = run(controller->setMouse(mac, true));
  EXPECT_FALSE(*mouse);  // waits for the target's word
  window().confirm();
  EXPECT_TRUE(*mouse);
  EXPECT_TRUE(controller->mouseActive());

  auto off = run(controller->setKeyboard(mac, false));
  window().confirm();
  EXPECT_TRUE(*off);
  auto last = run(controller->setMouse(mac, false));
  window().confirm();
  ASSERT_TRUE(*last);
  // The last mode off: both off once more as the session goes, then the lease is closed.
  EXPECT_EQ(window().modes, (std::vector<std::string>{"1 0 0", "1 1 0", "0 1 0", "0 0 0", "0 0 0"}));
  EXPECT_EQ(window().closes, 1);
  EXPECT_EQ(service->whats().back(), "update 1 closed");
  EXPECT_FALSE(controller->engaged());
  EXPECT_EQ(controller->target(), std::nullopt);
  EXPECT_EQ(message(mac), std::nullopt);
  EXPECT_TRUE(clock.pendingDelays().empty());
}

TEST_F(PeripheralInputControllerTest, ATurnOffWhileConnectingCancelsAndClosesTheLease) {
  const auto mac = computer(5);
  service->credentialReady = false;
  auto start = run(controller->setKeyboard(mac, true));
  clock.advance(400ms);
  EXPECT_TRUE(controller->connecting());
  // The other toggle is not taken while a session starts.
  EXPECT_TRUE(*run(controller->setMouse(mac, true)));
  EXPECT_FALSE(controller->mouseRequested());

  EXPECT_TRUE(*run(controller->setKeyboard(mac, false)));
  EXPECT_TRUE(*start);
  EXPECT_EQ(service->whats().back(), "update 1 closed");
  EXPECT_TRUE(launcher.windows.empty());
  EXPECT_FALSE(controller->engaged());
  EXPECT_EQ(message(mac), std::nullopt);
  EXPECT_TRUE(clock.pendingDelays().empty());

  // Off while the program is up but not yet ready, and while it waits for the target's word:
  // the program hears both off and closes before the lease is closed, once.
  launcher.journal = [this](std::string what) { service->note(std::move(what)); };
  service->credentialReady = true;
  for (bool ready : {false, true}) {
    SCOPED_TRACE(ready ? "waiting for the target" : "waiting for the program");
    service->calls.clear();
    auto next = run(controller->setKeyboard(mac, true));
    ASSERT_FALSE(launcher.windows.empty());
    if (ready) window().say("control_ready");
    EXPECT_TRUE(*run(controller->setKeyboard(mac, false)));
    EXPECT_TRUE(*next);
    const std::string id = std::to_string(ready ? 3 : 2);
    std::vector<std::string> expected = {"request " + id, "state " + id, "claim " + id};
    if (ready) expected.push_back("modes 1 0 0");
    expected.insert(expected.end(), {"modes 0 0 0", "close", "update " + id + " closed"});
    EXPECT_EQ(service->whats(), expected);
    EXPECT_FALSE(controller->engaged());
  }
}

TEST_F(PeripheralInputControllerTest, TheTargetEndsTheSessionWithAReasonTheUserReads) {
  struct Case {
    const char* line;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"state\t0\t0\t0", PeripheralInputController::kReclaimed},
      {"state\t0\t0\t1", PeripheralInputController::kElevated},
      {"reclaim", PeripheralInputController::kReclaimed},
      {"error\tsession_locked", "对端电脑已锁屏，已收回外设"},
      {"error\televated", PeripheralInputController::kElevated},
      // Fields a newer program adds after what is read here change nothing.
      {"state\t0\t0\t0\tlater", PeripheralInputController::kReclaimed},
      {"reclaim\tnow", PeripheralInputController::kReclaimed},
      {"error\tsession_locked\tdetail", "对端电脑已锁屏，已收回外设"},
  };
  int64_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto mac = computer(5);
    connectKeyboard(mac);
    window().say(c.line);
    EXPECT_EQ(message(mac), c.text);
    EXPECT_EQ(window().closes, 1);
    EXPECT_EQ(service->whats().back(), "update " + std::to_string(id++) + " closed");
    EXPECT_FALSE(controller->engaged());
    controller->clearMessage();
  }
}

TEST_F(PeripheralInputControllerTest, LinesThatDoNotFitAreIgnored) {
  const auto mac = computer(5);
  connectKeyboard(mac);
  window().say("rtt\t12");
  EXPECT_EQ(controller->rttMs(), 12);
  for (const char* line : {"rtt\t2501", "rtt\t-1", "rtt\t-0", "rtt\t+5", "rtt\t12.5", "rtt\t1\t2", "rtt\t", "rtt\t 7",
                           "error\tno_such_reason", "error", "state\t0\t0", "unknown\t1", ""}) {
    SCOPED_TRACE(line);
    window().say(line);
    EXPECT_EQ(controller->rttMs(), 12);
    EXPECT_TRUE(controller->hasWindow());
    EXPECT_EQ(message(mac), std::nullopt);
  }
  window().say("rtt\t2500");
  EXPECT_EQ(controller->rttMs(), 2500);
  window().lines.add("other\tstate\t0\t0\t0");
  EXPECT_TRUE(controller->hasWindow());
}

TEST_F(PeripheralInputControllerTest, AProgramThatEndsTellsWhyUnlessTheTargetAlreadyDid) {
  const auto mac = computer(5);
  connectKeyboard(mac);
  window().exit.complete(1);
  EXPECT_EQ(message(mac), PeripheralInputController::kDisconnected);
  EXPECT_EQ(service->whats().back(), "update 1 closed");
  EXPECT_FALSE(controller->engaged());

  // An administrator window on the target blocks input but keeps the session: its text stays
  // when the program then ends.
  controller->clearMessage();
  connectKeyboard(mac);
  window().confirm(true);
  EXPECT_TRUE(controller->hasWindow());
  EXPECT_EQ(message(mac), PeripheralInputController::kElevated);
  window().exit.complete(1);
  EXPECT_EQ(message(mac), PeripheralInputController::kElevated);
  EXPECT_FALSE(controller->engaged());
}

TEST_F(PeripheralInputControllerTest, WaitsThatRunOutEndTheSessionWithTheirText) {
  const auto mac = computer(5);
  // A mode change the target never confirms.
  connectKeyboard(mac);
  auto mouse = run(controller->setMouse(mac, true));
  clock.advance(7999ms);
  EXPECT_FALSE(*mouse);
  clock.advance(1ms);
  EXPECT_TRUE(*mouse);
  EXPECT_EQ(message(mac), PeripheralInputController::kModeUnconfirmed);
  EXPECT_EQ(service->whats().back(), "update 1 closed");

  // A program that never reports its control channel ready.
  controller->clearMessage();
  auto start = run(controller->setKeyboard(mac, true));
  clock.advance(14999ms);
  EXPECT_FALSE(*start);
  clock.advance(1ms);
  EXPECT_TRUE(*start);
  EXPECT_EQ(message(mac), PeripheralInputController::kStartFailed);
  EXPECT_EQ(service->whats().back(), "update 2 failed");
  EXPECT_EQ(window().closes, 1);

  // A target that never readies its credential: asked every 200 ms for 30 s.
  controller->clearMessage();
  service->credentialReady = false;
  start = run(controller->setKeyboard(mac, true));
  clock.advance(1s);
  const auto asks = service->timesOf("state 3");
  ASSERT_EQ(asks.size(), 6u);
  EXPECT_EQ(asks[1] - asks[0], 200ms);
  clock.advance(29s);
  EXPECT_TRUE(*start);
  EXPECT_EQ(message(mac), PeripheralInputController::kNoCredential);
  EXPECT_EQ(service->whats().back(), "update 3 failed");
  EXPECT_FALSE(controller->engaged());
  EXPECT_TRUE(clock.pendingDelays().empty());
}

TEST_F(PeripheralInputControllerTest, ALeaseThatEndsBeforeItsCredentialSaysWhy) {
  struct Case {
    std::string status, code, text;
  };
  for (const auto& c : std::vector<Case>{{"failed", "host_offline", PeripheralInputController::kTargetOffline},
                                         {"rejected", "", PeripheralInputController::kSessionUnavailable},
                                         {"expired", "host_offline", PeripheralInputController::kTargetOffline}}) {
    SCOPED_TRACE(c.status);
    const auto mac = computer(5);
    service->status = c.status;
    service->failureCode = c.code;
    EXPECT_TRUE(*run(controller->setKeyboard(mac, true)));
    EXPECT_EQ(message(mac), c.text);
    EXPECT_EQ(service->whats().back(), "update " + std::to_string(service->nextLease - 1) + " failed");
    EXPECT_TRUE(launcher.windows.empty());
    controller->clearMessage();
  }
}

TEST_F(PeripheralInputControllerTest, RequestsThatCannotStartSayWhyAndCallNothing) {
  const auto mac = computer(5), other = computer(6);
  viewing = true;
  EXPECT_TRUE(*run(controller->setKeyboard(mac, true)));
  EXPECT_EQ(message(mac), PeripheralInputController::kViewing);
  controller->desktopStateChanged();  // still viewing: the text stays
  EXPECT_EQ(message(mac), PeripheralInputController::kViewing);
  viewing = false;
  controller->desktopStateChanged();
  EXPECT_EQ(message(mac), std::nullopt);

  device = "";
  EXPECT_TRUE(*run(controller->setMouse(mac, true)));
  EXPECT_EQ(message(mac), PeripheralInputController::kUnavailable);
  device = "me";
  launcher.present = false;
  EXPECT_TRUE(*run(controller->setMouse(mac, true)));
  EXPECT_EQ(message(mac), PeripheralInputController::kUnavailable);
  EXPECT_TRUE(service->calls.empty());
  EXPECT_FALSE(controller->available());

  launcher.present = true;
  controller->clearMessage();
  connectKeyboard(mac);
  EXPECT_TRUE(*run(controller->setMouse(other, true)));
  EXPECT_EQ(message(other), PeripheralInputController::kOtherTarget);
  EXPECT_EQ(message(mac), std::nullopt);
  EXPECT_EQ(service->timesOf("request").size(), 1u);
  EXPECT_TRUE(controller->hasWindow());
}

TEST_F(PeripheralInputControllerTest, TheModifierMappingGoesOnlyBetweenAMacAndAWindowsComputer) {
  const auto mac = computer(5), pc = computer(6, "windows");
  EXPECT_TRUE(controller->supportsMapping(mac));
  EXPECT_FALSE(controller->supportsMapping(pc));
  connectKeyboard(pc);
  EXPECT_TRUE(*run(controller->setModifierMapping(true)));
  EXPECT_TRUE(saved.empty());
  EXPECT_EQ(window().modes.back(), "1 0 0");
  EXPECT_TRUE(*run(controller->stop()));

  connectKeyboard(mac);
  saverAnswer = false;
  EXPECT_TRUE(*run(controller->setModifierMapping(true)));
  EXPECT_EQ(message(mac), PeripheralInputController::kMappingNotSaved);
  EXPECT_FALSE(controller->mappingEnabled());
  EXPECT_EQ(window().modes.back(), "1 0 0");

  saverAnswer = true;
  auto on = run(controller->setModifierMapping(true));
  EXPECT_EQ(window().modes.back(), "1 0 1");
  window().confirm();
  EXPECT_TRUE(*on);
  EXPECT_TRUE(controller->mappingEnabled());
  EXPECT_EQ(saved, (std::vector<bool>{true, true}));
  EXPECT_TRUE(*run(controller->stop()));

  // The stored habit holds for the next session from its first modes.
  connectKeyboard(mac);
  EXPECT_EQ(window().modes.front(), "1 0 1");
}

TEST_F(PeripheralInputControllerTest, StopsRunOnceAndResetDropsQueuedRequests) {
  const auto mac = computer(5), other = computer(6);
  connectKeyboard(mac);
  auto first = run(controller->stop());
  auto second = run(controller->stop());
  EXPECT_TRUE(*first);
  EXPECT_TRUE(*second);
  EXPECT_EQ(service->timesOf("update 1 closed").size(), 1u);
  EXPECT_EQ(window().closes, 1);

  // A request queued behind a starting session is dropped by a sign-out.
  service->credentialReady = false;
  auto start = run(controller->setKeyboard(mac, true));
  auto queued = run(controller->setKeyboard(other, true));
  EXPECT_FALSE(*queued);
  auto reset = run(controller->reset());
  EXPECT_TRUE(*reset);
  EXPECT_TRUE(*start);
  EXPECT_TRUE(*queued);
  EXPECT_EQ(message(other), std::nullopt);
  EXPECT_EQ(service->timesOf("request").size(), 2u);
  EXPECT_EQ(service->whats().back(), "update 2 closed");
  EXPECT_TRUE(clock.pendingDelays().empty());
}

TEST_F(PeripheralInputControllerTest, AControllerThatGoesMidSessionClosesTheProgramAndLeavesNothingRunning) {
  const auto mac = computer(5);
  connectKeyboard(mac);
  std::shared_ptr<Window> running = launcher.windows.back();
  controller.reset();
  EXPECT_EQ(running->closes, 1);
  running->confirm();  // a late line reaches no one

  // Gone while a start waits for the credential: the start gives up at its next step.
  SetUp();
  service->credentialReady = false;
  auto start = run(controller->setKeyboard(mac, true));
  clock.advance(300ms);
  controller.reset();
  clock.advance(1min);
  EXPECT_TRUE(*start);
  EXPECT_EQ(launcher.windows.size(), 1u);
  EXPECT_TRUE(clock.pendingDelays().empty());
}

}  // namespace
}  // namespace velmora::peripheral_controller_test
