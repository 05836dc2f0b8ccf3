// A phone's remote-desktop session through the whole runtime, signed in against the stand-in on
// 127.0.0.1: from `approve` to the viewer's "rtc_media_connected" (its connection's media-ready
// line), twenty sessions in a row on one runtime, each stopped before the next; with no service
// socket, so the host runs as the app's child. Also the runtime's event-loop lag: the lateness of
// a 5 ms timer while the sessions run.
// And the service road beside the child road, alternating in one run: the runtime in its driver
// program as the console user from the remote service's folder (the service's test build on a
// private system bus with the fake logind starts the real host in the console session), and the
// same driver with no service socket (five status polls with four waits of 250 ms, then the host
// as its child). Needs root, as the service's tests do.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <sstream>
#include <vector>

#include <QElapsedTimer>
#include <QTimer>

#include "application/assistant_runtime.h"
#include "application/remote_desktop/remote_host_session_controller.h"
#include "application/session/assistant_session_controller.h"
#include "common/child_process.h"
#include "common/temp_dir.h"
#include "core/app_log.h"
#include "data/storage/preferences_store.h"
#include "memory_credentials.h"
#include "native_rtc_service_bridge.h"
#include "qt_test_support.h"
#include "remote_host_service_road.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/no_share_picker.h"
#include "transport/remote_desktop/native_rtc_connection.h"
#include "transport/remote_desktop/native_rtc_transport.h"
#include "win_remote_permissions.h"

namespace {

using namespace velmora;
using nlohmann::ordered_json;
using testing_support::awaitTask;
using testing_support::spinUntil;

constexpr int kRuns = 20;
constexpr int kLong = 60000;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

// A loopback viewer on session `id`, told the host is ready; `connected` says whether its media came
// up in time. `logs` collects its log lines and must outlive it.
auto connectViewer(stand_in::ServiceStandIn& standIn, const ServiceConfig& config, std::int64_t id,
                   std::vector<std::string>& logs, bool& connected) {
  auto transport = native_rtc::ProcessNativeRtcTransport::start(
      QStringLiteral(M1_ENGINE_TEST_HOST_WRAPPER),
      {{QStringLiteral("M1_TEST_HOST_ARGS"), QStringLiteral("--role=viewer --loopback --report-stdout")}});
  native_rtc::NativeRtcConnection::Options options;
  options.tls = config.sslConfiguration();
  options.log = [&logs](const std::string& line) { logs.push_back(line); };
  auto viewer = awaitTask(
      native_rtc::NativeRtcConnection::start(
          std::move(transport),
          native_rtc::nativeRtcLease(standIn.apiBase(), id, [] { return QStringLiteral("token-a"); }), options),
      kLong);
  standIn.pushSignal(
      id,
      QString::fromStdString(
          ordered_json{{"type", "remote_signal.ready"}, {"session_id", std::to_string(id)}, {"generation", 0}}.dump()));
  connected = spinUntil(
      [&] {
        return std::any_of(logs.begin(), logs.end(),
                           [](const std::string& l) { return l.rfind("rtc_media_ready elapsed_ms=", 0) == 0; });
      },
      kLong);
  return viewer;
}

void BM_ApproveToViewerMediaConnected(benchmark::State& state) {
  testing_support::XvfbServer xvfb("1280x800x24");
  qputenv("DISPLAY", QByteArray::fromStdString(xvfb.display()));
  qputenv("M1_TEST_LOOPBACK_ICE", "1");
  AppLog::setSink([](const LogRecord&) {});
  stand_in::ServiceStandIn standIn;
  QString error;
  if (!standIn.start(0, &error)) {
    state.SkipWithError(error.toStdString().c_str());
    return;
  }
  standIn.addAccount({"13800000000", "pw", "token-a", ordered_json{{"id", 7}}});
  const ServiceConfig config(standIn.apiBase(), standIn.caCertificates());
  testing_support::TempDir dir;
  auto prefs = PreferencesStore::open(QString::fromStdString((dir / "p.json").string()));
  channels::InProcessMessenger messenger;
  testing_support::MemoryCredentials credentials{messenger.hostSide()};
  host::RegisterWindowsRemotePermissions(messenger.hostSide());
  host::NativeRtcServiceOptions bridgeOptions;
  bridgeOptions.socketPath = (dir / "no-service.sock").string();
  bridgeOptions.consoleSession = [] { return std::optional<uint32_t>(1); };
  host::NativeRtcServiceBridge bridge(messenger.hostSide(), bridgeOptions);
  test_support::NoSharePicker picker;
  auto runtime = AssistantRuntime::create(*prefs, messenger.appSide(), config, picker);
  awaitTask(runtime->initialize(), kLong);
  awaitTask(runtime->session().login("pw", "13800000000"), kLong);
  if (!runtime->session().loggedIn() || !spinUntil([&] { return standIn.socketCount() > 0; }, kLong)) {
    state.SkipWithError("sign-in failed");
    return;
  }
  RemoteHostSessionController& controller = runtime->remoteHostSession();

  std::vector<double> lags;
  QElapsedTimer tick;
  QTimer lagTimer;
  lagTimer.setTimerType(Qt::PreciseTimer);
  lagTimer.setInterval(5);
  QObject::connect(&lagTimer, &QTimer::timeout, [&] {
    lags.push_back(std::max(0.0, static_cast<double>(tick.nsecsElapsed()) / 1e6 - 5.0));
    tick.restart();
  });

  std::vector<double> times;
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      stand_in::StandInRemoteSession asked;
      asked.controllerDeviceId = "phone-1";
      const std::int64_t id = standIn.requestRemoteSession("token-a", runtime->session().state().deviceId, asked);
      if (!spinUntil([&] { return controller.session() && controller.session()->id == id; }, kLong)) {
        state.SkipWithError("the request never arrived");
        return;
      }
      tick.start();
      lagTimer.start();
      const auto began = std::chrono::steady_clock::now();
      awaitTask(controller.approve(), kLong);
      if (controller.session()->status != RemoteHostSessionStatus::active) {
        state.SkipWithError("the host did not start");
        return;
      }
      std::vector<std::string> viewerLogs;
      bool connected = false;
      auto viewer = connectViewer(standIn, config, id, viewerLogs, connected);
      const auto ended = std::chrono::steady_clock::now();
      lagTimer.stop();
      if (!connected) {
        state.SkipWithError("the viewer never connected");
        return;
      }
      times.push_back(std::chrono::duration<double, std::milli>(ended - began).count());
      awaitTask(controller.stop(), kLong);
      awaitTask(viewer->close(), kLong);
    }
  }
  state.counters["child_p50_ms"] = percentile(times, 0.5);
  state.counters["child_max_ms"] = percentile(times, 1.0);
  state.counters["ui_lag_p99_ms"] = percentile(lags, 0.99);
  state.counters["ui_lag_max_ms"] = percentile(lags, 1.0);
  state.counters["runs"] = static_cast<double>(times.size());
  awaitTask(runtime->dispose(), kLong);
  AppLog::setSink(nullptr);
}
BENCHMARK(BM_ApproveToViewerMediaConnected)->Iterations(1)->Unit(benchmark::kMillisecond);

// One road's runtime: its driver and the device it signed in as.
struct Road {
  const char* name;
  std::unique_ptr<test_support::RuntimeDriver> driver;
  QString deviceId;
  std::vector<double> times;
  std::vector<double> road;    // approve to the road's log line: the service's start, or the fall-back
  std::vector<double> active;  // approve to the session's "active"
};

// The four waits of 250 ms between the five status polls of a start with no service.
constexpr double kStatusPollWaitsMs = 4 * 250.0;

// One session on `road`: approve to the viewer's media; false with `why` set when it failed.
bool runSession(Road& road, stand_in::ServiceStandIn& standIn, const ServiceConfig& config, std::vector<double>& lags,
                std::string& why) {
  auto& driver = *road.driver;
  stand_in::StandInRemoteSession asked;
  asked.controllerDeviceId = "phone-1";
  const std::int64_t id = standIn.requestRemoteSession("token-a", road.deviceId, asked);
  std::size_t mark = driver.lines().size();
  if (driver.line("requested " + std::to_string(id), mark) != "requested " + std::to_string(id)) {
    why = "the request never arrived";
    return false;
  }
  mark = driver.lines().size();
  driver.write("lag on");
  const auto began = std::chrono::steady_clock::now();
  driver.write("approve");
  if (driver.line("approve done ", mark, kLong) != "approve done active -") {
    why = "the host did not start";
    return false;
  }
  std::vector<std::string> viewerLogs;
  bool connected = false;
  auto viewer = connectViewer(standIn, config, id, viewerLogs, connected);
  const auto ended = std::chrono::steady_clock::now();
  const std::size_t lagMark = driver.lines().size();
  driver.write("lag off");
  const auto lagLine = driver.line("lag", lagMark);
  if (!connected || !lagLine) {
    why = connected ? "no lag report" : "the viewer never connected";
    return false;
  }
  road.times.push_back(std::chrono::duration<double, std::milli>(ended - began).count());
  const auto since = [&](std::size_t i) {
    return std::chrono::duration<double, std::milli>(driver.arrivals()[i] - began).count();
  };
  for (std::size_t i = mark; i < driver.lines().size(); ++i) {
    const std::string& l = driver.lines()[i];
    if (l == "log service_unavailable fallback=user_host" || l == "log service_host_started")
      road.road.push_back(since(i));
    if (l.rfind("approve done ", 0) == 0) road.active.push_back(since(i));
  }
  std::istringstream values(lagLine->substr(3));
  for (double lag; values >> lag;) lags.push_back(lag);
  mark = driver.lines().size();
  driver.write("stop");
  const bool stopped = driver.line("stop done ", mark) == "stop done stopped";
  awaitTask(viewer->close(), kLong);
  if (!stopped) why = "the stop failed";
  return stopped;
}

void BM_ServiceAndChildRoadsAlternating(benchmark::State& state) {
  const std::string reason = orvane::remote::testing::rootSkipReason();
  if (!reason.empty()) {
    state.SkipWithError(reason.c_str());
    return;
  }
  testing_support::XvfbServer xvfb("1280x800x24");
  qputenv("M1_TEST_LOOPBACK_ICE", "1");
  AppLog::setSink([](const LogRecord&) {});
  stand_in::ServiceStandIn standIn;
  QString error;
  if (!standIn.start(0, &error)) {
    state.SkipWithError(error.toStdString().c_str());
    return;
  }
  standIn.addAccount({"13800000000", "pw", "token-a", ordered_json{{"id", 7}}});
  const ServiceConfig config(standIn.apiBase(), standIn.caCertificates());
  orvane::remote::testing::SystemBus bus;
  orvane::remote::testing::ServiceInstall install("");
  const auto home = install.root() / "home";
  test_support::makeConsoleFolder(home);
  test_support::makeConsoleFolder(install.root() / "service");
  test_support::makeConsoleFolder(install.root() / "child");
  const auto ca = test_support::prepareServiceRoad(install, standIn, install.reachableProgram(NATIVE_RTC_HOST).string(),
                                                   home, home / "host-exit");
  orvane::remote::testing::FakeLogind logind(
      bus, {"1," + std::to_string(orvane::remote::testing::kConsoleUid) + ",active," + xvfb.display()}, "1");
  auto service = install.startService(bus);

  // The child road's driver first: the service's driver is copied last, so that the service sees
  // the file in its folder as the one that runs.
  std::vector<Road> roads;
  roads.push_back({"child", nullptr, {}, {}, {}, {}});
  roads.push_back({"service", nullptr, {}, {}, {}, {}});
  for (Road& road : roads) {
    const bool child = std::string(road.name) == "child";
    road.driver = std::make_unique<test_support::RuntimeDriver>(
        install, bus, standIn,
        test_support::RuntimeDriver::Options{RUNTIME_DRIVER, ca, install.root() / road.name,
                                             child ? install.root() / "no-service.sock" : install.socketPath(),
                                             xvfb.display()});
    const auto signedIn = road.driver->line("signed_in device=");
    if (!signedIn) {
      state.SkipWithError((std::string(road.name) + " road: sign-in failed " + road.driver->errors()).c_str());
      return;
    }
    road.deviceId = QString::fromStdString(signedIn->substr(17));
  }
  if (!spinUntil([&] { return standIn.socketCount() >= 2; }, kLong)) {
    state.SkipWithError("the runtimes never connected to the realtime socket");
    return;
  }

  std::vector<double> lags;
  for (auto _ : state) {
    for (int run = 0; run < 2 * kRuns; ++run) {
      Road& road = roads[static_cast<std::size_t>(run % 2 == 0 ? 1 : 0)];
      std::string why;
      if (!runSession(road, standIn, config, lags, why)) {
        state.SkipWithError((std::string(road.name) + " road: " + why).c_str());
        return;
      }
    }
  }
  for (const Road& road : roads) {
    const std::string name = road.name;
    state.counters[name + "_p50_ms"] = percentile(road.times, 0.5);
    state.counters[name + "_max_ms"] = percentile(road.times, 1.0);
    state.counters[name + "_road_p50_ms"] = percentile(road.road, 0.5);
    state.counters[name + "_active_p50_ms"] = percentile(road.active, 0.5);
  }
  const double throughService = percentile(roads[1].times, 0.5);
  const double child = percentile(roads[0].times, 0.5);
  state.counters["service_to_child_p50"] = child > 0 ? throughService / child : 0;
  // Without the waits the child road pays only because no service answers.
  state.counters["service_to_child_without_waits_p50"] =
      child > kStatusPollWaitsMs ? throughService / (child - kStatusPollWaitsMs) : 0;
  state.counters["ui_lag_p99_ms"] = percentile(lags, 0.99);
  state.counters["ui_lag_max_ms"] = percentile(lags, 1.0);
  state.counters["runs_per_road"] = static_cast<double>(roads[1].times.size());
  roads.clear();
  AppLog::setSink(nullptr);
}
BENCHMARK(BM_ServiceAndChildRoadsAlternating)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
