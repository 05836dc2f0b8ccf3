// HTTP sources through the locator dispatch and the block cache (4 MiB blocks, 4 read ahead)
// against nginx serving a file on tmpfs over 127.0.0.1, in the same run as the curl program
// downloading the same URL to /dev/null: sequential throughput and its ratio to curl (median of
// 7 pairs, with the least and the most), random 64 KiB read latency (p50, p99), and the peak RSS
// next to the memory budget.
//   HTTP_BENCH_MIB   file size in MiB (default 1024)
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "http_peer/http_peer.h"
#include "zandrel/source/locator.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kBlock = 4u << 20;
constexpr uint32_t kPrefetch = 4;
constexpr uint64_t kMemoryBudget = 64u << 20;

struct World {
  fs::path dir;
  uint64_t size = 0;
  std::unique_ptr<testing_support::NginxPeer> nginx;
  std::string url;
  World() {
    const char* mib = std::getenv("HTTP_BENCH_MIB");
    size = static_cast<uint64_t>(mib ? std::atoll(mib) : 1024) << 20;
    std::string pattern = "/dev/shm/zandrel-http-bench-XXXXXX";  // tmpfs
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    ::chmod(dir.c_str(), 0755);
    std::ofstream out(dir / "big.bin", std::ios::binary);
    std::vector<uint64_t> chunk((8u << 20) / 8);
    std::mt19937_64 rng(5);
    for (uint64_t at = 0; at < size; at += chunk.size() * 8) {
      for (auto& w : chunk) w = rng();
      out.write(reinterpret_cast<const char*>(chunk.data()),
                static_cast<std::streamsize>(std::min<uint64_t>(chunk.size() * 8, size - at)));
    }
    out.close();
    ::chmod((dir / "big.bin").c_str(), 0644);
    nginx = std::make_unique<testing_support::NginxPeer>(dir);
    if (!nginx->error().empty()) {
      std::fprintf(stderr, "%s\n", nginx->error().c_str());
      std::abort();
    }
    url = nginx->url("/big.bin");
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

zandrel::SourceCacheConfig config() {
  zandrel::SourceCacheConfig c;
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

// One download of the whole file by the curl program; its time in seconds.
double curl_seconds(const World& w) {
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/usr/bin/curl", "curl", "-s", "-o", "/dev/null", w.url.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (status != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One sequential read of the whole file through a fresh source, 256 KiB at a time.
double source_seconds(const World& w) {
  static std::vector<uint8_t> buf(256u << 10);
  auto start = Clock::now();
  auto opened = zandrel::open_media_source(config(), zandrel::MediaLocator{w.url, {}}, std::nullopt, nullptr,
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Each iteration downloads the file once with curl and once through the source, back to back and
// in turns of order, so that a change of the machine's load falls on both: the ratio is taken
// per pair. The iteration time is the source's.
void BM_SequentialAgainstCurl(benchmark::State& state) {
  auto& w = world();
  const double mib = static_cast<double>(w.size) / (1 << 20);
  std::vector<double> ours, curls, ratios;
  for (auto _ : state) {
    double a = 0, b = 0;
    if (ours.size() % 2 == 0) {
      a = curl_seconds(w);
      b = source_seconds(w);
    } else {
      b = source_seconds(w);
      a = curl_seconds(w);
    }
    if (a <= 0 || b <= 0) {
      state.SkipWithError(a <= 0 ? "curl failed" : "source read failed");
      return;
    }
    curls.push_back(mib / a);
    ours.push_back(mib / b);
    ratios.push_back(a / b);
    state.SetIterationTime(b);
  }
  state.counters["MiB_per_s"] = median(ours);
  state.counters["curl_MiB_per_s"] = median(curls);
  state.counters["of_curl"] = median(ratios);
  state.counters["of_curl_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["of_curl_max"] = *std::max_element(ratios.begin(), ratios.end());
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

BENCHMARK(BM_SequentialAgainstCurl)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheRandom64K)->Iterations(400)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
