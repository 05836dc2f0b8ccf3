// Keep-awake: one refresh per 15 s of its clock, the inhibitor taken from logind (a fake on a
// private bus standing in for the system bus) and withdrawn when the session ends.

#include "m1/host/keep_awake.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

#include "common/child_process.h"

namespace {

using namespace m1::host;
using namespace std::chrono_literals;
using testing_support::ChildProcess;

TEST(KeepAwake, RefreshesAtMostOncePer15SecondsAndReportsRefusals) {
  int64_t now = 1000;
  int inhibits = 0, resets = 0;
  {
    KeepAwake awake([&] { return now; }, [&] { return ++inhibits == 1 ? -1 : dup(2); }, [&] { ++resets; });
    ::testing::internal::CaptureStderr();
    awake.refresh();  // refused the first time
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "rtc_host_execution_state_failed\n");
    EXPECT_FALSE(awake.applied());
    for (int i = 0; i < 100; ++i) awake.refresh();
    now += KeepAwake::kRefreshNs - 1;
    awake.refresh();
    EXPECT_EQ(inhibits, 1);
    EXPECT_EQ(resets, 1);
    now += 1;
    awake.refresh();
    EXPECT_TRUE(awake.applied());
    now += KeepAwake::kRefreshNs;
    awake.refresh();  // the inhibitor is held: only the screen saver again
    EXPECT_EQ(inhibits, 2);
    EXPECT_EQ(resets, 3);
  }
}

class LogindInhibit : public ::testing::Test {
 protected:
  void start_fake(bool refuse) {
    std::vector<std::string> argv = {VELMORA_DBUS_FAKES, "logind"};
    if (refuse) argv.push_back("--refuse-inhibit");
    fake =
        std::make_unique<ChildProcess>(argv, ChildProcess::Options{.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                                                           {"QT_QPA_PLATFORM", "offscreen"},
                                                                           {"TSAN_OPTIONS", "report_bugs=0"}},
                                                                   .unsetEnv = {},
                                                                   .pipeStdin = true,
                                                                   .captureStderr = false});
    ASSERT_TRUE(fake->waitForLine("ready", 15s));
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
  }
  testing_support::PrivateBus bus;
  std::unique_ptr<ChildProcess> fake;
};

TEST_F(LogindInhibit, HeldForTheSessionAndWithdrawnAtItsEnd) {
  start_fake(false);
  {
    KeepAwake awake(monotonic_ns, logind_inhibit_idle, {});
    awake.refresh();
    EXPECT_TRUE(awake.applied());
    EXPECT_TRUE(fake->waitForLine("inhibit sleep:idle block", 10s));
  }
  EXPECT_TRUE(fake->waitForLine("inhibitor released", 10s));
}

TEST_F(LogindInhibit, RefusedByLogind) {
  start_fake(true);
  EXPECT_EQ(logind_inhibit_idle(), -1);
}

}  // namespace
