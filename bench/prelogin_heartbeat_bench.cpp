// One pre-login heartbeat as the service sends it (nonce, signature, fresh TLS connection, POST)
// against the curl program posting the same body the same way; both to the service stand-in on
// loopback. Reported as counters p50_us and p99_us over 200 heartbeats each.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/temp_dir.h"
#include "prelogin_heartbeat/binding.h"
#include "prelogin_heartbeat/crypto.h"
#include "prelogin_heartbeat/heartbeat.h"
#include "prelogin_heartbeat/prelogin_state.h"
#include "prelogin_heartbeat/service_config.h"

namespace {

using namespace orvane::prelogin;
using testing_support::ChildProcess;
using namespace std::chrono_literals;
constexpr int kHeartbeats = 200;

struct Setup {
  Setup()
      : standIn(
            {SERVICE_STAND_IN_PROGRAM},
            ChildProcess::Options{
                .env = {{"QT_QPA_PLATFORM", "offscreen"}}, .unsetEnv = {}, .pipeStdin = true, .captureStderr = false}) {
    auto line = standIn.waitForLine("url=", 20s);
    const std::size_t colon = line->find(':', line->find("127.0.0.1"));
    url = "https://127.0.0.1:" + std::to_string(std::stoi(line->substr(colon + 1))) + kHeartbeatPath;
    ca = line->substr(line->find("ca=") + 3);
    state = std::make_unique<PreloginState>(dir.path());
    state->open();
    const std::string prepared = state->handleCommand("1000", "enroll\tprepare\tbench");
    auto fields = splitTabs(prepared);
    installationId = fields[1];
    publicKey = fields[2];
    state->handleCommand("1000", "enroll\tprove\tbench\t" + base64url(std::string(32, 'c')) + "\t1");
    state->handleCommand("1000", "enroll\tactivate\tbench\t" + installationId + "\t1");
    standIn.write("prelogin-bind " + installationId + " bench 1 " + publicKey + "\n");
    standIn.waitForLine("prelogin-bind", 10s);
  }
  ChildProcess standIn;
  testing_support::TempDir dir{"prelogin-bench"};
  std::unique_ptr<PreloginState> state;
  std::string url, ca, installationId, publicKey;
};

Setup& setup() {
  static Setup s;
  return s;
}

void report(benchmark::State& state, std::vector<int64_t>& times) {
  std::sort(times.begin(), times.end());
  state.counters["p50_us"] = static_cast<double>(times[times.size() / 2]);
  state.counters["p99_us"] = static_cast<double>(times[times.size() * 99 / 100]);
}

// Answers as the stand-in did and keeps the body for the curl run.
class KeepingPoster : public HeartbeatPoster {
 public:
  explicit KeepingPoster(HeartbeatTarget target) : curl_(std::move(target)) {}
  HeartbeatResult post(std::string_view body) override {
    last = body;
    return curl_.post(body);
  }
  std::string last;

 private:
  CurlHeartbeatPoster curl_;
};

void BM_ServiceHeartbeat(benchmark::State& state) {
  Setup& s = setup();
  KeepingPoster poster(HeartbeatTarget{s.url, s.ca});
  std::vector<int64_t> times;
  for (auto _ : state) {
    times.clear();
    for (int i = 0; i < kHeartbeats; ++i) {
      auto start = std::chrono::steady_clock::now();
      if (sendHeartbeat(*s.state, poster) != HeartbeatResult::accepted) {
        state.SkipWithError("heartbeat not accepted");
        return;
      }
      times.push_back(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
    }
  }
  report(state, times);
}
BENCHMARK(BM_ServiceHeartbeat)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CurlProgramSameBody(benchmark::State& state) {
  Setup& s = setup();
  KeepingPoster poster(HeartbeatTarget{s.url, s.ca});
  sendHeartbeat(*s.state, poster);
  testing_support::writeFile(s.dir / "body.json", poster.last);
  std::vector<int64_t> times;
  for (auto _ : state) {
    times.clear();
    for (int i = 0; i < kHeartbeats; ++i) {
      auto start = std::chrono::steady_clock::now();
      // A replayed nonce is refused (403): the same bytes, connection and answer path.
      ChildProcess curl({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy", "*", "--cacert",
                         s.ca, "-H", "Content-Type: application/json", "-A", "OrvanePreloginHeartbeat", "--data-binary",
                         "@" + (s.dir / "body.json").string(), s.url},
                        ChildProcess::Options{.env = {}, .unsetEnv = {}, .pipeStdin = false, .captureStderr = true});
      // The refusal is the answer measured: any other status means another path was taken.
      const std::string code = curl.readAll(10s);
      if (curl.wait(10s) != 0 || code != "403") {
        state.SkipWithError(("curl failed or was answered " + code).c_str());
        return;
      }
      times.push_back(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
    }
  }
  report(state, times);
}
BENCHMARK(BM_CurlProgramSameBody)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
