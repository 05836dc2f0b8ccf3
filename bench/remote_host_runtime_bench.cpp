// A phone's remote-desktop session through the whole runtime, signed in against the stand-in on
// 127.0.0.1: from `approve` to the viewer's "rtc_media_connected" (its connection's media-ready
// line), twenty sessions in a row on one runtime, each stopped before the next; with no service
// socket, so the host runs as the app's child. Also the runtime's event-loop lag: the lateness of
// a 5 ms timer while the sessions run.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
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
      auto transport = native_rtc::ProcessNativeRtcTransport::start(
          QStringLiteral(M1_ENGINE_TEST_HOST_WRAPPER),
          {{QStringLiteral("M1_TEST_HOST_ARGS"), QStringLiteral("--role=viewer --loopback --report-stdout")}});
      native_rtc::NativeRtcConnection::Options options;
      options.tls = config.sslConfiguration();
      options.log = [&](const std::string& line) { viewerLogs.push_back(line); };
      auto viewer = awaitTask(
          native_rtc::NativeRtcConnection::start(
              std::move(transport),
              native_rtc::nativeRtcLease(standIn.apiBase(), id, [] { return QStringLiteral("token-a"); }), options),
          kLong);
      standIn.pushSignal(id, QString::fromStdString(ordered_json{
                                 {"type", "remote_signal.ready"},
                                 {"session_id", std::to_string(id)},
                                 {"generation", 0}}.dump()));
      const bool connected = spinUntil(
          [&] {
            return std::any_of(viewerLogs.begin(), viewerLogs.end(),
                               [](const std::string& l) { return l.rfind("rtc_media_ready elapsed_ms=", 0) == 0; });
          },
          kLong);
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

}  // namespace
