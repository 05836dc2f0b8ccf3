// A phone's remote-desktop request through the whole runtime as the app builds it: signed in
// against the service stand-in over HTTPS on 127.0.0.1, the window host's remote-permissions
// channel and its remote-service bridge (no service socket: the host runs as the app's child),
// the real host program beside this test under Xvfb, and the engine's test host as the viewing
// peer on the session's signalling.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <iterator>

#include "application/assistant_runtime.h"
#include "application/remote_desktop/native_rtc_desktop_host.h"
#include "application/remote_desktop/remote_host_session_controller.h"
#include "application/session/assistant_session_controller.h"
#include "common/child_process.h"
#include "common/temp_dir.h"
#include "core/app_log.h"
#include "core/async.h"
#include "data/storage/preferences_store.h"
#include "memory_credentials.h"
#include "native_rtc_service_bridge.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/no_share_picker.h"
#include "tests/support/scripted_native_rtc_service.h"
#include "transport/remote_desktop/native_rtc_connection.h"
#include "transport/remote_desktop/native_rtc_transport.h"
#include "win_remote_permissions.h"

namespace velmora {
namespace {

using nlohmann::ordered_json;
using stand_in::ServiceStandIn;
using test_support::ScriptedNativeRtcService;
using testing_support::awaitTask;
using testing_support::spinUntil;
using testing_support::TempDir;
using Status = RemoteHostSessionStatus;

constexpr int kLong = 60000;

// The viewing peer: the engine's test host as a viewer behind its own connection.
struct Viewer {
  std::vector<std::string> logs;
  std::unique_ptr<native_rtc::NativeRtcConnection> connection;
  bool logged(const std::string& prefix) const {
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
};

class RemoteHostRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(standIn.start(0, &error)) << error.toStdString();
    standIn.addAccount({"13800000000", "pw", "token-a", ordered_json{{"id", 7}, {"nickname", "A"}}});
    config = ServiceConfig(standIn.apiBase(), standIn.caCertificates());
    previousDisplay = qgetenv("DISPLAY");
    qputenv("DISPLAY", QByteArray::fromStdString(xvfb->display()));
    qputenv("M1_TEST_LOOPBACK_ICE", "1");
    host::RegisterWindowsRemotePermissions(messenger.hostSide());
    previousSink = AppLog::setSink([this](const LogRecord& r) { logs.push_back(r.message); });
  }
  void TearDown() override {
    if (viewer.connection) awaitTask(viewer.connection->close(), kLong);
    if (runtime) awaitTask(runtime->dispose(), kLong);
    runtime.reset();
    AppLog::setSink(previousSink);
    qputenv("DISPLAY", previousDisplay);
  }
  // Nothing serves the bridge's socket, unless a test scripts the window host's side instead.
  void withBridge() {
    host::NativeRtcServiceOptions options;
    options.socketPath = (dir / "no-service.sock").string();
    options.consoleSession = [] { return std::optional<uint32_t>(1); };
    bridge = std::make_unique<host::NativeRtcServiceBridge>(messenger.hostSide(), options);
  }
  void start() {
    runtime = AssistantRuntime::create(*prefs, messenger.appSide(), config, picker);
    awaitTask(runtime->initialize(), kLong);
    awaitTask(runtime->session().login("pw", "13800000000"), kLong);
    ASSERT_TRUE(runtime->session().loggedIn()) << runtime->session().state().statusMessage.toStdString();
    ASSERT_TRUE(spinUntil([&] { return standIn.socketCount() > 0; }, kLong));
  }
  // The phone asks for a session of `kind`; returns once the host panel would show it.
  std::int64_t request(const char* kind = "desktop") {
    stand_in::StandInRemoteSession asked;
    asked.controllerDeviceId = "phone-1";
    asked.controllerDeviceName = "Ada's phone";
    asked.sessionKind = QString::fromLatin1(kind);
    const std::int64_t id = standIn.requestRemoteSession("token-a", runtime->session().state().deviceId, asked);
    EXPECT_TRUE(spinUntil([&] { return controller().session() && controller().session()->id == id; }, kLong));
    return id;
  }
  RemoteHostSessionController& controller() { return runtime->remoteHostSession(); }
  QStringList posts(std::int64_t id) const { return standIn.remoteSession(id)->statusPosts; }
  bool logged(const std::string& line) const { return std::find(logs.begin(), logs.end(), line) != logs.end(); }
  int loggedCount(const std::string& prefix) const {
    return static_cast<int>(
        std::count_if(logs.begin(), logs.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  std::size_t heartbeats() const { return standIn.requestsTo("/warehouse/computers/heartbeat").size(); }
  std::optional<pid_t> hostPid() {
    const auto pid = runtime->nativeRtcHost().processId();
    return pid ? std::optional<pid_t>(static_cast<pid_t>(*pid)) : std::nullopt;
  }
  // Approves and waits until the session became active; the viewer then joins and the service
  // says both sides are there.
  void approveAndView(std::int64_t id) {
    awaitTask(controller().approve(), kLong);
    ASSERT_EQ(controller().session()->status, Status::active)
        << controller().session()->failureCode.value_or("").toStdString() << "\n"
        << testing::PrintToString(logs);
    openViewer(id);
    ASSERT_TRUE(viewer.connection);
    standIn.pushSignal(id, QString::fromStdString(ordered_json{
                               {"type", "remote_signal.ready"},
                               {"session_id", std::to_string(id)},
                               {"generation", 0}}.dump()));
    // The connection records the program's "rtc_media_connected" as its media-ready line.
    ASSERT_TRUE(spinUntil([&] { return viewer.logged("rtc_media_ready elapsed_ms="); }, kLong))
        << "viewer:\n"
        << testing::PrintToString(viewer.logs) << "\nhost:\n"
        << testing::PrintToString(logs);
  }
  void openViewer(std::int64_t id) {
#ifdef M1_ENGINE_TEST_HOST_WRAPPER
    auto transport =
        native_rtc::ProcessNativeRtcTransport::start(QStringLiteral(M1_ENGINE_TEST_HOST_WRAPPER),
                                                     {{ QStringLiteral("M1_TEST_HOST_ARGS"),
                                                        QStringLiteral("--role=viewer --loopback --report-stdout") }});
    native_rtc::NativeRtcConnection::Options options;
    options.tls = config.sslConfiguration();
    options.log = [this](const std::string& line) { viewer.logs.push_back(line); };
    viewer.connection = awaitTask(
        native_rtc::NativeRtcConnection::start(
            std::move(transport),
            native_rtc::nativeRtcLease(standIn.apiBase(), id, [] { return QStringLiteral("token-a"); }), options),
        kLong);
#else
    (void)id;
#endif
  }

  std::unique_ptr<testing_support::XvfbServer> xvfb = std::make_unique<testing_support::XvfbServer>("640x480x24");
  ServiceStandIn standIn;
  ServiceConfig config;
  TempDir dir;
  std::unique_ptr<PreferencesStore> prefs = PreferencesStore::open(QString::fromStdString((dir / "p.json").string()));
  channels::InProcessMessenger messenger;
  testing_support::MemoryCredentials credentials{messenger.hostSide()};
  std::unique_ptr<host::NativeRtcServiceBridge> bridge;
  test_support::NoSharePicker picker;
  std::unique_ptr<AssistantRuntime> runtime;
  Viewer viewer;
  std::vector<std::string> logs;
  AppLog::Sink previousSink;
  QByteArray previousDisplay;
};

TEST_F(RemoteHostRuntimeTest, AnApprovedRequestRunsTheHostAsAChildUntilTheUserStopsIt) {
  withBridge();
  start();
  const std::int64_t id = request();
  EXPECT_EQ(controller().session()->status, Status::awaitingApproval);
  approveAndView(id);
  EXPECT_EQ(posts(id), (QStringList{"approved", "starting"}));
  // The proof of the challenge went to the service before the host started.
  const auto session = standIn.remoteSession(id);
  EXPECT_FALSE(session->hostPublicKey.isEmpty());
  EXPECT_FALSE(session->hostSignature.isEmpty());
  // No service socket: five polls, then the host as the app's own child.
  EXPECT_TRUE(logged("service_unavailable fallback=user_host")) << testing::PrintToString(logs);
  EXPECT_FALSE(logged("service_host_started"));
  const auto pid = hostPid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(controller().session()->status, Status::active);
  EXPECT_TRUE(controller().session()->activeAt);

  // The user stops it: "stopping", "closed", one heartbeat; the peer hears the bye and the
  // host ends cleanly.
  const std::size_t beatsBefore = heartbeats();
  awaitTask(controller().stop(), kLong);
  EXPECT_EQ(controller().session()->status, Status::stopped);
  ASSERT_TRUE(spinUntil([&] { return posts(id).size() == 4 && heartbeats() == beatsBefore + 1; }, kLong));
  EXPECT_EQ(posts(id), (QStringList{"approved", "starting", "stopping", "closed"}));
  EXPECT_TRUE(spinUntil([&] { return ::kill(*pid, 0) != 0; }, kLong));
  EXPECT_EQ(loggedCount("rtc_native_exit code="), 0) << testing::PrintToString(logs);
  ASSERT_TRUE(spinUntil([&] { return viewer.connection->remoteBye(); }, kLong));
  const auto history = controller().history(QStringLiteral("PC"));
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].outcome, QStringLiteral("closed"));
  EXPECT_TRUE(history[0].succeeded());
  EXPECT_EQ(heartbeats(), beatsBefore + 1);
}

// The host's end, or its start, fails the session with the diagnostics' code; a later request is
// admitted over the failed one on the same runtime.
TEST_F(RemoteHostRuntimeTest, TheHostsFailuresFailTheSessionWithTheirCode) {
  withBridge();
  start();
  struct Case {
    const char* name;
    bool withDisplay;  // false: the app has no DISPLAY when the host starts
    const char* code;
  };
  const std::vector<Case> cases = {
      {"killed while active", true, "host_transport_failed"},
      {"no display", false, "host_capture_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = request();
    if (!c.withDisplay) qunsetenv("DISPLAY");
    awaitTask(controller().approve(), kLong);
    qputenv("DISPLAY", QByteArray::fromStdString(xvfb->display()));
    if (c.withDisplay) {
      ASSERT_EQ(controller().session()->status, Status::active);
      const auto pid = hostPid();
      ASSERT_TRUE(pid);
      ::kill(*pid, SIGKILL);
    }
    // Without a display the host may report itself ready before its capture gives up.
    ASSERT_TRUE(spinUntil([&] { return controller().session()->status == Status::failed; }, kLong));
    EXPECT_EQ(controller().session()->status, Status::failed);
    EXPECT_EQ(controller().session()->failureCode, QString::fromLatin1(c.code));
    EXPECT_FALSE(runtime->nativeRtcHost().connected());
    ASSERT_TRUE(spinUntil([&] { return posts(id).size() == 3; }, kLong));
    EXPECT_EQ(posts(id), (QStringList{"approved", "starting", "failed"}));
    EXPECT_EQ(standIn.remoteSession(id)->failureCode, QString::fromLatin1(c.code));
    const auto history = controller().history(QStringLiteral("PC"));
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history[0].outcome, QStringLiteral("failed"));
    EXPECT_EQ(history[0].failureCode, QString::fromLatin1(c.code));
  }
}

// The last heartbeat found another host key at the service: nothing is proved or started.
TEST_F(RemoteHostRuntimeTest, AHostKeyTheServiceDoesNotHoldNeedsARebindBeforeAnythingRuns) {
  withBridge();
  standIn.script(
      "POST", "/warehouse/computers/heartbeat",
      stand_in::ScriptedReply::json(
          200, {{"data", {{"computer", {{"id", 1}, {"remote_public_key", "someone-else"}, {"online", true}}}}}}));
  start();
  ASSERT_TRUE(spinUntil([&] { return heartbeats() > 0; }, kLong));
  const std::int64_t id = request();
  awaitTask(controller().approve(), kLong);
  EXPECT_EQ(controller().session()->status, Status::failed);
  EXPECT_EQ(controller().session()->failureCode, QStringLiteral("remote_identity_rebind_required"));
  ASSERT_TRUE(spinUntil([&] { return posts(id).size() == 3; }, kLong));
  EXPECT_EQ(posts(id), (QStringList{"approved", "starting", "failed"}));
  EXPECT_TRUE(standIn.remoteSession(id)->hostSignature.isEmpty());
  EXPECT_FALSE(runtime->nativeRtcHost().connected());
  EXPECT_FALSE(hostPid());
  EXPECT_FALSE(logged("service_unavailable fallback=user_host"));
  EXPECT_EQ(standIn.signalSocketCount(id), 0);
}

// The window host's side scripted: a service busy on four polls still runs the host; one busy
// on every poll fails the start without the child host.
TEST_F(RemoteHostRuntimeTest, ABusyServiceIsWaitedForButNeverFallenBackFrom) {
  ScriptedNativeRtcService service(messenger.hostSide());
  start();
  using S = ScriptedNativeRtcService::Status;
  service.statuses = {S::busy, S::busy, S::busy, S::busy, S::ready};
  std::int64_t id = request();
  awaitTask(controller().approve(), kLong);
  ASSERT_EQ(controller().session()->status, Status::active) << testing::PrintToString(logs);
  EXPECT_EQ(service.count("status"), 5);
  EXPECT_EQ(service.count("start"), 1);
  const channels::EncodableValue* started = service.lastArguments("start");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->find("session_id")->as<int64_t>(), id);
  EXPECT_EQ(started->find("auth_token")->as<std::string>(), runtime->session().state().token.toStdString());
  EXPECT_TRUE(logged("service_host_started"));
  EXPECT_FALSE(logged("service_unavailable fallback=user_host"));
  EXPECT_FALSE(hostPid());
  awaitTask(controller().stop(), kLong);
  EXPECT_EQ(service.count("stop"), 1);
  EXPECT_TRUE(std::any_of(service.writes.begin(), service.writes.end(),
                          [](const std::string& l) { return l.rfind("bye ", 0) == 0; }));

  logs.clear();
  service.statuses.assign(5, S::busy);
  id = request();
  awaitTask(controller().approve(), kLong);
  EXPECT_EQ(controller().session()->status, Status::failed);
  EXPECT_EQ(controller().session()->failureCode, QStringLiteral("host_start_failed"));
  EXPECT_EQ(service.count("status"), 10);
  EXPECT_EQ(service.count("start"), 1);
  EXPECT_FALSE(logged("service_unavailable fallback=user_host"));
  EXPECT_FALSE(hostPid());
  ASSERT_TRUE(spinUntil([&] { return posts(id).size() == 3; }, kLong));
  EXPECT_EQ(posts(id), (QStringList{"approved", "starting", "failed"}));
}

// A peripheral session runs the real peripheral source as the app's child, data-only, never
// through the service.
TEST_F(RemoteHostRuntimeTest, APeripheralSessionRunsTheSourceDataOnly) {
  withBridge();
  start();
  const std::int64_t id = request("peripheral");
  awaitTask(controller().approve(), kLong);
  ASSERT_EQ(controller().session()->status, Status::active)
      << controller().session()->failureCode.value_or("").toStdString() << "\n"
      << testing::PrintToString(logs);
  EXPECT_EQ(controller().session()->sessionKind, QStringLiteral("peripheral"));
  EXPECT_FALSE(controller().session()->peripheralKeyboard);
  const auto pid = hostPid();
  ASSERT_TRUE(pid);
  const std::string environ = testing_support::readFile("/proc/" + std::to_string(*pid) + "/environ");
  std::vector<std::string> variables;
  for (std::size_t at = 0, end; (end = environ.find('\0', at)) != std::string::npos; at = end + 1)
    variables.push_back(environ.substr(at, end - at));
  EXPECT_NE(std::find(variables.begin(), variables.end(), "M1_DATA_ONLY=1"), variables.end());
  EXPECT_FALSE(logged("service_host_started"));
  EXPECT_FALSE(logged("service_unavailable fallback=user_host"));
  awaitTask(controller().stop(), kLong);
  EXPECT_TRUE(spinUntil([&] { return ::kill(*pid, 0) != 0; }, kLong));
  ASSERT_TRUE(spinUntil([&] { return posts(id).size() == 4; }, kLong));
  EXPECT_EQ(posts(id), (QStringList{"approved", "starting", "stopping", "closed"}));
}

// The X server the host captures goes away while a viewer watches: the host's capture gives up
// recovering after its 12 s, and the host ends with 2 and the session fails with the capture
// code. The display number stays taken meanwhile, so no other server answers under it.
TEST_F(RemoteHostRuntimeTest, TheHostsXServerGoingAwayFailsTheSessionWithTheCaptureCode) {
  withBridge();
  start();
  const std::int64_t id = request();
  approveAndView(id);
  // Watching: the viewer has the host's first picture (else the encoder's first-frame check
  // would fail the session before the capture's recovery ends).
  ASSERT_TRUE(spinUntil(
      [&] {
        return std::any_of(logs.begin(), logs.end(),
                           [](const std::string& l) { return l.rfind("rtc_host_first_frame ", 0) == 0; });
      },
      kLong))
      << testing::PrintToString(logs);
  const auto pid = hostPid();
  ASSERT_TRUE(pid);
  testing_support::DeadDisplay dead(*xvfb);
  ASSERT_TRUE(spinUntil([&] { return controller().session()->status == Status::failed; }, 120000))
      << testing::PrintToString(logs);
  EXPECT_EQ(controller().session()->failureCode, QStringLiteral("host_capture_failed"));
  EXPECT_TRUE(logged("rtc_desktop_health_failed reason=capture_recovery_timeout")) << testing::PrintToString(logs);
  // The host ended by itself. Its exit code is logged only when it ends before the viewer's
  // goodbye closes the connection; when it is, it is the engine's own stop (2).
  EXPECT_TRUE(spinUntil([&] { return ::kill(*pid, 0) != 0; }, kLong));
  std::vector<std::string> exits;
  std::copy_if(logs.begin(), logs.end(), std::back_inserter(exits),
               [](const std::string& l) { return l.rfind("rtc_native_exit code=", 0) == 0; });
  EXPECT_TRUE(exits.empty() || exits == std::vector<std::string>{"rtc_native_exit code=2"})
      << testing::PrintToString(exits);
  ASSERT_TRUE(spinUntil([&] { return posts(id).size() == 3; }, kLong));
  EXPECT_EQ(posts(id), (QStringList{"approved", "starting", "failed"}));
}

}  // namespace
}  // namespace velmora
