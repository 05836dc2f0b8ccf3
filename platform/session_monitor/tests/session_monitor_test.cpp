// The logind monitor on a private bus with the fake logind of the test support, driven by the
// GLib main context of the test's thread.
#include "platform/session_monitor.h"

#include <chrono>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <memory>

#include "common/child_process.h"

#ifndef VELMORA_DBUS_FAKES
#error "the path of velmora_dbus_fakes is needed"
#endif

namespace velmora::platform {
namespace {

using testing_support::ChildProcess;

constexpr const char* kSessionPath = "/org/freedesktop/login1/session/_31";

// Runs this thread's main context until `done()` holds or the time-out passed.
template <typename Pred>
bool runUntil(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  bool expired = false;
  const guint timer = g_timeout_add(
      static_cast<guint>(timeout.count()),
      [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(timer);
  return done();
}

struct Counts {
  int locked = 0;
  int unlocked = 0;
  int ending = 0;
};

SessionMonitor::Events counting(const std::shared_ptr<Counts>& counts) {
  SessionMonitor::Events events;
  events.locked = [counts] { ++counts->locked; };
  events.unlocked = [counts] { ++counts->unlocked; };
  events.ending = [counts] { ++counts->ending; };
  return events;
}

class LogindMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<testing_support::PrivateBus>();
    address_ = bus_->address();
    ChildProcess::Options fakeOptions;
    fakeOptions.env["DBUS_SESSION_BUS_ADDRESS"] = address_;
    logind_ = std::make_unique<ChildProcess>(std::vector<std::string>{VELMORA_DBUS_FAKES, "logind"}, fakeOptions);
    ASSERT_TRUE(logind_->waitForLine("ready", std::chrono::seconds(5)));
  }

  void say(const std::string& command) {
    logind_->write(command + "\n");
    ASSERT_TRUE(logind_->waitForLine("done " + command, std::chrono::seconds(5)));
  }

  std::unique_ptr<testing_support::PrivateBus> bus_;
  std::unique_ptr<ChildProcess> logind_;
  std::string address_;
};

TEST_F(LogindMonitorTest, OnlyTheOwnerOfLogindIsHeard) {
  auto counts = std::make_shared<Counts>();
  LogindSessionMonitor monitor(address_);
  ASSERT_TRUE(monitor.start(counting(counts)));
  EXPECT_EQ(monitor.sessionPath(), kSessionPath);

  // Another program on the bus sends logind's signals; the bus has routed them once its
  // answer to a later call arrives, so they would come before the real unlock below.
  GDBusConnection* spoofer = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(spoofer, nullptr);
  g_dbus_connection_emit_signal(spoofer, nullptr, kSessionPath, "org.freedesktop.login1.Session", "Lock", nullptr,
                                nullptr);
  g_dbus_connection_emit_signal(spoofer, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                "PrepareForShutdown", g_variant_new("(b)", TRUE), nullptr);
  GVariant* id =
      g_dbus_connection_call_sync(spoofer, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_NE(id, nullptr);
  g_variant_unref(id);
  g_dbus_connection_close_sync(spoofer, nullptr, nullptr);
  g_object_unref(spoofer);

  say("unlock");
  ASSERT_TRUE(runUntil([&] { return counts->unlocked == 1; }));
  EXPECT_EQ(counts->locked, 0);
  EXPECT_EQ(counts->ending, 0);

  say("lock");
  ASSERT_TRUE(runUntil([&] { return counts->locked == 1; }));
  say("shutdown");
  say("remove");
  ASSERT_TRUE(runUntil([&] { return counts->ending == 2; }));
}

TEST_F(LogindMonitorTest, AMonitorGoneWithEventsUnderWayHearsNothing) {
  auto gone = std::make_shared<Counts>();
  auto kept = std::make_shared<Counts>();
  auto first = std::make_unique<LogindSessionMonitor>(address_);
  LogindSessionMonitor second(address_);
  ASSERT_TRUE(first->start(counting(gone)));
  ASSERT_TRUE(second.start(counting(kept)));
  say("lock");
  say("shutdown");
  first.reset();  // its signals may already wait in this thread's context
  ASSERT_TRUE(runUntil([&] { return kept->locked == 1 && kept->ending == 1; }));
  EXPECT_EQ(gone->locked, 0);
  EXPECT_EQ(gone->ending, 0);
}

}  // namespace
}  // namespace velmora::platform
