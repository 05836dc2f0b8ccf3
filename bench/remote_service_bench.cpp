// Round trips of a 1 KiB "candidate " line: the window host's bridge (its driver process, as
// the console user) -> remote service -> echoing host -> service -> bridge -> app channel;
// against the same echoing host as a direct child on pipes. Reported as counters p50_us and
// p99_us (and the bridge's UI-thread lag p99, ui_lag_p99_us), 1000 round trips each.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <string>
#include <unistd.h>
#include <vector>

#include "remote_service/service_fixture.h"

namespace {

using namespace orvane::remote::testing;
using namespace std::chrono_literals;
constexpr int kRoundTrips = 1000;
constexpr std::size_t kLineBytes = 1024;

long field(const std::string& line, const std::string& key) {
  auto at = line.find(key + "=");
  return at == std::string::npos ? -1 : std::stol(line.substr(at + key.size() + 1));
}

void BM_DirectChildOnPipes(benchmark::State& state) {
  const std::string line = "candidate " + std::string(kLineBytes - 10, 'c');
  std::vector<int64_t> times;
  for (auto _ : state) {
    ChildProcess host({FAKE_NATIVE_RTC_HOST});
    host.write("auth token\n");
    for (int i = 0; i < 3; ++i) host.readLine(10s);  // identity, env, first
    times.clear();
    for (int i = 0; i < kRoundTrips; ++i) {
      auto start = std::chrono::steady_clock::now();
      host.write(line + "\n");
      if (host.readLine(10s) != line) {
        state.SkipWithError("no echo");
        return;
      }
      times.push_back(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
    }
  }
  std::sort(times.begin(), times.end());
  state.counters["p50_us"] = static_cast<double>(times[times.size() / 2]);
  state.counters["p99_us"] = static_cast<double>(times[times.size() * 99 / 100]);
}

void BM_BridgeThroughService(benchmark::State& state) {
  if (!rootSkipReason().empty()) {
    state.SkipWithError(rootSkipReason().c_str());
    return;
  }
  SystemBus bus;
  ServiceInstall install;
  ServiceInstall::copyProgram(BRIDGE_DRIVER, install.client());
  FakeLogind logind(bus, {"1," + std::to_string(kConsoleUid) + ",active,:7"}, "1");
  auto service = install.startService(bus);
  const std::string id = std::to_string(kConsoleUid);
  ChildProcess bridge({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                       install.client().string(), "--socket=" + install.socketPath().string()},
                      ChildProcess::Options{.env = {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}},
                                            .unsetEnv = {},
                                            .pipeStdin = true,
                                            .captureStderr = true});
  if (!bridge.waitForLine("driver_ready", 20s)) {
    state.SkipWithError("driver did not start");
    return;
  }
  bridge.write("start wss://signal.velmora.com/rtc tok\n");
  if (bridge.waitForLine("start ", 20s) != "start ok true") {
    state.SkipWithError("start failed");
    return;
  }
  for (int i = 0; i < 3; ++i) bridge.waitForLine("output ", 10s);  // identity, env, first
  std::string result, lag;
  for (auto _ : state) {
    bridge.write("bench " + std::to_string(kRoundTrips) + " " + std::to_string(kLineBytes) + "\n");
    auto got = bridge.waitForLine("bench ", 120s);
    if (!got) {
      state.SkipWithError("bench did not finish");
      return;
    }
    result = *got;
    bridge.write("lag\n");
    lag = bridge.waitForLine("lag ", 10s).value_or("");
  }
  state.counters["p50_us"] = static_cast<double>(field(result, "p50"));
  state.counters["p99_us"] = static_cast<double>(field(result, "p99"));
  state.counters["ui_lag_p99_us"] = static_cast<double>(field(lag, "p99"));
  state.counters["ui_lag_max_us"] = static_cast<double>(field(lag, "max"));
}

BENCHMARK(BM_DirectChildOnPipes)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BridgeThroughService)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
