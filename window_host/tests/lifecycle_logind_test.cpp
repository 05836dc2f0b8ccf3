#include <gtest/gtest.h>

#include "common/child_process.h"
#include "platform/session_monitor.h"
#include "qt_test_support.h"
#include "win_lifecycle.h"

#ifndef VELMORA_DBUS_FAKES
#error "the path of velmora_dbus_fakes is needed"
#endif

namespace velmora::host {
namespace {

using platform::LogindSessionMonitor;
using testing_support::ChildProcess;
using testing_support::spinUntil;

// A private bus with a fake logind on it, and the app's end of the lifecycle channel.
class LogindLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus = std::make_unique<testing_support::PrivateBus>();
    busAddress = bus->address();
    ChildProcess::Options fakeOptions;
    fakeOptions.env["DBUS_SESSION_BUS_ADDRESS"] = busAddress;
    logind = std::make_unique<ChildProcess>(std::vector<std::string>{VELMORA_DBUS_FAKES, "logind"}, fakeOptions);
    ASSERT_TRUE(logind->waitForLine("ready", std::chrono::seconds(5)));

    app = std::make_unique<channels::MethodChannel>(messenger.appSide(), WinLifecycle::kChannel);
    app->setMethodCallHandler([this](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> r) {
      received.push_back(call.method);
      r->success(channels::EncodableValue(true));
    });
  }

  void say(const std::string& command) {
    logind->write(command + "\n");
    ASSERT_TRUE(logind->waitForLine("done " + command, std::chrono::seconds(5)));
  }

  std::unique_ptr<testing_support::PrivateBus> bus;
  std::unique_ptr<ChildProcess> logind;
  std::string busAddress;
  channels::InProcessMessenger messenger;
  std::unique_ptr<channels::MethodChannel> app;
  std::vector<std::string> received;
};

TEST_F(LogindLifecycleTest, LockUnlockAndOneTerminateReachTheApp) {
  WinLifecycle lifecycle;
  lifecycle.registerChannel(messenger.hostSide());
  LogindSessionMonitor monitor(busAddress);
  lifecycle.registerSessionNotifications(&monitor);
  EXPECT_TRUE(lifecycle.registeredForSessionNotifications());
  EXPECT_EQ(monitor.sessionPath(), "/org/freedesktop/login1/session/_31");

  say("lock");
  ASSERT_TRUE(spinUntil([&] { return received.size() == 1; }));
  say("unlock");
  say("lock");
  ASSERT_TRUE(spinUntil([&] { return received.size() == 3; }));
  // The end of the session arrives twice (shut-down, then the session removed): one terminate.
  say("shutdown");
  say("remove");
  ASSERT_TRUE(spinUntil([&] { return received.size() >= 4; }));
  spinUntil([] { return false; }, 200);
  EXPECT_EQ(received, (std::vector<std::string>{"suspend", "resume", "suspend", "terminate"}));
  EXPECT_TRUE(lifecycle.terminateSent());
}

TEST_F(LogindLifecycleTest, WithoutLogindNoLockEventsButTheEndStillCounts) {
  logind.reset();  // nobody owns org.freedesktop.login1 any more
  WinLifecycle lifecycle;
  lifecycle.registerChannel(messenger.hostSide());
  LogindSessionMonitor monitor(busAddress);
  lifecycle.registerSessionNotifications(&monitor);
  EXPECT_FALSE(lifecycle.registeredForSessionNotifications());
  lifecycle.sessionEnding();
  lifecycle.sessionEnding();
  ASSERT_TRUE(spinUntil([&] { return received.size() == 1; }));
  spinUntil([] { return false; }, 100);
  EXPECT_EQ(received, std::vector<std::string>{"terminate"});
}

}  // namespace
}  // namespace velmora::host
