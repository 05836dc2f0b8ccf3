// Connecting to a Mac of the account, interleaved 20 times in one run. A: the viewing
// controller's whole start until its phase is connected (lease, the host's proof, state, claim,
// "starting", the viewer program and its first frame). B: the launcher alone opening the viewer
// on a credential already claimed, until its first frame. Both with the real viewer program on
// Xvfb, the engine's test host as the other computer (started as its lease opens, in both) and
// the stand-in over HTTPS and WSS on 127.0.0.1; every clock is the process's, as in the app.
// Reports p50 and p95 of each and p50(A) / p50(B).
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <QCoreApplication>
#include <QTimer>

#include "application/remote_desktop/desktop_remote_controller.h"
#include "application/remote_desktop/native_rtc_desktop.h"
#include "application/session/assistant_realtime_gateway.h"
#include "common/child_process.h"
#include "core/clock.h"
#include "data/service/assistant_api.h"
#include "data/service/service_config.h"
#include "data/session/warehouse_desktop_remote_api.h"
#include "service_stand_in/service_stand_in.h"
#include "tests/support/desktop_host_peer.h"

namespace {

using namespace velmora;
using nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

constexpr int kRounds = 20;
constexpr const char* kToken = "tok-bench";
constexpr int kSessionLimitMs = 90000;
constexpr int kStepLimitMs = 30000;

// Sleeps in the event loop until `done()` holds or the limit passed: spinning would take a core
// from the programs being measured.
template <typename Pred>
bool waitFor(Pred done, int limitMs) {
  QTimer limit;
  limit.setSingleShot(true);
  limit.start(limitMs);
  while (!done() && limit.isActive()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  return done();
}

// Runs a task to its end on the event loop; its failure is thrown here.
template <typename T>
T finish(QCoro::Task<T> task, const char* what) {
  struct Outcome {
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  };
  auto outcome = std::make_shared<Outcome>();
  auto body = [](QCoro::Task<T> t, std::shared_ptr<Outcome> o) -> QCoro::Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await t;
      } else {
        o->value = co_await t;
      }
    } catch (...) {
      o->error = std::current_exception();
    }
    o->done = true;
  };
  auto running = body(std::move(task), outcome);
  if (!waitFor([&] { return outcome->done; }, kSessionLimitMs)) throw std::runtime_error(std::string(what) + " hung");
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
}

double millisecondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// Nearest rank.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

class SilentEnvironment {
 public:
  explicit SilentEnvironment(const std::string& display) {
    qputenv("DISPLAY", display.c_str());
    qputenv("M1_TEST_LOOPBACK_ICE", "1");
    // The viewer's settings are the app's defaults.
    for (const char* name : {"M1_VIDEO_CODEC", "M1_COLOR_DEPTH", "M1_DEV_MATRIX_DRIVER", "M1_VIEWER_INITIAL_QUALITY",
                             "M1_VIEWER_AUDIO_ENABLED", "M1_VIEWER_SHOW_STATS", "M1_VIEWER_CAS"}) {
      qunsetenv(name);
    }
  }
};

void BM_ConnectSessionVersusLauncherOpen(benchmark::State& state) {
  testing_support::XvfbServer xvfb("1280x800x24");
  SilentEnvironment environment(xvfb.display());
  stand_in::ServiceStandIn standIn;
  QString error;
  if (!standIn.start(0, &error)) {
    state.SkipWithError(("stand-in: " + error.toStdString()).c_str());
    return;
  }
  standIn.addAccount({"1", "pw", QString::fromUtf8(kToken), ordered_json{{"id", 7}}});
  const ServiceConfig config(standIn.apiBase(), standIn.caCertificates());
  const auto token = [] { return QString::fromUtf8(kToken); };
  AssistantApi api([] {}, token, config);
  api.bindSession(QString::fromUtf8(kToken));

  native_rtc::NativeRtcConnection::Options connection;
  connection.tls = config.sslConfiguration();
  test_viewing::DesktopHostPeer peer(standIn, token(), QStringLiteral(M1_ENGINE_TEST_HOST_WRAPPER), connection);
  finish(peer.load(), "the host identity");
  standIn.setComputers(QString::fromUtf8(kToken),
                       ordered_json::array({{{"id", 3},
                                             {"name", "Studio"},
                                             {"platform", "macos"},
                                             {"device_id", "mac-3"},
                                             {"status", "online"},
                                             {"remote_status", "ready"},
                                             {"remote_public_key", peer.publicKey()},
                                             {"remote_capabilities", ordered_json::array({"native_rtc_host"})}}}));

  NativeRtcLauncherOptions options;
  options.program = QStringLiteral(ORVANE_NATIVE_RTC_VIEWER);
  options.connection = connection;
  DesktopRemoteEngineLauncher launcher(standIn.apiBase(), token, options);
  test_viewing::WatchedLauncher watched(launcher, peer);
  AssistantRealtimeGateway realtime(token, config);
  realtime.connect();
  const bool viewer = launcher.available();
  auto sessions = [&api, viewer] {
    return std::make_shared<WarehouseDesktopRemoteApi>(api.httpClient(), viewer, false);
  };
  DesktopRemoteController controller([sessions]() -> std::shared_ptr<DesktopRemoteSessionApi> { return sessions(); },
                                     [sessions]() -> std::unique_ptr<DesktopRemoteApi> {
                                       return std::make_unique<WarehouseDesktopRemoteApi>(*sessions());
                                     },
                                     [] { return std::string("viewer-pc"); }, watched, nullptr, nullptr,
                                     [] { return DesktopRemotePreferences{}; }, realtime, Clock::instance());
  finish(controller.refresh(), "the computer list");
  if (controller.computers().size() != 1 || !controller.canConnectDesktop(controller.computers().front())) {
    state.SkipWithError("the Mac is not offered for viewing");
    return;
  }
  const DesktopRemoteComputer mac = controller.computers().front();

  // Ends the round's host programs, outside the figures.
  const auto endHosts = [&] {
    if (!waitFor([&] { return peer.settled(); }, kStepLimitMs)) throw std::runtime_error("a host start hung");
    finish(peer.closeAll(), "closing the host");
  };
  // A: the controller, from connectSession until its phase is connected.
  const auto throughController = [&]() -> double {
    auto ended = std::make_shared<bool>(false);
    const SteadyClock::time_point started = SteadyClock::now();
    detach([](DesktopRemoteController& c, DesktopRemoteComputer target, std::shared_ptr<bool> e) -> QCoro::Task<void> {
      QCoro::Task<void> session = c.connectSession(std::move(target));
      co_await session;
      *e = true;
    }(controller, mac, ended));
    waitFor([&] { return controller.phase() == DesktopRemotePhase::connected || *ended; }, kSessionLimitMs);
    const double ms = millisecondsSince(started);
    const bool connected = controller.phase() == DesktopRemotePhase::connected;
    finish(controller.stopSession(), "stopping the session");
    endHosts();
    if (!connected) {
      const auto message = controller.messageFor(mac);
      throw std::runtime_error("the controller did not connect: " + (message ? message->toStdString() : "no message"));
    }
    return ms;
  };
  // B: the launcher on a lease the host proved and this computer claimed.
  const auto throughLauncher = [&]() -> double {
    std::shared_ptr<WarehouseDesktopRemoteApi> calls = sessions();
    const DesktopRemoteLease lease = finish(calls->request(mac), "the lease");
    const DesktopRemoteCredential credential = finish(calls->claim(mac, lease), "the claim");
    const SteadyClock::time_point started = SteadyClock::now();
    std::unique_ptr<DesktopRemoteWindow> window = finish(watched.open(mac, credential, std::nullopt, {}), "the open");
    std::exception_ptr failure;
    try {
      finish(window->firstFrame(), "the first frame");
    } catch (...) {
      failure = std::current_exception();
    }
    const double ms = millisecondsSince(started);
    finish(window->close(), "closing the viewer");
    finish(calls->update(lease.id, "closed"), "closing the lease");
    endHosts();
    if (failure) std::rethrow_exception(failure);
    return ms;
  };

  std::vector<double> a, b;
  try {
    for (auto _ : state) {
      // One round of each first, unmeasured: the run's first program starts fill caches.
      throughController();
      throughLauncher();
      for (int round = 0; round < kRounds; ++round) {
        if (round % 2 == 0) {
          a.push_back(throughController());
          b.push_back(throughLauncher());
        } else {
          b.push_back(throughLauncher());
          a.push_back(throughController());
        }
      }
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  controller.dispose();
  realtime.dispose();
  if (a.size() != kRounds || b.size() != kRounds) return;
  const double aP50 = percentile(a, 0.5), aP95 = percentile(a, 0.95);
  const double bP50 = percentile(b, 0.5), bP95 = percentile(b, 0.95);
  state.counters["connect_p50_ms"] = aP50;
  state.counters["connect_p95_ms"] = aP95;
  state.counters["launcher_p50_ms"] = bP50;
  state.counters["launcher_p95_ms"] = bP95;
  state.counters["p50_ratio"] = bP50 > 0 ? aP50 / bP50 : 0;
  std::printf(
      "%d rounds each: connectSession until connected p50 %.1f ms, p95 %.1f ms; launcher open + first frame p50 %.1f "
      "ms, p95 %.1f ms; p50 ratio %.3f (target <= 1.1)\n",
      kRounds, aP50, aP95, bP50, bP95, bP50 > 0 ? aP50 / bP50 : 0);
}
BENCHMARK(BM_ConnectSessionVersusLauncherOpen)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
