// Session start of two engine test hosts: behind native RTC connections through the stand-in's
// signalling sockets (WSS and the ICE list over HTTPS on 127.0.0.1), measured from `open` to
// "rtc_media_ready" on both sides; and the same hosts joined by a direct line relay, measured
// from their start to "rtc_media_connected" on both sides. The first case also reports the Qt
// thread's lag (a 1 ms timer's lateness) while it runs.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <optional>
#include <sstream>
#include <vector>

#include <QElapsedTimer>
#include <QTimer>

#include "common/child_process.h"
#include "core/clock.h"
#include "data/service/service_config.h"
#include "service_stand_in/service_stand_in.h"
#include "transport/remote_desktop/native_rtc_adapter.h"

namespace {

using namespace std::chrono_literals;
using namespace velmora;
using namespace velmora::native_rtc;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Waits on the event loop as the app does, instead of spinning it: the spinning helper of the
// tests would take a core from the engines on a small machine.
template <typename Pred>
bool waitUntil(Pred done, int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  QTimer wake;  // bounds each wait, so that the time-out is seen without other events
  wake.start(50);
  while (!done() && timer.elapsed() < timeoutMs) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  return done();
}

struct Side {
  std::vector<std::string> logs;
  std::unique_ptr<NativeRtcConnection> connection;
  bool settled = false;
  bool mediaReady() const {
    return std::any_of(logs.begin(), logs.end(),
                       [](const std::string& l) { return l.rfind("rtc_media_ready elapsed_ms=", 0) == 0; });
  }
};

void BM_OpenToMediaReadyThroughTheService(benchmark::State& state) {
  std::vector<double> lags;
  double socketsUp = 0;  // ms from open until both signalling sockets are up, summed
  for (auto _ : state) {
    stand_in::ServiceStandIn standIn;
    QString error;
    if (!standIn.start(0, &error)) {
      state.SkipWithError("stand-in did not start");
      return;
    }
    standIn.addAccount({"13800000000", "pw", "tok-7", ordered_json{{"id", 1}}});
    standIn.script("GET", "/warehouse/computers/remote-sessions/7/native-rtc/ice",
                   stand_in::ScriptedReply::json(200, {{"servers", ordered_json::array()}}));
    const ServiceConfig config(standIn.apiBase(), standIn.caCertificates());
    NativeRtcConnection::Options options;
    options.tls = config.sslConfiguration();
    const NativeRtcRemoteTransportAdapter adapter(QStringLiteral(M1_ENGINE_TEST_HOST_WRAPPER), {}, options);
    Side host, viewer;
    QElapsedTimer sinceTick;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
      lags.push_back(std::max<double>(0, static_cast<double>(sinceTick.nsecsElapsed()) / 1e6 - 1.0));
      sinceTick.restart();
    });
    const auto started = Clock::now();
    sinceTick.start();
    tick.start(1);
    for (auto [side, role] : {std::pair<Side*, const char*>{&host, "host"}, {&viewer, "viewer"}}) {
      // QStringLiteral does not build inside a coroutine with this compiler: the map is made outside.
      auto run = [](const NativeRtcRemoteTransportAdapter* a, Side* s, NativeRtcLease lease,
                    std::map<QString, QString> env) -> QCoro::Task<void> {
        try {
          s->connection = co_await a->open(
              std::move(lease), [s](const std::string& l) { s->logs.push_back(l); }, std::move(env));
        } catch (...) {
        }
        s->settled = true;
      };
      detach(run(
          &adapter, side, nativeRtcLease(standIn.apiBase(), 7, [] { return QStringLiteral("tok-7"); }),
          {{QStringLiteral("M1_TEST_HOST_ARGS"), QStringLiteral("--role=%1 --loopback").arg(QLatin1String(role))}}));
    }
    bool ok = waitUntil([&] { return standIn.signalSocketCount(7) == 2; }, 20000);
    socketsUp += std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    standIn.pushSignal(7, R"({"type":"remote_signal.ready","session_id":"7","generation":0})");
    ok = ok && waitUntil([&] { return host.mediaReady() && viewer.mediaReady(); }, 20000);
    const auto elapsed = Clock::now() - started;
    tick.stop();
    if (!ok || !host.connection || !viewer.connection) {
      state.SkipWithError("session did not connect");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    for (Side* s : {&viewer, &host}) {
      bool closed = false;
      auto close = [](Side* side, bool* done) -> QCoro::Task<void> {
        co_await side->connection->close();
        *done = true;
      };
      detach(close(s, &closed));
      waitUntil([&] { return closed; }, 10000);
    }
  }
  state.counters["sockets_up_ms"] = socketsUp / static_cast<double>(std::max<int64_t>(1, state.iterations()));
  std::sort(lags.begin(), lags.end());
  if (!lags.empty()) {
    state.counters["ui_lag_p99_ms"] = lags[static_cast<size_t>(0.99 * static_cast<double>(lags.size() - 1))];
    state.counters["ui_lag_max_ms"] = lags.back();
  }
}

std::optional<std::string> toCommand(const std::string& line) {
  std::vector<std::string> f;
  std::string cur;
  std::istringstream in(line);
  while (std::getline(in, cur, '\t')) f.push_back(cur);
  if (!line.empty() && line.back() == '\t') f.emplace_back();
  if (f.size() != 6 || f[0] != "rtc") return std::nullopt;
  for (size_t i = 4; i < 6; ++i)
    if (f[i].empty()) f[i].push_back('-');
  return f[1] + " " + f[2] + " " + f[3] + " " + f[4] + " " + f[5] + "\n";
}

void BM_StartToMediaConnectedDirectRelay(benchmark::State& state) {
  using testing_support::ChildProcess;
  for (auto _ : state) {
    ChildProcess::Options o;
    o.captureStderr = true;
    const auto started = Clock::now();
    ChildProcess viewer({M1_ENGINE_TEST_HOST, "--role=viewer", "--loopback"}, o);
    ChildProcess host({M1_ENGINE_TEST_HOST, "--role=host", "--loopback"}, o);
    viewer.write("ready 0 0 - -\n");
    bool viewerUp = false, hostUp = false;
    const auto deadline = Clock::now() + 20s;
    while (!(viewerUp && hostUp) && Clock::now() < deadline) {
      for (auto [from, to] : {std::pair{&viewer, &host}, std::pair{&host, &viewer}}) {
        auto line = from->readLine(2ms);
        if (!line) continue;
        if (auto cmd = toCommand(*line)) to->write(*cmd);
        if (*line == "rtc_media_connected") (from == &viewer ? viewerUp : hostUp) = true;
      }
    }
    if (!(viewerUp && hostUp)) {
      state.SkipWithError("session did not connect");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    viewer.write("bye 0 0 - -\n");
    host.write("bye 0 0 - -\n");
    viewer.wait(5s);
    host.wait(5s);
  }
}

BENCHMARK(BM_OpenToMediaReadyThroughTheService)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartToMediaConnectedDirectRelay)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
