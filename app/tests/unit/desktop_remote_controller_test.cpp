#include "application/remote_desktop/desktop_remote_controller.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>

#include "application/session/assistant_realtime_gateway.h"
#include "core/app_log.h"
#include "core/clock.h"
#include "tests/support/recording_session_api.h"

namespace velmora::remote_controller_test {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

DesktopRemoteComputer mac(int64_t id = 5) {
  DesktopRemoteComputer c;
  c.id = id;
  c.name = "Mac-" + std::to_string(id);
  c.platform = "macos";
  c.deviceId = "mac-" + std::to_string(id);
  c.remoteReady = true;
  return c;
}

struct Service : test_remote::RecordingSessionApi {
  using RecordingSessionApi::RecordingSessionApi;
  milliseconds leaseLife = 10min;
  QCoro::Task<DesktopRemoteLease> request(DesktopRemoteComputer) override { co_return lease("desktop", leaseLife); }
};

// A viewer program as the test drives it; it outlives the controller's handle on it.
struct Window {
  Completer<> frame;
  Completer<std::optional<DesktopRemoteFailure>> exit;
  int closes = 0;
  std::optional<DesktopRemoteFailure> encoderFailure;
};

struct Handle : DesktopRemoteWindow {
  std::shared_ptr<Window> w;
  explicit Handle(std::shared_ptr<Window> window) : w(std::move(window)) {}
  QCoro::Task<void> firstFrame() override {
    Completer<> f = w->frame;
    co_await f;
  }
  QCoro::Task<std::optional<DesktopRemoteFailure>> exited() override {
    Completer<std::optional<DesktopRemoteFailure>> e = w->exit;
    co_return co_await e;
  }
  QCoro::Task<void> close() override {
    ++w->closes;
    w->exit.complete(std::nullopt);  // the program ends when its window closes
    co_return;
  }
  DesktopRemoteFailure onHostEncoderFailure() const override {
    return w->encoderFailure.value_or(DesktopRemoteFailure("对端画面编码失败，请检查被控端"));
  }
};

// Hands out windows the test drives; the controller owns its handles, the test the programs.
struct Launcher : DesktopRemoteWindowLauncher {
  std::vector<std::shared_ptr<Window>> windows;
  std::vector<std::optional<DesktopCodecFallback>> fallbacks;
  bool available() const override { return true; }
  bool supports(const DesktopRemoteComputer& c) const override { return c.platform == "macos"; }
  QCoro::Task<std::unique_ptr<DesktopRemoteWindow>> open(DesktopRemoteComputer, DesktopRemoteCredential,
                                                         std::optional<DesktopCodecFallback> fallback,
                                                         DesktopRemotePreferences) override {
    windows.push_back(std::make_shared<Window>());
    fallbacks.push_back(fallback);
    co_return std::unique_ptr<DesktopRemoteWindow>(std::make_unique<Handle>(windows.back()));
  }
};

struct Realtime : RealtimeEventGateway {
  Broadcast<RealtimeEvent> stream;
  Broadcast<RealtimeConnectionState> states;
  Broadcast<RealtimeEvent>& events() override { return stream; }
  Broadcast<RealtimeConnectionState>& connectionStates() override { return states; }
  void connect() override {}
  void disconnect() override {}
  void lease(int64_t id, std::string status, std::string device = "me") {
    RealtimeEvent e;
    e.type = "warehouse_remote_session.updated";
    e.payload = {{"device_id", device}, {"payload", {{"id", id}, {"status", status}}}};
    stream.add(e);
  }
};

struct DesktopRemoteControllerTest : ::testing::Test {
  ManualClock clock;
  std::shared_ptr<Service> service = std::make_shared<Service>(clock);
  Launcher launcher;
  Realtime realtime;
  std::string device = "me";
  int frames = 0;
  std::vector<DesktopRemotePhase> phases;
  std::vector<std::string> logs;
  std::unique_ptr<DesktopRemoteController> controller;
  bool finished = false;

  void SetUp() override {
    AppLog::setSink([this](const LogRecord& r) { logs.push_back(r.message); });
    controller = std::make_unique<DesktopRemoteController>(
        [this] { return std::shared_ptr<DesktopRemoteSessionApi>(service); }, nullptr, [this] { return device; },
        launcher, nullptr, [this](const DesktopRemoteComputer&, DesktopRemoteWindow&) { ++frames; },
        [] { return DesktopRemotePreferences{}; }, realtime, clock);
    QObject::connect(controller.get(), &DesktopViewerSession::changed, [this] {
      if (phases.empty() || phases.back() != controller->phase()) phases.push_back(controller->phase());
    });
  }
  void TearDown() override { AppLog::setSink(nullptr); }

  void connect(DesktopRemoteComputer c = mac()) {
    finished = false;
    detach([](DesktopRemoteController& ctl, DesktopRemoteComputer computer, bool& done) -> QCoro::Task<void> {
      co_await ctl.connectSession(computer);
      done = true;
    }(*controller, c, finished));
  }
  std::optional<std::string> message(DesktopRemoteComputer c = mac()) {
    auto m = controller->messageFor(c);
    return m ? std::optional<std::string>(m->toStdString()) : std::nullopt;
  }
  bool logged(const std::string& prefix) const {
    for (const auto& l : logs)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

TEST_F(DesktopRemoteControllerTest, ASessionStartsConnectsAndStopsWithTheLeaseClosed) {
  connect();
  ASSERT_EQ(launcher.windows.size(), 1u);
  EXPECT_EQ(controller->phase(), DesktopRemotePhase::connecting);
  launcher.windows[0]->frame.complete();
  EXPECT_EQ(controller->phase(), DesktopRemotePhase::connected);
  EXPECT_EQ(frames, 1);
  EXPECT_EQ(service->whats(),
            (std::vector<std::string>{"request 1", "state 1", "claim 1", "update 1 starting", "update 1 connected"}));
  clock.advance(2s);  // the lease watch polls
  EXPECT_EQ(service->whats().back(), "state 1");

  bool stopped = false;
  detach([](DesktopRemoteController& c, bool& s) -> QCoro::Task<void> {
    co_await c.stopSession();
    s = true;
  }(*controller, stopped));
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(finished);
  EXPECT_EQ(service->whats().back(), "update 1 closed");
  EXPECT_EQ(phases, (std::vector<DesktopRemotePhase>{DesktopRemotePhase::connecting, DesktopRemotePhase::connected,
                                                     DesktopRemotePhase::closing, DesktopRemotePhase::idle}));
  EXPECT_EQ(message(), std::nullopt);
  EXPECT_GE(launcher.windows.size(), 1u);
  EXPECT_TRUE(clock.pendingDelays().empty());
}

TEST_F(DesktopRemoteControllerTest, ComputersThatCannotBeOpenedSendNothing) {
  DesktopRemoteComputer windows = mac(6), offline = mac(7), notReady = mac(8);
  windows.platform = "windows";
  offline.offline = true;
  notReady.remoteReady = false;
  for (const auto& c : {windows, offline, notReady}) {
    SCOPED_TRACE(c.id);
    connect(c);
    EXPECT_TRUE(finished);
  }
  device = "";  // signed out
  connect(mac());
  device = "me";
  EXPECT_TRUE(service->calls.empty());
  EXPECT_TRUE(phases.empty());
  // One session at a time.
  connect(mac(5));
  connect(mac(9));
  EXPECT_EQ(service->timesOf("request").size(), 1u);
  EXPECT_EQ(controller->activeComputer()->id, 5);
}

TEST_F(DesktopRemoteControllerTest, ACredentialThatNeverComesIsAskedForWithGrowingPausesAndGivenUpAfter30s) {
  service->credentialReady = false;
  connect();
  clock.advance(1450ms);
  EXPECT_EQ(service->timesOf("state 1"), (std::vector<milliseconds>{0ms, 150ms, 450ms, 950ms, 1450ms}));
  realtime.lease(1, "approved");  // an event about the lease asks at once
  EXPECT_EQ(service->timesOf("state 1").back(), 1450ms);
  EXPECT_EQ(service->timesOf("state 1").size(), 6u);
  realtime.lease(2, "approved");  // another lease's event: nothing
  EXPECT_EQ(service->timesOf("state 1").size(), 6u);
  clock.advance(30s);
  ASSERT_TRUE(finished);
  EXPECT_EQ(message(), DesktopRemoteController::kNotReady);
  EXPECT_TRUE(launcher.windows.empty());
  EXPECT_EQ(service->whats().back(), "update 1 failed");
}

TEST_F(DesktopRemoteControllerTest, TheLeasesExpiryBoundsTheFirstFrameWait) {
  service->leaseLife = 4s;
  connect();
  ASSERT_TRUE(finished);
  EXPECT_EQ(message(), DesktopRemoteController::kFrameTimedOut);
  EXPECT_TRUE(launcher.windows.empty());

  service->leaseLife = 10min;
  connect();
  ASSERT_EQ(launcher.windows.size(), 1u);
  clock.advance(44999ms);
  EXPECT_FALSE(finished);
  clock.advance(1ms);
  ASSERT_TRUE(finished);
  EXPECT_EQ(message(), DesktopRemoteController::kFrameTimedOut);
  EXPECT_EQ(launcher.windows[0]->closes, 1);
}

TEST_F(DesktopRemoteControllerTest, ACodecFailureRestartsOnceWithTheFallback) {
  connect();
  DesktopRemoteFailure::Flags flags;
  flags.fallback = DesktopCodecFallback::main8;
  launcher.windows[0]->frame.fail(std::make_exception_ptr(DesktopRemoteFailure("HEVC 10 位解码失败", flags)));
  ASSERT_EQ(launcher.windows.size(), 2u);
  EXPECT_EQ(launcher.fallbacks[1], DesktopCodecFallback::main8);
  EXPECT_EQ(controller->phase(), DesktopRemotePhase::reconnecting);
  clock.advance(300ms);
  launcher.windows[1]->frame.complete();
  EXPECT_TRUE(logged("rtc_codec_fallback codec=h264 extra_ms=300"));
  EXPECT_EQ(controller->phase(), DesktopRemotePhase::connected);
  EXPECT_EQ(service->timesOf("update 1 failed").size(), 1u);  // the first lease, retired

  // A second fallback failure in the same session ends it with its text.
  connect(mac(5));  // refused: the session runs
  launcher.windows[1]->exit.complete(DesktopRemoteFailure("HEVC 解码失败", flags));
  ASSERT_TRUE(finished);
  EXPECT_EQ(message(), "HEVC 解码失败");
}

TEST_F(DesktopRemoteControllerTest, ADroppedSessionReconnectsWithGrowingPausesFor120s) {
  connect();
  launcher.windows[0]->frame.complete();
  const milliseconds dropped = clock.monotonic();
  launcher.windows[0]->exit.complete(DesktopRemoteFailure("连接中断", true));
  EXPECT_EQ(controller->phase(), DesktopRemotePhase::reconnecting);
  clock.advance(999ms);
  EXPECT_EQ(service->timesOf("request").size(), 1u);
  clock.advance(1ms);
  // The dropped lease is checked and reported as failed before the next one is asked for.
  const auto whats = service->whats();
  const auto failed = std::find(whats.begin(), whats.end(), "update 1 failed");
  ASSERT_NE(failed, whats.end());
  EXPECT_EQ(*(failed - 1), "state 1");
  EXPECT_EQ(*(failed + 1), "request 2");
  // Every new lease shows no frame and drops as soon as it is launched.
  for (int step = 0; !finished && step < 2000; ++step) {
    for (const auto& w : launcher.windows)
      if (!w->exit.isCompleted() && w->closes == 0) w->exit.complete(DesktopRemoteFailure("连接中断", true));
    clock.advance(100ms);
  }
  ASSERT_TRUE(finished);
  const auto requests = service->timesOf("request");
  ASSERT_GE(requests.size(), 6u);
  std::vector<milliseconds> gaps;
  for (size_t i = 1; i < requests.size(); ++i) gaps.push_back(requests[i] - (i == 1 ? dropped : requests[i - 1]));
  EXPECT_EQ(gaps[0], 1000ms);
  EXPECT_EQ(gaps[1], 2000ms);
  EXPECT_EQ(gaps[2], 4000ms);
  EXPECT_EQ(gaps[3], 8000ms);
  EXPECT_EQ(gaps[4], 8000ms);
  EXPECT_EQ(message(), DesktopRemoteController::kRecoveryTimedOut);
  EXPECT_LE(clock.monotonic() - dropped, 121s);
  EXPECT_GE(clock.monotonic() - dropped, 119s);
}

// What the service's poll says of a connected lease decides whether the session gets another.
TEST_F(DesktopRemoteControllerTest, TheServicesEndOfAConnectedLeaseReconnectsOrEndsAsItsCodeSays) {
  const auto advanceUntil = [this](const std::function<bool()>& done) {
    for (int step = 0; step < 100 && !done(); ++step) clock.advance(100ms);
    return done();
  };
  connect();
  launcher.windows[0]->frame.complete();
  // The host's capture failed: worth another lease.
  service->status = "failed";
  service->failureCode = "host_capture_failed";
  ASSERT_TRUE(advanceUntil([&] { return controller->phase() == DesktopRemotePhase::reconnecting; }));
  service->status = "approved";
  service->failureCode.clear();
  ASSERT_TRUE(advanceUntil([&] { return launcher.windows.size() == 2; }));
  launcher.windows[1]->frame.complete();
  EXPECT_EQ(controller->phase(), DesktopRemotePhase::connected);
  EXPECT_EQ(service->timesOf("update 1 failed").size(), 1u);
  EXPECT_EQ(message(), std::nullopt);

  // The host went offline and the service is winding the lease down: the session ends with
  // that, the lease is reported failed, and no other is asked for.
  service->status = "stopping";
  service->failureCode = "host_offline";
  ASSERT_TRUE(advanceUntil([&] { return finished; }));
  EXPECT_EQ(message(), "远程电脑已离线");
  EXPECT_EQ(service->whats().back(), "update 2 failed");
  EXPECT_EQ(service->timesOf("request").size(), 2u);
  EXPECT_EQ(launcher.windows[1]->closes, 1);

  // The same found only when a dropped lease is retired for the next: that lease is closed.
  controller->clearMessage();
  service->status = "approved";
  service->failureCode.clear();
  connect();
  ASSERT_EQ(launcher.windows.size(), 3u);
  launcher.windows[2]->frame.complete();
  launcher.windows[2]->exit.complete(DesktopRemoteFailure("连接中断", true));
  service->status = "stopping";
  service->failureCode = "host_offline";
  ASSERT_TRUE(advanceUntil([&] { return finished; }));
  EXPECT_EQ(message(), "远程电脑已离线");
  EXPECT_EQ(service->timesOf("update 3 closed").size(), 1u) << ::testing::PrintToString(service->whats());
  EXPECT_EQ(service->timesOf("request").size(), 3u);
}

// A codec failure mid-session restarts with the fallback; when every restart then drops, the
// same 120 s end it.
TEST_F(DesktopRemoteControllerTest, DropsAfterACodecRestartEndWithinTheReconnectWindow) {
  connect();
  launcher.windows[0]->frame.complete();
  DesktopRemoteFailure::Flags flags;
  flags.fallback = DesktopCodecFallback::main8;
  launcher.windows[0]->exit.complete(DesktopRemoteFailure("HEVC 10 位解码失败", flags));
  ASSERT_EQ(launcher.windows.size(), 2u);
  EXPECT_EQ(controller->phase(), DesktopRemotePhase::reconnecting);
  const milliseconds dropped = clock.monotonic();
  for (int step = 0; !finished && step < 3000; ++step) {
    for (const auto& w : launcher.windows)
      if (!w->exit.isCompleted() && w->closes == 0) w->exit.complete(DesktopRemoteFailure("连接中断", true));
    clock.advance(100ms);
  }
  ASSERT_TRUE(finished);
  EXPECT_EQ(message(), DesktopRemoteController::kRecoveryTimedOut);
  EXPECT_LE(clock.monotonic() - dropped, 121s);
  EXPECT_TRUE(std::all_of(launcher.fallbacks.begin() + 1, launcher.fallbacks.end(),
                          [](auto f) { return f == DesktopCodecFallback::main8; }));
}

TEST_F(DesktopRemoteControllerTest, ARejectedLeaseEndsWithoutReconnectingAndStopNeverLeavesAMessage) {
  service->credentialReady = false;
  connect();
  realtime.lease(1, "rejected", "someone-else");  // addressed to another computer
  realtime.lease(2, "rejected");                  // another lease's
  EXPECT_FALSE(finished);
  realtime.lease(1, "rejected");
  ASSERT_TRUE(finished);
  EXPECT_EQ(message(), "远程会话已结束");
  EXPECT_EQ(service->timesOf("request").size(), 1u);

  // A stop in a reconnect pause reports the dropped lease as failed and leaves no message.
  service->credentialReady = true;
  connect();
  launcher.windows.back()->frame.complete();
  launcher.windows.back()->exit.complete(DesktopRemoteFailure("连接中断", true));
  EXPECT_EQ(controller->phase(), DesktopRemotePhase::reconnecting);
  detach(controller->stopSession());
  ASSERT_TRUE(finished);
  EXPECT_EQ(service->whats().back(), "update 2 failed");
  EXPECT_EQ(message(), std::nullopt);
  EXPECT_EQ(controller->phase(), DesktopRemotePhase::idle);

  // The viewer ending normally: the lease is closed, no message.
  connect();
  launcher.windows.back()->frame.complete();
  launcher.windows.back()->exit.complete(std::nullopt);
  ASSERT_TRUE(finished);
  EXPECT_EQ(service->whats().back(), "update 3 closed");
  EXPECT_EQ(message(), std::nullopt);
}

TEST_F(DesktopRemoteControllerTest, TheControllerGoingWithASessionRunningIsSafe) {
  connect();
  launcher.windows[0]->frame.complete();
  controller.reset();
  clock.advance(10s);
  EXPECT_TRUE(finished);
  EXPECT_EQ(service->whats().back(), "update 1 closed");
}

}  // namespace
}  // namespace velmora::remote_controller_test
