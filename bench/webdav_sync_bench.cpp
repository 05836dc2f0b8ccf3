// One sync exchange of a 4 MiB snapshot (GET of the server's file, the merge, the conditional
// PUT of the merged document) against apache2 with mod_dav on loopback, paired with one curl
// process doing a GET of the same file and a PUT of the same bytes with its If-Match. Before
// each timed run the file is dated back a minute, so apache2 tags it strongly and no read is
// repeated; the tag curl sends is fetched then too, outside the timed part.
#include <asio/co_spawn.hpp>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/worker_future.h"
#include "dav_peer/dav_peer.h"
#include "support/hex_ids.h"
#include "support/nginx_curl_bench.h"
#include "zandrel/remote_sources/http.h"
#include "zandrel/remote_sources/webdav_sync.h"
#include "zandrel/shared/io_runtime.h"
#include "zandrel/shared/sync_document.h"

namespace {

namespace rs = zandrel::remote;
namespace st = zandrel::storage;
using nginx_curl_bench::Clock;

zandrel::IoRuntime& runtime() { return *std::get<zandrel::IoRuntime*>(zandrel::shared_io_runtime()); }

std::string hex64(unsigned i, unsigned salt) { return bench_ids::hex_id(i, salt, 4); }

// A device's snapshot of `count` local files (progress with tracks), the newer half from `device`.
std::string snapshot(const std::string& device, unsigned count, int64_t shift) {
  st::SyncSnapshot s = st::new_sync_snapshot(device);
  for (unsigned i = 0; i < count; ++i) {
    st::SyncProgress p;
    p.media = st::LocalMedia{hex64(i, 1), hex64(i, 2)};
    p.updated_ms = 1700000000000 + i + (i % 2 ? shift : 0);
    p.position_ms = 1000 * i;
    p.duration_ms = 5400000;
    p.finished = i % 7 == 0;
    p.sub_delay_ms = i % 3 ? 0 : -250;
    s.progress.push_back(std::move(p));
  }
  return st::encode_sync_snapshot(s);
}

struct Rig {
  Rig() {
    if (!dav.error().empty()) {
      std::fprintf(stderr, "%s\n", dav.error().c_str());
      std::abort();
    }
    // As many records as fit 4 MiB with room for the merge's own export time.
    unsigned count = 16000;
    for (;; count -= 250) {
      try {
        remote = snapshot("device-remote-0001", count, 0);
      } catch (const st::StoreFailure&) {
        continue;  // over the document's 4 MiB
      }
      if (remote.size() <= 4100000) break;
    }
    local = snapshot("device-local-00001", count, 5);
    dav.write_file("sync/zandrel-sync-v1.json", remote);
    file = dav.root() / "sync" / "zandrel-sync-v1.json";
    address = dav.url("/sync/");
    mib = static_cast<double>(remote.size()) / (1 << 20);
  }

  void date_back() const {
    std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) - std::chrono::minutes(1));
  }

  double ours() {
    date_back();
    const auto start = Clock::now();
    auto f =
        testing_support::spawn_future(runtime().executor(), rs::webdav_sync_exchange(address, true, "", "", local));
    auto r = f.get();
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!r.ok()) {
      std::fprintf(stderr, "exchange: %s\n", rs::to_string(r.error()).c_str());
      return -1;
    }
    benchmark::DoNotOptimize(r->data());
    return s;
  }

  // The exchange's HTTP alone: the GET and the If-Match PUT of the same bytes on the sync
  // target's own client, no document read, merged or written.
  double transfers() {
    date_back();
    const std::string tag = etag();
    if (tag.empty() || tag.starts_with("W/")) return -1;
    auto target = rs::webdav_sync_target(address, true);
    if (!target) return -1;
    const auto start = Clock::now();
    auto get = rs::read_body_limited_blocking(target->client, rs::webdav_sync_request("GET", target->file_url, "", ""),
                                              rs::kWebDavSyncFileLimit);
    if (get.failure != rs::BodyFailure::None || get.status != 200) return -1;
    auto put = rs::webdav_sync_request("PUT", target->file_url, "", "");
    put.headers.set("Content-Type", "application/json");
    put.headers.set("If-Match", tag);
    put.body = std::move(get.body);
    auto done = rs::read_body_limited_blocking(target->client, std::move(put), rs::kWebDavSyncFolderReplyLimit);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    return done.failure == rs::BodyFailure::None && done.status == 204 ? s : -1;
  }

  // The file's tag as apache2 gives it now.
  std::string etag() const {
    std::string head;
    CURL* c = curl_easy_init();
    const std::string url = address + "zandrel-sync-v1.json";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(
        c, CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t n, void* out) -> size_t {
          static_cast<std::string*>(out)->append(data, size * n);
          return size * n;
        });
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &head);
    curl_easy_perform(c);
    curl_easy_cleanup(c);
    for (size_t at = 0; at < head.size();) {
      const size_t end = head.find("\r\n", at);
      const std::string line = head.substr(at, end - at);
      at = end == std::string::npos ? head.size() : end + 2;
      if (line.size() > 6 && (line.compare(0, 5, "ETag:") == 0 || line.compare(0, 5, "etag:") == 0))
        return line.substr(line.find_first_not_of(' ', 5));
    }
    return {};
  }

  // One curl process: the GET to /dev/null, then the PUT of the same bytes under If-Match.
  double curl() {
    date_back();
    const std::string tag = etag();
    if (tag.empty() || tag.starts_with("W/")) return -1;
    const std::string url = address + "zandrel-sync-v1.json";
    const std::string body = (dir / "put.json").string();
    const std::string if_match = "If-Match: " + tag;
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/usr/bin/curl", "curl", "-s", "-f", "-o", "/dev/null", url.c_str(), "--next", "-s", "-f", "-o",
              "/dev/null", "-H", if_match.c_str(), "-H", "Content-Type: application/json", "-H", "Expect:", "-T",
              body.c_str(), url.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    return status == 0 ? s : -1;
  }

  testing_support::ApacheDavPeer dav;
  std::filesystem::path dir = [] {
    char tmpl[] = "/dev/shm/zandrel-sync-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    return std::filesystem::path(tmpl);
  }();
  std::string remote, local, address;
  std::filesystem::path file;
  double mib = 0;
};

void BM_SyncExchangeAgainstCurl(benchmark::State& state) {
  Rig rig;
  std::ofstream(rig.dir / "put.json", std::ios::binary) << rig.remote;
  if (rig.ours() <= 0 || rig.curl() <= 0) {
    state.SkipWithError("the warm-up exchange or curl failed");
    return;
  }
  nginx_curl_bench::AgainstCurl r;
  if (nginx_curl_bench::run_against_curl(
          state, rig.mib, [&] { return rig.curl(); }, [&] { return rig.ours(); }, "exchange failed", r)) {
    state.counters["snapshot_mib"] = rig.mib;
    state.counters["mib_per_s"] = nginx_curl_bench::median(r.ours);
    state.counters["curl_mib_per_s"] = nginx_curl_bench::median(r.curls);
    state.counters["ratio_to_curl"] = nginx_curl_bench::median(r.ratios);
    state.counters["ratio_least"] = *std::min_element(r.ratios.begin(), r.ratios.end());
  }
  std::error_code ec;
  std::filesystem::remove_all(rig.dir, ec);
}
BENCHMARK(BM_SyncExchangeAgainstCurl)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);

// The same pair with the exchange's HTTP alone: how much of the gap is the documents' own work.
void BM_SyncTransfersAgainstCurl(benchmark::State& state) {
  Rig rig;
  std::ofstream(rig.dir / "put.json", std::ios::binary) << rig.remote;
  if (rig.transfers() <= 0 || rig.curl() <= 0) {
    state.SkipWithError("the warm-up transfers or curl failed");
    return;
  }
  nginx_curl_bench::AgainstCurl r;
  if (nginx_curl_bench::run_against_curl(
          state, rig.mib, [&] { return rig.curl(); }, [&] { return rig.transfers(); }, "transfers failed", r)) {
    state.counters["mib_per_s"] = nginx_curl_bench::median(r.ours);
    state.counters["curl_mib_per_s"] = nginx_curl_bench::median(r.curls);
    state.counters["ratio_to_curl"] = nginx_curl_bench::median(r.ratios);
  }
  std::error_code ec;
  std::filesystem::remove_all(rig.dir, ec);
}
BENCHMARK(BM_SyncTransfersAgainstCurl)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);

// The exchange's document work alone, step by step: both reads, the merge and the writer.
void BM_SyncDocumentWork(benchmark::State& state) {
  unsigned count = 16000;
  std::string remote;
  for (;; count -= 250) {
    try {
      remote = snapshot("device-remote-0001", count, 0);
    } catch (const st::StoreFailure&) {
      continue;
    }
    if (remote.size() <= 4100000) break;
  }
  const std::string local = snapshot("device-local-00001", count, 5);
  double read_ms = 0, merge_ms = 0, write_ms = 0;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::vector<st::SyncSnapshot> peers;
    peers.push_back(st::parse_sync_snapshot(remote));
    peers.push_back(st::parse_sync_snapshot(local));
    const auto t1 = Clock::now();
    auto merged = st::merge_sync_snapshots("device-local-00001", std::move(peers));
    const auto t2 = Clock::now();
    auto bytes = st::encode_sync_snapshot(merged);
    const auto t3 = Clock::now();
    benchmark::DoNotOptimize(bytes.data());
    read_ms += ms(t1 - t0);
    merge_ms += ms(t2 - t1);
    write_ms += ms(t3 - t2);
    state.SetIterationTime(std::chrono::duration<double>(t3 - t0).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["records"] = count;
  state.counters["two_reads_ms"] = read_ms / n;
  state.counters["merge_ms"] = merge_ms / n;
  state.counters["write_ms"] = write_ms / n;
}
BENCHMARK(BM_SyncDocumentWork)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
