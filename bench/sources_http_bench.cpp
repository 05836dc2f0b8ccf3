// The request helper reading whole bodies of MAX_RESPONSE_BYTES from nginx serving a file on
// tmpfs over 127.0.0.1, against the curl program fetching the same URL the same number of times
// in one invocation to /dev/null (so that its process start counts once). Each iteration runs
// both, in turns of order; the counters give the median throughput of each and of their ratio.
//   SOURCES_HTTP_BENCH_BODIES   bodies per side and iteration (default 8)
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "http_peer/http_peer.h"
#include "zandrel/remote_sources/http.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zandrel::remote::MAX_RESPONSE_BYTES;

struct World {
  fs::path dir;
  std::unique_ptr<testing_support::NginxPeer> nginx;
  std::string url;
  int bodies = 8;
  zandrel::remote::RequestTransport transport;
  World() {
    if (const char* n = std::getenv("SOURCES_HTTP_BENCH_BODIES")) bodies = std::max(1, std::atoi(n));
    std::string pattern = "/dev/shm/zandrel-sources-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    ::chmod(dir.c_str(), 0755);
    std::vector<uint64_t> words(MAX_RESPONSE_BYTES / 8);
    std::mt19937_64 rng(7);
    for (auto& w : words) w = rng();
    std::ofstream(dir / "body.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(MAX_RESPONSE_BYTES));
    ::chmod((dir / "body.bin").c_str(), 0644);
    nginx = std::make_unique<testing_support::NginxPeer>(dir);
    if (!nginx->error().empty()) {
      std::fprintf(stderr, "%s\n", nginx->error().c_str());
      std::abort();
    }
    url = nginx->url("/body.bin");
    auto t = zandrel::remote::build_sources_http_client();
    if (!t.ok()) std::abort();
    transport = *t;
  }
  ~World() {
    nginx.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

World& world() {
  static World w;
  return w;
}

// One curl process fetching the URL `bodies` times to /dev/null; its time in seconds.
double curl_seconds(const World& w) {
  std::vector<std::string> args = {"curl", "-s"};
  for (int i = 0; i < w.bodies; ++i) {
    args.push_back("-o");
    args.push_back("/dev/null");
    args.push_back(w.url);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execv("/usr/bin/curl", argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (status != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The same bodies through `send_request`, one after another; each must come whole.
double helper_seconds(const World& w) {
  auto start = Clock::now();
  for (int i = 0; i < w.bodies; ++i) {
    zandrel::remote::SourceRequest r;
    r.url = *zandrel::parse_url(w.url);
    auto got = zandrel::remote::send_request_blocking(std::move(r), w.transport);
    if (!got.ok() || got->status != 200 || got->body.size() != MAX_RESPONSE_BYTES) return -1;
    benchmark::DoNotOptimize(got->body.data());
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_WholeBodiesAgainstCurl(benchmark::State& state) {
  auto& w = world();
  const double mib = static_cast<double>(MAX_RESPONSE_BYTES) * w.bodies / (1 << 20);
  std::vector<double> ours, curls, ratios;
  for (auto _ : state) {
    double a = 0, b = 0;
    if (ours.size() % 2 == 0) {
      a = curl_seconds(w);
      b = helper_seconds(w);
    } else {
      b = helper_seconds(w);
      a = curl_seconds(w);
    }
    if (a <= 0 || b <= 0) {
      state.SkipWithError(a <= 0 ? "curl failed" : "send_request failed");
      return;
    }
    curls.push_back(mib / a);
    ours.push_back(mib / b);
    ratios.push_back(a / b);
    state.SetIterationTime(b);
  }
  state.counters["MiB_per_s"] = median(ours);
  state.counters["curl_MiB_per_s"] = median(curls);
  state.counters["ratio_to_curl"] = median(ratios);
  state.counters["ratio_least"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_most"] = *std::max_element(ratios.begin(), ratios.end());
}
BENCHMARK(BM_WholeBodiesAgainstCurl)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
