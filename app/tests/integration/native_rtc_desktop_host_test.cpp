// The desktop host against the stand-in's signalling over WSS on 127.0.0.1, a scripted window
// host on the service channel, and real programs: shell line programs for the host and the
// peripheral source, and the real host program without a display. Status waits and every
// connection timer run on a hand-moved clock.
#include "application/remote_desktop/native_rtc_desktop_host.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "application/remote_desktop/remote_host_gateway.h"
#include "common/temp_dir.h"
#include "core/app_log.h"
#include "core/clock.h"
#include "data/remote_desktop/platform_remote_host_adapter.h"
#include "data/service/service_config.h"
#include "qt_test_support.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/pending_delays.h"
#include "tests/support/scripted_native_rtc_service.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using native_rtc::NativeRtcServiceBusy;
using nlohmann::ordered_json;
using test_support::hasPendingDelay;
using test_support::ScriptedNativeRtcService;
using testing_support::spinUntil;
using testing_support::TempDir;
using Status = ScriptedNativeRtcService::Status;
using namespace std::chrono_literals;

constexpr const char* kIce = "/warehouse/computers/remote-sessions/7/native-rtc/ice";
constexpr const char* kReady = R"({"type":"remote_signal.ready","session_id":"7","generation":0})";

// The host: notes its pid and every line; on "ready" it acts as the file "mode" then says.
constexpr const char* kHostProgram = R"sh(#!/bin/sh
dir=$(dirname "$0")
echo "$$" > "$dir/host.pid"
while IFS= read -r line; do
  printf '%s\n' "$line" >> "$dir/host.lines"
  case "$line" in
    bye*) exit 0;;
    ready*)
      case "$(cat "$dir/mode" 2>/dev/null)" in
        clean) exit 0;;
        health) printf 'rtc_desktop_health_failed reason=channel_closed\nrtc_desktop_health_failed reason=host_capture_init_failed\n'; exit 1;;
      esac;;
  esac
done
exit 0
)sh";

// The peripheral source: writes what it was started with; on "ready" three state lines, the
// middle one of four fields.
constexpr const char* kPeripheralProgram = R"(#!/bin/sh
dir=$(dirname "$0")
printf 'data_only=%s\npeer=%s\n' "$M1_DATA_ONLY" "$M1_PERIPHERAL_PEER_NAME" > "$dir/peripheral.env"
while IFS= read -r line; do
  case "$line" in
    bye*) exit 0;;
    ready*) printf 'peripheral\tstate\t1\t0\t1\nperipheral\tstate\t1\t1\nperipheral\tstate\t0\t1\t0\n';;
  esac
done
exit 0
)";

struct Exit {
  QString requestId;
  std::optional<QString> failureCode;
  friend bool operator==(const Exit&, const Exit&) = default;
};

class NativeRtcDesktopHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(standIn.start(0, &error)) << error.toStdString();
    standIn.addAccount({"13800000000", "pw", "tok-7", ordered_json{{"id", 1}}});
    stand_in::StandInRemoteSession session;
    session.id = 7;
    standIn.addRemoteSession(session);
    config = ServiceConfig(standIn.apiBase(), standIn.caCertificates());
    write(dir / "host.sh", kHostProgram);
    write(dir / "peripheral.sh", kPeripheralProgram);
    previousSink = AppLog::setSink([this](const LogRecord& r) { logs.push_back(r.message); });
  }
  void TearDown() override {
    host.reset();
    AppLog::setSink(previousSink);
  }
  static void write(const fs::path& file, const std::string& text) {
    std::ofstream(file) << text;
    fs::permissions(file, fs::perms::owner_all);
  }
  void makeHost(QString helper = {}) {
    NativeRtcDesktopHost::Options o;
    o.helper = helper.isEmpty() ? path("host.sh") : helper;
    o.peripheralHelper = path("peripheral.sh");
    o.apiBase = standIn.apiBase();
    o.connection.tls = config.sslConfiguration();
    o.connection.clock = &clock;
    o.accessToken = [] { return QStringLiteral("tok-7"); };
    o.exited = [this](const QString& requestId, const std::optional<QString>& code) {
      exits.push_back({requestId, code});
    };
    o.peripheralState = [this](const RemoteHostSession& s, PeripheralLendingState state) {
      peripheralStates.emplace_back(s.requestId, state);
    };
    host = std::make_unique<NativeRtcDesktopHost>(messenger.appSide(), std::move(o));
  }
  QString path(const char* name) const { return QString::fromStdString((dir / name).string()); }
  static RemoteHostSession session(const char* kind = "desktop") {
    RemoteHostSession s;
    s.requestId = QStringLiteral("req-1");
    s.id = 7;
    s.sessionKind = QString::fromLatin1(kind);
    s.controllerLabel = QStringLiteral("  Phone\u202E of\tAda \n");
    return s;
  }
  // Starts an open without waiting for it; `opened` or `failure` is set at its end.
  void beginOpen(RemoteHostSession s) {
    settled = false;
    failure = nullptr;
    auto run = [](NativeRtcDesktopHostTest* self, RemoteHostSession s) -> QCoro::Task<void> {
      try {
        co_await self->host->open(std::move(s));
      } catch (...) {
        self->failure = std::current_exception();
      }
      self->settled = true;
    };
    detach(run(this, std::move(s)));
  }
  // Opens and waits, moving the clock past every 250 ms status wait.
  void open(RemoteHostSession s = session()) {
    beginOpen(std::move(s));
    while (!settled) {
      ASSERT_TRUE(spinUntil([&] { return settled || hasPendingDelay(clock, 250ms); }));
      if (hasPendingDelay(clock, 250ms)) {
        clock.advance(250ms);
        ++waits;
      }
    }
  }
  std::optional<QString> failureCode() const {
    if (!failure) return std::nullopt;
    try {
      std::rethrow_exception(failure);
    } catch (const RemoteHostStartFailure& f) {
      return f.code();
    } catch (...) {
      return QStringLiteral("<other>");
    }
  }
  bool logged(const std::string& line) const { return std::find(logs.begin(), logs.end(), line) != logs.end(); }
  std::vector<std::string> programLines(const char* file = "host.lines") const {
    std::ifstream in(dir / file);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  bool programGot(const std::string& prefix) const {
    for (const auto& l : programLines())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  void closeHost() {
    bool closed = false;
    auto run = [&]() -> QCoro::Task<void> {
      co_await host->close();
      closed = true;
    };
    detach(run());
    ASSERT_TRUE(spinUntil([&] { return closed; }));
  }

  TempDir dir;
  stand_in::ServiceStandIn standIn;
  ServiceConfig config;
  ManualClock clock;
  channels::InProcessMessenger messenger;
  ScriptedNativeRtcService service{messenger.hostSide()};
  std::unique_ptr<NativeRtcDesktopHost> host;
  std::vector<Exit> exits;
  std::vector<std::pair<QString, PeripheralLendingState>> peripheralStates;
  std::vector<std::string> logs;
  AppLog::Sink previousSink;
  bool settled = false;
  std::exception_ptr failure;
  int waits = 0;
};

TEST_F(NativeRtcDesktopHostTest, TheServiceRoadComesFirstAndRelaysBothWays) {
  makeHost();
  // Busy four times: the session starts through the service after four waits.
  service.statuses = {Status::busy, Status::busy, Status::busy, Status::busy, Status::ready};
  open();
  ASSERT_FALSE(failure) << failureCode()->toStdString();
  EXPECT_EQ(waits, 4);
  EXPECT_TRUE(host->connected());
  EXPECT_TRUE(logged("service_host_started"));
  EXPECT_FALSE(fs::exists(dir / "host.pid")) << "a child host was started";
  // The connection's lines go to the service; the relayed output comes back as lines.
  ASSERT_TRUE(spinUntil([&] {
    return std::any_of(service.writes.begin(), service.writes.end(),
                       [](const std::string& l) { return l.rfind("ice 0 0 ", 0) == 0; });
  }));
  standIn.pushSignal(7, kReady);
  ASSERT_TRUE(spinUntil([&] {
    return std::find(service.writes.begin(), service.writes.end(), "ready 0 0 - -") != service.writes.end();
  }));
  service.output("rtc\toffer\t2\t0\t\t76");
  service.output("3d30\nrtc_desktop_health_failed reason=host_encoder_init_failed\n");
  ASSERT_TRUE(spinUntil([&] { return standIn.signalMessages(7).size() == 1; }));
  EXPECT_EQ(ordered_json::parse(standIn.signalMessages(7)[0].toStdString()).value("sdp", ""), "v=0");
  service.exit(int64_t{1});
  ASSERT_TRUE(spinUntil([&] { return !exits.empty(); }));
  EXPECT_EQ(exits, (std::vector<Exit>{{"req-1", "host_encoder_failed"}}));
  EXPECT_FALSE(host->connected());
}

TEST_F(NativeRtcDesktopHostTest, ABusyServiceFailsTheStartWithoutTheChildHost) {
  makeHost();
  service.statuses.assign(5, Status::busy);
  open();
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), NativeRtcServiceBusy);
  EXPECT_EQ(waits, 4);
  EXPECT_EQ(service.count("start"), 0);
  EXPECT_FALSE(logged("service_unavailable fallback=user_host"));
  EXPECT_FALSE(fs::exists(dir / "host.pid"));
  EXPECT_FALSE(host->connected());

  // A start refused as busy does not fall back either.
  service.statuses = {Status::ready};
  service.startError = "service_busy";
  open();
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), NativeRtcServiceBusy);
  EXPECT_FALSE(fs::exists(dir / "host.pid"));
}

TEST_F(NativeRtcDesktopHostTest, WithoutAServiceTheHostRunsAsAChild) {
  makeHost();
  // What the window host answers when nothing serves the service's socket.
  open();
  ASSERT_FALSE(failure) << failureCode()->toStdString();
  EXPECT_EQ(service.count("status"), 5);
  EXPECT_EQ(waits, 4);
  EXPECT_EQ(service.count("start"), 0);
  EXPECT_TRUE(logged("service_unavailable fallback=user_host"));
  ASSERT_TRUE(host->processId());
  EXPECT_TRUE(spinUntil([&] { return programGot("ice 0 0 "); }));
  // A clean end stops the session: no failure code.
  write(dir / "mode", "clean");
  standIn.pushSignal(7, kReady);
  ASSERT_TRUE(spinUntil([&] { return !exits.empty(); }));
  EXPECT_EQ(exits, (std::vector<Exit>{{"req-1", std::nullopt}}));
}

TEST_F(NativeRtcDesktopHostTest, TheChildHostsEndBecomesItsFailureCode) {
  struct Case {
    const char* name;
    const char* mode;  // empty: the test kills the host
    std::optional<QString> code;
  };
  const std::vector<Case> cases = {
      {"killed", "", "host_transport_failed"},
      {"health failures, the first one stays", "health", "host_input_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exits.clear();
    makeHost();
    write(dir / "mode", c.mode);
    // A refused start falls back at once.
    service.statuses = {Status::ready};
    service.startError = "service_start_failed";
    open();
    ASSERT_FALSE(failure) << failureCode()->toStdString();
    ASSERT_TRUE(host->processId());
    if (std::string(c.mode).empty()) {
      ::kill(static_cast<pid_t>(*host->processId()), SIGKILL);
    } else {
      standIn.pushSignal(7, kReady);
    }
    ASSERT_TRUE(spinUntil([&] { return !exits.empty(); }));
    EXPECT_EQ(exits, (std::vector<Exit>{{"req-1", c.code}}));
    EXPECT_FALSE(host->connected());
    host.reset();
  }
}

TEST_F(NativeRtcDesktopHostTest, TheRealHostWithoutADisplayFailsItsStartWithTheCaptureCode) {
  makeHost(QStringLiteral(ORVANE_NATIVE_RTC_HOST));
  const QByteArray display = qgetenv("DISPLAY");
  qunsetenv("DISPLAY");
  open();
  if (!display.isEmpty()) qputenv("DISPLAY", display);
  EXPECT_TRUE(logged("service_unavailable fallback=user_host"));
  // The host says why before its bridge is up, and the start fails; on a busy machine the
  // bridge may come up first, and the same code then ends the session as the host's end.
  if (failure) {
    EXPECT_EQ(failureCode(), QStringLiteral("host_capture_failed"));
    EXPECT_FALSE(host->connected());
    EXPECT_TRUE(exits.empty());
  } else {
    ASSERT_TRUE(spinUntil([&] { return !exits.empty(); }));
    EXPECT_EQ(exits, (std::vector<Exit>{{"req-1", QStringLiteral("host_capture_failed")}}));
  }
}

TEST_F(NativeRtcDesktopHostTest, APeripheralSessionRunsTheSourceAndReportsItsLendingState) {
  makeHost();
  open(session("peripheral"));
  ASSERT_FALSE(failure) << failureCode()->toStdString();
  EXPECT_TRUE(service.calls.empty()) << "the peripheral source never goes through the service";
  std::ifstream in(dir / "peripheral.env");
  std::string dataOnly, peer;
  std::getline(in, dataOnly);
  std::getline(in, peer);
  EXPECT_EQ(dataOnly, "data_only=1");
  const QString shown = viewerDisplayName(session().controllerLabel);
  EXPECT_NE(shown, session().controllerLabel);
  EXPECT_EQ(peer, "peer=" + shown.toStdString());
  standIn.pushSignal(7, kReady);
  ASSERT_TRUE(spinUntil([&] { return peripheralStates.size() == 2; }));
  EXPECT_EQ(peripheralStates[0], std::make_pair(QStringLiteral("req-1"), PeripheralLendingState{true, false, true}));
  EXPECT_EQ(peripheralStates[1], std::make_pair(QStringLiteral("req-1"), PeripheralLendingState{false, true, false}));
  // Its end is never a failure.
  closeHost();
  EXPECT_FALSE(host->connected());
  EXPECT_TRUE(exits.empty());

  // Missing programs and sessions without an id never start anything.
  RemoteHostSession noId = session("peripheral");
  noId.id.reset();
  open(noId);
  EXPECT_EQ(failureCode(), QStringLiteral("peripheral_source_unavailable"));
  makeHost(path("absent"));
  open(session());
  EXPECT_EQ(failureCode(), QStringLiteral("native_rtc_host_unavailable"));
  EXPECT_TRUE(service.calls.empty());
}

TEST_F(NativeRtcDesktopHostTest, ACloseDuringTheOpenClosesWhatTheOpenBrought) {
  makeHost();
  // The ICE list comes late: the open is still waiting when the host is closed.
  stand_in::ScriptedReply late = stand_in::ScriptedReply::json(200, ordered_json{{"servers", ordered_json::array()}});
  late.delay = 500ms;
  standIn.script("GET", kIce, late);
  service.statuses = {Status::ready};
  service.startError = "service_start_failed";
  beginOpen(session());
  ASSERT_TRUE(spinUntil([&] { return fs::exists(dir / "host.pid"); }));
  closeHost();
  ASSERT_TRUE(spinUntil([&] { return settled; }));
  EXPECT_FALSE(failure) << failureCode()->toStdString();
  EXPECT_FALSE(host->connected());
  EXPECT_TRUE(spinUntil([&] { return programGot("bye "); }));
  EXPECT_TRUE(exits.empty());
}

TEST_F(NativeRtcDesktopHostTest, AnOpenWhileOpenEndsTheOldProgramFirstAndItsEndIsNotReported) {
  makeHost();
  service.statuses = {Status::ready};
  service.startError = "service_start_failed";
  open();
  ASSERT_FALSE(failure);
  const pid_t first = static_cast<pid_t>(*host->processId());
  RemoteHostSession second = session();
  second.requestId = QStringLiteral("req-2");
  service.statuses = {Status::ready};
  open(second);
  ASSERT_FALSE(failure) << failureCode()->toStdString();
  EXPECT_TRUE(programGot("bye "));
  EXPECT_TRUE(spinUntil([&] { return ::kill(first, 0) != 0; }));
  ASSERT_TRUE(host->processId());
  EXPECT_NE(*host->processId(), first);
  // The new program's end is reported for its own request.
  ::kill(static_cast<pid_t>(*host->processId()), SIGKILL);
  ASSERT_TRUE(spinUntil([&] { return !exits.empty(); }));
  EXPECT_EQ(exits, (std::vector<Exit>{{"req-2", "host_transport_failed"}}));
}

TEST_F(NativeRtcDesktopHostTest, GoingAwayDuringTheOpenEndsWhatItStarted) {
  makeHost();
  stand_in::ScriptedReply late = stand_in::ScriptedReply::json(200, ordered_json{{"servers", ordered_json::array()}});
  late.delay = 500ms;
  standIn.script("GET", kIce, late);
  service.statuses = {Status::ready};
  service.startError = "service_start_failed";
  beginOpen(session());
  ASSERT_TRUE(spinUntil([&] { return fs::exists(dir / "host.pid"); }));
  std::string pidText;
  ASSERT_TRUE(spinUntil([&] {
    std::ifstream(dir / "host.pid") >> pidText;
    return !pidText.empty();
  }));
  host.reset();
  ASSERT_TRUE(spinUntil([&] { return settled; }));
  EXPECT_FALSE(failure);
  EXPECT_TRUE(spinUntil([&] { return ::kill(std::stoi(pidText), 0) != 0; }));
  EXPECT_TRUE(exits.empty());
}

TEST_F(NativeRtcDesktopHostTest, GoingAwayWhileTheProgramsRunEndsThem) {
  // A child host: its program is ended.
  makeHost();
  service.statuses = {Status::ready};
  service.startError = "service_start_failed";
  open();
  ASSERT_FALSE(failure);
  const pid_t pid = static_cast<pid_t>(*host->processId());
  host.reset();
  EXPECT_TRUE(spinUntil([&] { return ::kill(pid, 0) != 0; }));

  // A service host: the relay is stopped.
  makeHost();
  service.startError.reset();
  service.statuses = {Status::ready};
  open();
  ASSERT_FALSE(failure);
  const int stops = service.count("stop");
  host.reset();
  EXPECT_TRUE(spinUntil([&] { return service.count("stop") == stops + 1; }));
  EXPECT_TRUE(exits.empty());
}

TEST_F(NativeRtcDesktopHostTest, TheGatewayStopClosesTheRunningHost) {
  makeHost();
  PlatformRemoteHostAdapter adapter(messenger.appSide(), [] { return true; });
  OrvaneRemoteHostGateway gateway(adapter, *host, [] { return true; });
  service.statuses = {Status::ready};
  open();
  ASSERT_FALSE(failure);
  bool stopped = false;
  auto run = [&]() -> QCoro::Task<void> {
    co_await gateway.stop();
    stopped = true;
  };
  detach(run());
  ASSERT_TRUE(spinUntil([&] { return stopped; }));
  EXPECT_FALSE(host->connected());
  EXPECT_TRUE(std::any_of(service.writes.begin(), service.writes.end(),
                          [](const std::string& l) { return l.rfind("bye ", 0) == 0; }));
  EXPECT_EQ(service.count("stop"), 1);
  EXPECT_TRUE(exits.empty());
}

}  // namespace
}  // namespace velmora
