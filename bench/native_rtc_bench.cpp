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
#include "native_rtc_sessions.h"

namespace {

using namespace std::chrono_literals;
using namespace velmora;
using namespace velmora::native_rtc;
using Clock = std::chrono::steady_clock;

void BM_OpenToMediaReadyThroughTheService(benchmark::State& state) {
  std::vector<double> lags;
  double socketsUp = 0;  // ms from open until both signalling sockets are up, summed
  auto mediaReady = [](const bench_support::NativeSide& s) { return s.logged("rtc_media_ready elapsed_ms="); };
  for (auto _ : state) {
    bench_support::NativeRtcStandIn service;
    if (!service.start()) {
      state.SkipWithError("stand-in did not start");
      return;
    }
    const NativeRtcRemoteTransportAdapter adapter(QStringLiteral(M1_ENGINE_TEST_HOST_WRAPPER), {}, service.options());
    bench_support::NativeSide host, viewer;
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
    for (auto [side, role] : {std::pair<bench_support::NativeSide*, const char*>{&host, "host"}, {&viewer, "viewer"}})
      service.open(
          adapter, *side,
          {{QStringLiteral("M1_TEST_HOST_ARGS"), QStringLiteral("--role=%1 --loopback").arg(QLatin1String(role))}});
    bool ok = service.signallingUp(20000);
    socketsUp += std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    service.ready();
    ok = ok && bench_support::waitUntil([&] { return mediaReady(host) && mediaReady(viewer); }, 20000);
    const auto elapsed = Clock::now() - started;
    tick.stop();
    if (!ok || !host.connection || !viewer.connection) {
      state.SkipWithError("session did not connect");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    for (bench_support::NativeSide* s : {&viewer, &host}) bench_support::NativeRtcStandIn::close(*s, 10000);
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
