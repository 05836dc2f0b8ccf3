// A phone's remote-desktop request through the whole runtime on the service road: the runtime
// (its driver program, as the console user, from the remote service's folder, as the accepted
// client) signs in against the stand-in in this test over HTTPS on 127.0.0.1, and its approval
// has the remote service (its test build, on a private system bus with the fake logind) start
// the real host program in the console session under Xvfb; the engine's test host is the
// viewing peer on the session's signalling.
#include "remote_host_service_road.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "common/child_process.h"
#include "data/service/service_config.h"
#include "qt_test_support.h"
#include "transport/remote_desktop/native_rtc_connection.h"
#include "transport/remote_desktop/native_rtc_transport.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using orvane::remote::testing::FakeLogind;
using orvane::remote::testing::kConsoleUid;
using orvane::remote::testing::ServiceInstall;
using orvane::remote::testing::SystemBus;
using stand_in::ServiceStandIn;
using testing_support::awaitTask;
using testing_support::spinUntil;

constexpr int kLong = 60000;

struct Process {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string program;  // the file name of its executable
};

// The processes below `root` (by their parent ids), nearest first.
std::vector<Process> descendants(pid_t root) {
  std::vector<Process> all;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is read fails the read (ESRCH): it is no descendant any more.
    std::string stat;
    try {
      std::ifstream in(entry.path() / "stat");
      stat.assign(std::istreambuf_iterator<char>(in), {});
    } catch (const std::ios_base::failure&) {
      continue;
    }
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    std::error_code ec;
    all.push_back({std::stoi(name), parent, fs::read_symlink(entry.path() / "exe", ec).filename().string()});
  }
  std::vector<Process> found = {{root, 0, {}}};
  for (std::size_t at = 0; at < found.size(); ++at)
    for (const auto& p : all)
      if (p.parent == found[at].pid) found.push_back(p);
  found.erase(found.begin());
  return found;
}

// The real, effective, saved and file-system uids of a process.
std::string uids(pid_t pid) {
  try {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("Uid:", 0) == 0) return QString::fromStdString(line.substr(4)).simplified().toStdString();
  } catch (const std::ios_base::failure&) {
    // ended meanwhile
  }
  return {};
}

class RemoteHostServiceRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = orvane::remote::testing::rootSkipReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    QString error;
    ASSERT_TRUE(standIn.start(0, &error)) << error.toStdString();
    standIn.addAccount({"13800000000", "pw", "token-a", ordered_json{{"id", 7}, {"nickname", "A"}}});
    config = ServiceConfig(standIn.apiBase(), standIn.caCertificates());
    qputenv("M1_TEST_LOOPBACK_ICE", "1");

    // The console user's own folder: the runtime's data, the host's cache and its exit code.
    test_support::makeConsoleFolder(home());
    const fs::path ca = test_support::prepareServiceRoad(
        install, standIn, install.reachableProgram(NATIVE_RTC_HOST).string(), home(), exitFile());
    logind = std::make_unique<FakeLogind>(
        bus, std::vector<std::string>{"1," + std::to_string(kConsoleUid) + ",active," + xvfb.display()}, "1");
    service = install.startService(bus);
    driver = std::make_unique<test_support::RuntimeDriver>(
        install, bus, standIn,
        test_support::RuntimeDriver::Options{RUNTIME_DRIVER, ca, home(), install.socketPath(), xvfb.display()});
  }
  void TearDown() override {
    if (viewer) awaitTask(viewer->close(), kLong);
    driver.reset();
  }
  fs::path home() const { return install.root() / "home"; }
  fs::path exitFile() const { return home() / "host-exit"; }

  std::optional<std::string> line(const std::string& prefix, std::size_t from = 0) {
    return driver->line(prefix, from, kLong);
  }
  const std::vector<std::string>& lines() const { return driver->lines(); }
  bool saw(const std::string& wanted) const {
    return std::find(lines().begin(), lines().end(), wanted) != lines().end();
  }
  std::vector<std::string> statuses() const {
    std::vector<std::string> seen;
    for (const auto& l : lines())
      if (l.rfind("status ", 0) == 0) seen.push_back(l.substr(7));
    return seen;
  }
  std::string trail() const {
    std::string text = "driver:\n";
    for (const auto& l : lines()) text += l.substr(0, 160) + "\n";
    return text + "driver's stderr:\n" + driver->errors() + "service:\n" + install.log();
  }
  QStringList posts(std::int64_t id) const { return standIn.remoteSession(id)->statusPosts; }

  void openViewer(std::int64_t id) {
    auto transport = native_rtc::ProcessNativeRtcTransport::start(
        QStringLiteral(M1_ENGINE_TEST_HOST_WRAPPER),
        {{QStringLiteral("M1_TEST_HOST_ARGS"), QStringLiteral("--role=viewer --loopback --report-stdout")}});
    native_rtc::NativeRtcConnection::Options options;
    options.tls = config.sslConfiguration();
    options.log = [this](const std::string& l) { viewerLogs.push_back(l); };
    viewer = awaitTask(
        native_rtc::NativeRtcConnection::start(
            std::move(transport),
            native_rtc::nativeRtcLease(standIn.apiBase(), id, [] { return QStringLiteral("token-a"); }), options),
        kLong);
  }
  bool viewerLogged(const std::string& prefix) const {
    return std::any_of(viewerLogs.begin(), viewerLogs.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }

  testing_support::XvfbServer xvfb{"640x480x24"};
  ServiceStandIn standIn;
  ServiceConfig config;
  SystemBus bus;
  ServiceInstall install{""};
  std::unique_ptr<FakeLogind> logind;
  std::unique_ptr<testing_support::ChildProcess> service;
  std::unique_ptr<test_support::RuntimeDriver> driver;
  std::unique_ptr<native_rtc::NativeRtcConnection> viewer;
  std::vector<std::string> viewerLogs;
};

TEST_F(RemoteHostServiceRoadTest, AnApprovedRequestRunsTheHostThroughTheServiceAsTheConsoleUser) {
  const auto signedIn = line("signed_in device=");
  ASSERT_TRUE(signedIn) << trail();
  ASSERT_TRUE(spinUntil([&] { return standIn.socketCount() > 0; }, kLong));
  stand_in::StandInRemoteSession asked;
  asked.controllerDeviceId = "phone-1";
  asked.controllerDeviceName = "Ada's phone";
  asked.sessionKind = QStringLiteral("desktop");
  const std::int64_t id = standIn.requestRemoteSession("token-a", QString::fromStdString(signedIn->substr(17)), asked);
  ASSERT_EQ(line("requested "), "requested " + std::to_string(id)) << trail();
  EXPECT_EQ(line("status "), "status awaitingApproval");

  driver->write("approve");
  ASSERT_EQ(line("approve done "), "approve done active -") << trail();
  EXPECT_EQ(posts(id), (QStringList{"approved", "starting"}));
  // The proof of the challenge went to the service before the host started.
  EXPECT_FALSE(standIn.remoteSession(id)->hostPublicKey.isEmpty());
  EXPECT_FALSE(standIn.remoteSession(id)->hostSignature.isEmpty());
  EXPECT_TRUE(saw("log service_host_started")) << trail();
  EXPECT_FALSE(saw("log service_unavailable fallback=user_host"));
  // The host is the service's, in the console session as the console user: nothing of it below
  // the driver.
  // (A child the host forks shows the host's program until it runs its own: not a second host.)
  std::vector<Process> hosts;
  const std::vector<Process> below = descendants(service->pid());
  for (const auto& p : below) {
    const bool forkedByAHost = std::any_of(below.begin(), below.end(), [&](const Process& q) {
      return q.pid == p.parent && q.program == "orvane_native_rtc_host";
    });
    if (p.program == "orvane_native_rtc_host" && !forkedByAHost) hosts.push_back(p);
  }
  ASSERT_EQ(hosts.size(), 1u) << trail();
  const std::string console = std::to_string(kConsoleUid);
  EXPECT_EQ(uids(hosts[0].pid), console + " " + console + " " + console + " " + console);
  for (const auto& p : descendants(driver->pid())) EXPECT_NE(p.program, "orvane_native_rtc_host");

  // The viewer joins; the service says both sides are there; media flows.
  openViewer(id);
  ASSERT_TRUE(viewer);
  standIn.pushSignal(
      id,
      QString::fromStdString(
          ordered_json{{"type", "remote_signal.ready"}, {"session_id", std::to_string(id)}, {"generation", 0}}.dump()));
  ASSERT_TRUE(spinUntil([&] { return viewerLogged("rtc_media_ready elapsed_ms="); }, kLong))
      << "viewer:\n"
      << ::testing::PrintToString(viewerLogs) << "\n"
      << trail();
  EXPECT_EQ(statuses(), (std::vector<std::string>{"awaitingApproval", "approved", "starting", "active"}));

  // The user stops it: "stopping", "closed"; the host hears the bye and ends with 0.
  const std::size_t before = lines().size();
  driver->write("stop");
  ASSERT_EQ(line("stop done ", before), "stop done stopped") << trail();
  ASSERT_TRUE(spinUntil([&] { return posts(id).size() == 4; }, kLong));
  EXPECT_EQ(posts(id), (QStringList{"approved", "starting", "stopping", "closed"}));
  EXPECT_TRUE(spinUntil([&] { return viewer->remoteBye(); }, kLong));
  // The host's launcher ends after it, with its code written down.
  ASSERT_TRUE(orvane::remote::testing::waitForProcessEnd(hosts[0].parent, std::chrono::milliseconds(kLong)));
  EXPECT_EQ(testing_support::readFile(exitFile()), "0\n") << trail();
  EXPECT_EQ(std::count_if(lines().begin(), lines().end(),
                          [](const std::string& l) { return l.rfind("log rtc_native_exit code=", 0) == 0; }),
            0);
  // The session's token went to the service and the host, but into no log.
  EXPECT_EQ(install.log().find("token-a"), std::string::npos);
  for (const auto& l : lines()) EXPECT_EQ(l.find("token-a"), std::string::npos) << l;
  driver->write("history");
  EXPECT_EQ(line("history "), "history closed -") << trail();
  EXPECT_EQ(statuses().back(), "stopped");
}

}  // namespace
}  // namespace velmora
