// The request helper reading whole bodies of MAX_RESPONSE_BYTES from nginx serving a file on
// tmpfs over 127.0.0.1, against the curl program fetching the same URL the same number of times
// in one invocation to /dev/null (so that its process start counts once). Each iteration runs
// both, in turns of order; the counters give the median throughput of each and of their ratio.
//   SOURCES_HTTP_BENCH_BODIES   bodies per side and iteration (default 8)
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/nginx_curl_bench.h"
#include "zandrel/remote_sources/http.h"

namespace {

using nginx_curl_bench::Clock;
using zandrel::remote::MAX_RESPONSE_BYTES;

struct World {
  nginx_curl_bench::ServedFile file{"/dev/shm/zandrel-sources-bench-XXXXXX", "body.bin", MAX_RESPONSE_BYTES, 7};
  std::string url = file.url();
  int bodies = 8;
  zandrel::remote::RequestTransport transport;
  World() {
    if (const char* n = std::getenv("SOURCES_HTTP_BENCH_BODIES")) bodies = std::max(1, std::atoi(n));
    auto t = zandrel::remote::build_sources_http_client();
    if (!t.ok()) std::abort();
    transport = *t;
  }
};

World& world() {
  static World w;
  return w;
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

void BM_WholeBodiesAgainstCurl(benchmark::State& state) {
  auto& w = world();
  const double mib = static_cast<double>(MAX_RESPONSE_BYTES) * w.bodies / (1 << 20);
  nginx_curl_bench::AgainstCurl r;
  if (!nginx_curl_bench::run_against_curl(
          state, mib, [&] { return nginx_curl_bench::curl_seconds(w.url, w.bodies); },
          [&] { return helper_seconds(w); }, "send_request failed", r)) {
    return;
  }
  state.counters["MiB_per_s"] = nginx_curl_bench::median(r.ours);
  state.counters["curl_MiB_per_s"] = nginx_curl_bench::median(r.curls);
  state.counters["ratio_to_curl"] = nginx_curl_bench::median(r.ratios);
  state.counters["ratio_least"] = *std::min_element(r.ratios.begin(), r.ratios.end());
  state.counters["ratio_most"] = *std::max_element(r.ratios.begin(), r.ratios.end());
}
BENCHMARK(BM_WholeBodiesAgainstCurl)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
