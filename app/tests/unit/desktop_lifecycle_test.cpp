#include "application/session/desktop_lifecycle.h"

#include <gtest/gtest.h>

#include "qt_test_support.h"

namespace velmora {
namespace {

using channels::EncodableValue;
using channels::MethodResponse;
using testing_support::awaitTask;
using testing_support::spinUntil;

// A session whose suspend and resume calls the test finishes by hand.
class FakeSession : public DesktopLifecycleSession {
 public:
  std::vector<std::string> calls;
  std::vector<Completer<>> pending;
  bool failNextSuspend = false;

  void interruptSharing() override { calls.push_back("interrupt"); }
  QCoro::Task<void> suspendSharing() override {
    calls.push_back("suspend");
    bool fail = failNextSuspend;
    failNextSuspend = false;
    Completer<> gate;
    pending.push_back(gate);
    co_await gate;
    if (fail) throw std::runtime_error("offline mark failed");
  }
  QCoro::Task<void> resumeSharing() override {
    calls.push_back("resume");
    Completer<> gate;
    pending.push_back(gate);
    co_await gate;
  }
  void finishNext() {
    auto gate = pending.front();
    pending.erase(pending.begin());
    gate.complete();
  }
};

TEST(DesktopLifecycleController, InterruptsAtOnceAndCoalescesWhileDraining) {
  FakeSession session;
  DesktopLifecycleController controller(session);
  auto suspend = controller.handle(DesktopLifecycleEvent::suspend);
  EXPECT_EQ(session.calls, (std::vector<std::string>{"interrupt", "suspend"}));
  // Unlock and lock again during the suspension call: interrupt at once, no further call.
  auto resume = controller.handle(DesktopLifecycleEvent::resume);
  auto suspendAgain = controller.handle(DesktopLifecycleEvent::suspend);
  EXPECT_EQ(session.calls, (std::vector<std::string>{"interrupt", "suspend", "interrupt"}));
  session.finishNext();
  awaitTask(std::move(suspend));
  awaitTask(std::move(resume));
  awaitTask(std::move(suspendAgain));
  EXPECT_EQ(session.calls.size(), 3u);
  EXPECT_FALSE(controller.draining());
  EXPECT_EQ(controller.applied(), DesktopLifecycleEvent::suspend);
}

TEST(DesktopLifecycleController, LockThenUnlockRunsOneResumptionAfterTheSuspension) {
  FakeSession session;
  DesktopLifecycleController controller(session);
  bool suspendAnswered = false;
  // A named lambda: its captures must outlive the coroutine.
  auto waitForSuspend = [&]() -> QCoro::Task<void> {
    co_await controller.handle(DesktopLifecycleEvent::suspend);
    suspendAnswered = true;
  };
  auto suspend = waitForSuspend();
  auto resume = controller.handle(DesktopLifecycleEvent::resume);
  session.finishNext();  // the suspension ends; the drain goes on with the resumption
  ASSERT_TRUE(spinUntil([&] { return session.calls.back() == "resume"; }));
  EXPECT_FALSE(suspendAnswered);  // answered only when the whole drain ends
  session.finishNext();
  awaitTask(std::move(resume));
  EXPECT_TRUE(suspendAnswered);
  EXPECT_EQ(session.calls, (std::vector<std::string>{"interrupt", "suspend", "resume"}));
}

TEST(DesktopLifecycleController, TerminateIsFinal) {
  FakeSession session;
  DesktopLifecycleController controller(session);
  auto first = controller.handle(DesktopLifecycleEvent::terminate);
  auto second = controller.handle(DesktopLifecycleEvent::terminate);
  auto resume = controller.handle(DesktopLifecycleEvent::resume);
  EXPECT_EQ(session.calls, (std::vector<std::string>{"interrupt", "suspend"}));
  session.finishNext();
  awaitTask(std::move(first));
  awaitTask(std::move(second));
  awaitTask(std::move(resume));
  awaitTask(controller.handle(DesktopLifecycleEvent::resume));
  EXPECT_TRUE(controller.terminated());
  EXPECT_EQ(session.calls.size(), 2u);
}

TEST(DesktopLifecycleController, FailureReachesEveryWaiterAfterTheDrainEnds) {
  FakeSession session;
  session.failNextSuspend = true;
  DesktopLifecycleController controller(session);
  auto suspend = controller.handle(DesktopLifecycleEvent::suspend);
  auto resume = controller.handle(DesktopLifecycleEvent::resume);
  session.finishNext();
  ASSERT_TRUE(spinUntil([&] { return session.pending.size() == 1; }));
  session.finishNext();  // the resumption still runs
  EXPECT_THROW(awaitTask(std::move(suspend)), std::runtime_error);
  EXPECT_THROW(awaitTask(std::move(resume)), std::runtime_error);
  EXPECT_EQ(session.calls, (std::vector<std::string>{"interrupt", "suspend", "resume"}));
  // A resume when already resumed calls nothing.
  awaitTask(controller.handle(DesktopLifecycleEvent::resume));
  EXPECT_EQ(session.calls.size(), 3u);
}

class LifecycleBridgeTest : public ::testing::Test {
 protected:
  channels::InProcessMessenger messenger;
  channels::MethodChannel host{messenger.hostSide(), DesktopLifecycleBridge::kChannel};
  std::vector<std::string> hostSaw;
  std::vector<DesktopLifecycleEvent> events;

  std::unique_ptr<DesktopLifecycleBridge> bridge(DesktopLifecycleBridge::PrepareLocalInstall prepare = {},
                                                 DesktopLifecycleBridge::PermitsUpdateQuit permits = {}) {
    return std::make_unique<DesktopLifecycleBridge>(
        [this](DesktopLifecycleEvent e) -> QCoro::Task<void> {
          events.push_back(e);
          co_return;
        },
        std::move(prepare), std::move(permits), messenger.appSide());
  }

  MethodResponse hostCall(const std::string& method) {
    std::optional<MethodResponse> response;
    host.invokeMethod(method, {}, [&](MethodResponse r) { response = std::move(r); });
    EXPECT_TRUE(spinUntil([&] { return response.has_value(); }));
    return response.value_or(MethodResponse{});
  }
};

TEST_F(LifecycleBridgeTest, SaysReadyAfterInstallingItsHandler) {
  host.setMethodCallHandler([this](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> r) {
    hostSaw.push_back(call.method);
    // The app's handler must already answer while "ready" is being handled.
    host.invokeMethod("resume", {}, [this](MethodResponse response) {
      hostSaw.push_back(response.kind == MethodResponse::Kind::kSuccess ? "resume:ok" : "resume:missing");
    });
    if (call.method == "ready") {
      r->success();
    } else {
      r->notImplemented();
    }
  });
  auto b = bridge();
  awaitTask(b->start());
  awaitTask(b->markInitialized());  // not implemented by this host: tolerated
  ASSERT_TRUE(spinUntil([&] { return hostSaw.size() == 4; }));
  EXPECT_EQ(hostSaw[0], "ready");
  EXPECT_NE(std::find(hostSaw.begin(), hostSaw.end(), "initialized"), hostSaw.end());
  EXPECT_EQ(std::count(hostSaw.begin(), hostSaw.end(), "resume:ok"), 2);
}

TEST_F(LifecycleBridgeTest, HostWithoutHandlerIsToleratedOtherErrorsAreNot) {
  auto b = bridge();
  EXPECT_NO_THROW(awaitTask(b->start()));
  host.setMethodCallHandler(
      [](const channels::MethodCall&, std::unique_ptr<channels::MethodResult> r) { r->error("boom", "host failed"); });
  EXPECT_THROW(awaitTask(b->markInitialized()), channels::PlatformException);
}

TEST_F(LifecycleBridgeTest, HostEventsAndUpdateQuestions) {
  auto b = bridge([]() -> QCoro::Task<std::optional<std::string>> { co_return std::string("正在传输文件"); },
                  []() -> QCoro::Task<bool> { co_return true; });
  awaitTask(b->start());
  for (const char* m : {"suspend", "resume", "terminate"}) {
    auto r = hostCall(m);
    EXPECT_EQ(r.kind, MethodResponse::Kind::kSuccess) << m;
    EXPECT_EQ(r.value, EncodableValue(true));
  }
  EXPECT_EQ(events, (std::vector<DesktopLifecycleEvent>{DesktopLifecycleEvent::suspend, DesktopLifecycleEvent::resume,
                                                        DesktopLifecycleEvent::terminate}));
  EXPECT_EQ(hostCall("prepareLocalInstall").value, EncodableValue("正在传输文件"));
  EXPECT_EQ(hostCall("permitsUpdateQuit").value, EncodableValue(true));
  EXPECT_EQ(hostCall("Suspend").kind, MethodResponse::Kind::kNotImplemented);
  b->dispose();
  EXPECT_EQ(hostCall("suspend").kind, MethodResponse::Kind::kMissingHandler);
  EXPECT_EQ(events.size(), 3u);
}

TEST_F(LifecycleBridgeTest, UpdateQuestionsWithoutASafetyCheckAreNotImplemented) {
  auto b = bridge();
  awaitTask(b->start());
  EXPECT_EQ(hostCall("prepareLocalInstall").kind, MethodResponse::Kind::kNotImplemented);
  EXPECT_EQ(hostCall("permitsUpdateQuit").kind, MethodResponse::Kind::kNotImplemented);
}

TEST(DesktopLifecycleEvent, TextForm) {
  EXPECT_EQ(toString(DesktopLifecycleEvent::terminate), "DesktopLifecycleEvent.terminate");
}

}  // namespace
}  // namespace velmora
