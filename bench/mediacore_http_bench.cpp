// HTTP sources through the locator dispatch and the block cache (4 MiB blocks, 4 read ahead)
// against nginx serving a file on tmpfs over 127.0.0.1, in the same run as the curl program
// downloading the same URL to /dev/null: sequential throughput and its ratio to curl (median of
// 7 pairs, with the least and the most), the same with every setting left at zero (the
// defaults: 256 KiB blocks, no read-ahead), random 64 KiB read latency (p50, p99), and the peak
// RSS next to the memory budget.
//   HTTP_BENCH_MIB   file size in MiB (default 1024)
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "support/nginx_curl_bench.h"
#include "zandrel/source/locator.h"

namespace {

using nginx_curl_bench::Clock;

constexpr uint32_t kBlock = 4u << 20;
constexpr uint32_t kPrefetch = 4;
constexpr uint64_t kMemoryBudget = 64u << 20;

uint64_t file_size() {
  const char* mib = std::getenv("HTTP_BENCH_MIB");
  return static_cast<uint64_t>(mib ? std::atoll(mib) : 1024) << 20;
}

struct World {
  uint64_t size = file_size();
  nginx_curl_bench::ServedFile file{"/dev/shm/zandrel-http-bench-XXXXXX", "big.bin", size, 5};  // tmpfs
  std::string url = file.url();
};

World& world() {
  static World w;
  return w;
}

zandrel::SourceCacheConfig config(bool zeros = false) {
  zandrel::SourceCacheConfig c;
  if (zeros) return c;
  c.max_memory_bytes = kMemoryBudget;
  c.block_size_bytes = kBlock;
  c.prefetch_blocks = kPrefetch;
  return c;
}

double peak_rss_mib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// One sequential read of the whole file through a fresh source, 256 KiB at a time.
double source_seconds(const World& w, bool zeros) {
  static std::vector<uint8_t> buf(256u << 10);
  auto start = Clock::now();
  auto opened = zandrel::open_media_source(config(zeros), zandrel::MediaLocator{w.url, {}}, std::nullopt, nullptr,
                                           zandrel::CancelToken());
  if (!opened.ok()) return -1;
  auto& s = *opened.value().source;
  uint64_t at = 0;
  while (at < w.size) {
    auto r = s.read_at(at, buf.data(), buf.size());
    if (!r.ok() || r.value() == 0) return -1;
    at += r.value();
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each iteration downloads the file once with curl and once through the source; state.range(0)
// 1: the settings left at zero.
void BM_SequentialAgainstCurl(benchmark::State& state) {
  auto& w = world();
  const bool zeros = state.range(0) != 0;
  const double mib = static_cast<double>(w.size) / (1 << 20);
  nginx_curl_bench::AgainstCurl r;
  if (!nginx_curl_bench::run_against_curl(
          state, mib, [&] { return nginx_curl_bench::curl_seconds(w.url); }, [&] { return source_seconds(w, zeros); },
          "source read failed", r)) {
    return;
  }
  state.counters["MiB_per_s"] = nginx_curl_bench::median(r.ours);
  state.counters["curl_MiB_per_s"] = nginx_curl_bench::median(r.curls);
  state.counters["of_curl"] = nginx_curl_bench::median(r.ratios);
  state.counters["of_curl_min"] = *std::min_element(r.ratios.begin(), r.ratios.end());
  state.counters["of_curl_max"] = *std::max_element(r.ratios.begin(), r.ratios.end());
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  state.counters["budget_MiB"] = static_cast<double>(kMemoryBudget >> 20);
}

void BM_CacheRandom64K(benchmark::State& state) {
  auto& w = world();
  auto opened = zandrel::open_media_source(config(), zandrel::MediaLocator{w.url, {}}, std::nullopt, nullptr,
                                           zandrel::CancelToken());
  if (!opened.ok()) {
    state.SkipWithError("open failed");
    return;
  }
  auto& s = *opened.value().source;
  std::vector<uint8_t> buf(64u << 10);
  std::mt19937_64 rng(9);
  std::vector<double> ms;
  for (auto _ : state) {
    uint64_t off = rng() % (w.size - buf.size());
    auto start = Clock::now();
    auto r = s.read_at(off, buf.data(), buf.size());
    double d = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!r.ok()) state.SkipWithError("read failed");
    ms.push_back(d);
    state.SetIterationTime(d / 1000);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

BENCHMARK(BM_SequentialAgainstCurl)
    ->ArgName("zeros")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheRandom64K)->Iterations(400)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
