// The whole road of a remote-desktop session: the window host's bridge (in its driver program,
// as the console user) asks the service, which starts the engine's test host as that user; a
// viewer engine in the test exchanges signalling with it only through the bridge's lines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/signal_lines.h"
#include "remote_service/service_fixture.h"

namespace orvane::remote::testing {
namespace {

using namespace std::chrono_literals;
using testing_support::to_command;
using testing_support::unhex;

TEST(RemoteServiceEngine, BridgeServiceAndHostReachAConnectedSession) {
  std::string reason = rootSkipReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  SystemBus bus;
  ServiceInstall install("");
  const fs::path cache = install.root() / "cache";
  fs::create_directories(cache);
  ::chmod(cache.c_str(), 0777);
  const fs::path host = install.reachableProgram(M1_ENGINE_TEST_HOST);
  testing_support::writeFile(install.folder() / "orvane_native_rtc_host",
                             "#!/bin/sh\nexport XDG_CACHE_HOME=" + cache.string() + "\nexec " + host.string() +
                                 " --role=host --loopback --report-stdout 2>/dev/null\n");
  ::chmod((install.folder() / "orvane_native_rtc_host").c_str(), 0755);
  ServiceInstall::copyProgram(BRIDGE_DRIVER, install.client());
  FakeLogind logind(bus, {"1," + std::to_string(kConsoleUid) + ",active,:7"}, "1");
  auto service = install.startService(bus);

  const std::string id = std::to_string(kConsoleUid);
  ChildProcess bridge(
      {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", install.client().string(),
       "--socket=" + install.socketPath().string()},
      ChildProcess::Options{.env = {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}, {"QT_QPA_PLATFORM", "offscreen"}},
                            .unsetEnv = {},
                            .pipeStdin = true,
                            .captureStderr = true});
  ASSERT_TRUE(bridge.waitForLine("driver_ready", 20s)) << bridge.stderrText();
  bridge.write("start wss://signal.velmora.com/rtc session-token\n");
  auto started = bridge.waitForLine("start ", 20s);
  ASSERT_EQ(started, "start ok true") << bridge.stderrText() << install.log();

  ChildProcess viewer({M1_ENGINE_TEST_HOST, "--role=viewer", "--loopback", "--report-stdout"},
                      ChildProcess::Options{.env = {},
                                            .unsetEnv = {"M1_VIDEO_CODEC", "M1_COLOR_DEPTH", "M1_REMOTE_PLATFORM"},
                                            .pipeStdin = true,
                                            .captureStderr = true});
  viewer.write("ready 0 0 - -\n");
  bool viewerConnected = false, hostConnected = false;
  std::string hostText;
  std::vector<std::string> hostLines;
  auto progress = std::chrono::steady_clock::now();
  // Ends when both sides are connected, or when nothing new happened for 20 s.
  while (!(viewerConnected && hostConnected) && std::chrono::steady_clock::now() - progress < 20s) {
    if (auto line = viewer.readLine(5ms)) {
      progress = std::chrono::steady_clock::now();
      if (auto command = to_command(*line)) bridge.write("write " + *command);
      if (line->rfind("rtc_media_connected", 0) == 0) viewerConnected = true;
    }
    if (auto line = bridge.readLine(5ms)) {
      progress = std::chrono::steady_clock::now();
      if (line->rfind("output ", 0) == 0) {
        hostText += unhex(line->substr(7));
        std::size_t end;
        while ((end = hostText.find('\n')) != std::string::npos) {
          std::string hostLine = hostText.substr(0, end);
          hostText.erase(0, end + 1);
          hostLines.push_back(hostLine);
          if (auto command = to_command(hostLine)) viewer.write(*command);
          if (hostLine.rfind("rtc_media_connected", 0) == 0) hostConnected = true;
        }
      } else if (line->rfind("write error", 0) == 0) {
        ADD_FAILURE() << *line;
        break;
      }
    }
  }
  std::string trail;
  for (const auto& l : hostLines) trail += l.substr(0, 100) + "\n";
  ASSERT_TRUE(viewerConnected && hostConnected) << "host lines:\n" << trail << "viewer:\n" << viewer.stderrText();
  // The app's "bye" ends the session through the service: the host's own exit code comes back.
  bridge.write("write bye 0 0 - -\n");
  auto exit = bridge.waitForLine("exit ", 30s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, "exit 0");
}

}  // namespace
}  // namespace orvane::remote::testing
