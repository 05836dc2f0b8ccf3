// The app's road to the remote service end to end: the app's service client, or its whole
// desktop host with the stand-in's signalling, and the window host's bridge (in a driver program,
// as the console user, as the accepted client) ask the service, which starts the fake host as
// that user; its lines come back as the app's lines and its exit code as the relay's exit.
#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>

#include "remote_service/service_fixture.h"

namespace orvane::remote::testing {
namespace {

using namespace std::chrono_literals;

class AppRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    reason = rootSkipReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    logind = std::make_unique<FakeLogind>(
        bus, std::vector<std::string>{"1," + std::to_string(kConsoleUid) + ",active,:7"}, "1");
  }
  std::unique_ptr<ChildProcess> startDriver(const char* program = SERVICE_CLIENT_DRIVER,
                                            const std::string& ready = "driver_ready") {
    ServiceInstall::copyProgram(program, install.client());
    const std::string id = std::to_string(kConsoleUid);
    auto driver = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                                 install.client().string(), "--socket=" + install.socketPath().string()},
        ChildProcess::Options{.env = {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}, {"QT_QPA_PLATFORM", "offscreen"}},
                              .unsetEnv = {},
                              .pipeStdin = true,
                              .captureStderr = true});
    readyLine = driver->waitForLine(ready, 20s).value_or("");
    EXPECT_FALSE(readyLine.empty()) << driver->stderrText();
    return driver;
  }
  // The driver's next line that is not one of the host's own start-up reports.
  std::optional<std::string> next(ChildProcess& driver) {
    for (;;) {
      auto line = driver.readLine(20s);
      if (!line || (line->rfind("line identity ", 0) != 0 && line->rfind("line env ", 0) != 0)) return line;
    }
  }

  // Reads until `wanted` arrives; the host's lines on the way are kept.
  bool until(ChildProcess& driver, const std::string& wanted) {
    for (;;) {
      auto line = next(driver);
      if (!line) return false;
      seen.push_back(*line);
      if (line->rfind("line ", 0) == 0) hostLines.push_back(line->substr(5));
      if (*line == wanted) return true;
    }
  }

  // Reads until a line beginning with `prefix`; returns it (every line is kept in `seen`).
  std::optional<std::string> untilPrefix(ChildProcess& driver, const std::string& prefix) {
    for (;;) {
      auto line = driver.readLine(20s);
      if (!line) return std::nullopt;
      seen.push_back(*line);
      if (line->rfind(prefix, 0) == 0) return line;
    }
  }
  bool wasSeen(const std::string& line) const { return std::find(seen.begin(), seen.end(), line) != seen.end(); }
  // A line seen already, or the next one beginning with `prefix`.
  bool seenOrNext(ChildProcess& driver, const std::string& prefix) {
    for (const auto& l : seen)
      if (l.rfind(prefix, 0) == 0) return true;
    return untilPrefix(driver, prefix).has_value();
  }

  std::string readyLine;
  std::vector<std::string> hostLines;
  std::vector<std::string> seen;
  std::string reason;
  SystemBus bus;
  ServiceInstall install;
  std::unique_ptr<FakeLogind> logind;
};

TEST_F(AppRoad, TheHostsLinesAndExitReachTheAppThroughTheService) {
  auto service = install.startService(bus);
  auto driver = startDriver();
  driver->write("start\n");
  ASSERT_EQ(next(*driver), "start ok") << driver->stderrText() << install.log();
  // The service's own first line, then what the app writes, in order.
  driver->write("write ice 0 0 6963652d7631 -\n");
  ASSERT_TRUE(until(*driver, "line ice 0 0 6963652d7631 -"));
  // Many lines at once arrive in chunks not aligned to lines, and come out whole and in order.
  driver->write("write ready flood 300\n");
  ASSERT_TRUE(until(*driver, "line flood 299 " + std::to_string(299 * 7919 % 4000) + " " +
                                 std::string(static_cast<std::size_t>(299 * 7919 % 4000), 'x') + "."));
  std::vector<std::string> expected = {"first auth session-token", "ice 0 0 6963652d7631 -", "ready flood 300"};
  for (int i = 0; i < 300; ++i) {
    const int length = (i * 7919) % 4000;
    expected.push_back("flood " + std::to_string(i) + " " + std::to_string(length) + " " +
                       std::string(static_cast<std::size_t>(length), 'x') + ".");
  }
  EXPECT_EQ(hostLines, expected);
  driver->write("write ready exit 3\n");
  ASSERT_TRUE(until(*driver, "exit 3"));
  EXPECT_EQ(hostLines.back(), "ready exit 3");

  // A second session, closed by the app: its exit is 0 and nothing more comes.
  hostLines.clear();
  driver->write("start\n");
  ASSERT_TRUE(until(*driver, "start ok")) << install.log();
  driver->write("write ice 0 0 - -\n");
  ASSERT_TRUE(until(*driver, "line ice 0 0 - -")) << install.log();
  driver->write("close\n");
  seen.clear();
  ASSERT_TRUE(until(*driver, "close ok"));
  EXPECT_NE(std::find(seen.begin(), seen.end(), "exit 0"), seen.end());
  driver->closeStdin();
  EXPECT_EQ(driver->wait(20s), 0) << driver->stderrText();
}

TEST_F(AppRoad, WithoutTheServiceTheStartIsUnavailable) {
  // Nobody serves the socket: every status poll answers false, and the app may start its own.
  auto driver = startDriver();
  driver->write("start\n");
  EXPECT_EQ(next(*driver), "start unavailable") << driver->stderrText();
  driver->closeStdin();
  EXPECT_EQ(driver->wait(20s), 0) << driver->stderrText();
}

TEST_F(AppRoad, TheDesktopHostRunsThroughTheServiceAndReportsTheHostsEnd) {
  auto driver = startDriver(DESKTOP_HOST_DRIVER, "driver_ready host=");
  // The stand-in's signalling is the one the service lets the host be started for.
  install.writeConfig("signalling_host=" + readyLine.substr(std::string("driver_ready host=").size()) + "\n");
  auto service = install.startService(bus);
  driver->write("open\n");
  ASSERT_EQ(untilPrefix(*driver, "open "), "open ok") << driver->stderrText() << install.log();
  EXPECT_TRUE(wasSeen("log service_host_started"));
  EXPECT_FALSE(wasSeen("log service_unavailable fallback=user_host"));
  // The fake host, started by the service as the console user, echoes what the app writes.
  auto identity = std::find_if(seen.begin(), seen.end(),
                               [](const std::string& l) { return l.rfind("log identity uid=65534 ", 0) == 0; });
  ASSERT_NE(identity, seen.end());
  const std::size_t at = identity->find(" pid=") + 5;
  const pid_t pid = std::stoi(identity->substr(at, identity->find(' ', at) - at));
  ASSERT_TRUE(seenOrNext(*driver, "log ice 0 0 6963652d7631 -")) << ::testing::PrintToString(seen);
  driver->write("ready\n");
  ASSERT_TRUE(untilPrefix(*driver, "log ready 0 0 - -"));
  // The host dies: the service's exit notice becomes the session's failure.
  ::kill(pid, SIGKILL);
  EXPECT_EQ(untilPrefix(*driver, "exit "), "exit req-1 host_transport_failed");

  // A second session, closed by the app: its end is not reported.
  seen.clear();
  driver->write("open\n");
  ASSERT_EQ(untilPrefix(*driver, "open "), "open ok") << install.log();
  driver->write("close\n");
  ASSERT_TRUE(untilPrefix(*driver, "close ok"));
  driver->closeStdin();
  EXPECT_EQ(driver->wait(20s), 0) << driver->stderrText();
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string& l) { return l.rfind("exit ", 0) == 0; }), 0);
}

}  // namespace
}  // namespace orvane::remote::testing
