// A folder of 10,000 items listed through media_server_list against the Jellyfin fake on
// loopback (50 pages of 200: the requests, lower-cased keys, the models, the entries, the sort),
// paired with one keep-alive curl process fetching the same 50 page URLs with the same
// authorization to /dev/null. Signing in and the folder index are done before the timed part,
// so each timed listing asks for the child pages only (checked on the fake's request log).
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fake_media_servers/fake_media_servers.h"
#include "support/jellyfin_library.h"
#include "support/nginx_curl_bench.h"
#include "zandrel/remote_sources/media_server_listing.h"
#include "zandrel/shared/io_runtime.h"

namespace {

namespace rs = zandrel::remote;
using nginx_curl_bench::Clock;
using testing_support::FakeJellyfinServer;
using testing_support::FakeRequest;
using testing_support::JellyfinItem;

constexpr int kItems = 10000;
constexpr int kPages = kItems / static_cast<int>(rs::MEDIA_SERVER_PAGE_SIZE);
const std::string kFolder = "4f1c9e2ab7d0435e8c6a1b2d3e4f5a6b";

zandrel::IoRuntime& runtime() { return *std::get<zandrel::IoRuntime*>(zandrel::shared_io_runtime()); }

template <class T>
T run(rs::Task<T> task) {
  return asio::co_spawn(runtime().executor(), std::move(task), asio::use_future).get();
}

// The header lines a request carried that curl is to send as well (its authorization); the
// connection's own lines (host, length, encoding, keep-alive) curl writes itself.
std::vector<std::string> auth_lines(const FakeRequest& r) {
  std::vector<std::string> out;
  for (const auto& line : r.header_lines) {
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "host" || name == "content-length" || name == "connection" || name == "accept-encoding" ||
        name == "te" || name == "user-agent" || name == "accept")
      continue;
    out.push_back(line);
  }
  return out;
}

// A curl config file value, quoted.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

struct Rig {
  Rig() {
    server.add_user({"u1", "alice", "pw"});
    JellyfinItem view;
    view.id = kFolder;
    view.name = "Movies";
    view.type = "CollectionFolder";
    view.is_folder = true;
    view.view = true;
    server.add_item(view);
    for (int i = 0; i < kItems; ++i) server.add_item(jellyfin_library::child(kFolder, static_cast<unsigned>(i)));

    rs::RemoteServerConfig config;
    config.id = "Srv-1";
    config.baseUrl = server.base_url();
    config.allowInsecureHttp = true;
    config.kind = "jellyfin";
    auto native = rs::build_sources_http_client();
    auto url = zandrel::parse_url(server.base_url());
    if (!native || !url) std::abort();
    backend = rs::new_media_server_backend(config, *url, *native, "bench-1");
    credentials.username = "alice";
    credentials.password = "pw";
    // Signs in and lists the views, which records the folder's kind: the listings below ask
    // for its pages only.
    if (!run(rs::media_server_list(backend, credentials, "/"))) std::abort();
  }
  ~Rig() { std::filesystem::remove(config_path); }

  // One listing of the folder; its time in seconds, or -1 when it failed or sent other than
  // the folder's pages (the routes are checked by check_log, outside the timed part).
  double ours() {
    const size_t before = server.request_count();
    const auto start = Clock::now();
    auto entries = run(rs::media_server_list(backend, credentials, "/" + kFolder));
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!entries) return failed(rs::to_string(entries.error()));
    if (entries->size() != static_cast<size_t>(kItems)) return failed(std::to_string(entries->size()) + " entries");
    if (server.request_count() != before + kPages)
      return failed(std::to_string(server.request_count() - before) + " requests");
    benchmark::DoNotOptimize(entries->data());
    return s;
  }

  // Every request from `from` on was a child page answered 200.
  bool check_log(size_t from) const {
    const auto log = server.requests();
    for (size_t i = from; i < log.size(); ++i) {
      if (log[i].route != FakeJellyfinServer::kChildren || log[i].status != 200) {
        failed("asked " + log[i].target + " (" + std::to_string(log[i].status) + ")");
        return false;
      }
    }
    return true;
  }

  static double failed(const std::string& why) {
    std::fprintf(stderr, "listing: %s\n", why.c_str());
    return -1;
  }

  // The page URLs and authorization of our last listing, as a curl config file.
  void record_for_curl() {
    const auto log = server.requests(FakeJellyfinServer::kChildren);
    if (log.size() < static_cast<size_t>(kPages)) std::abort();
    std::string text;
    for (const auto& line : auth_lines(log.back())) text += "header = " + quoted(line) + "\n";
    for (size_t i = log.size() - kPages; i < log.size(); ++i) {
      text += "url = " + quoted("http://127.0.0.1:" + std::to_string(server.port()) + log[i].target) + "\n";
      text += "output = \"/dev/null\"\n";
    }
    char tmpl[] = "/dev/shm/zandrel-listing-bench-XXXXXX";
    const int fd = ::mkstemp(tmpl);  // 0600: the file holds the session's token
    if (fd < 0) std::abort();
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    ::close(fd);
    config_path = tmpl;
  }

  // One curl process fetching the pages over one connection; its time, or -1 on failure.
  double curl() const {
    const size_t before = server.request_count();
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/usr/bin/curl", "curl", "-s", "-f", "-K", config_path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (status != 0 || server.request_count() != before + kPages) return -1;
    return s;
  }

  FakeJellyfinServer server;
  std::shared_ptr<rs::MediaServerBackend> backend;
  rs::RemoteCredentials credentials;
  std::string config_path;
};

void BM_ListingAgainstCurl(benchmark::State& state) {
  Rig rig;
  const size_t warm = rig.server.request_count();
  if (rig.ours() <= 0 || !rig.check_log(warm)) {
    state.SkipWithError("the warm-up listing failed or asked for more than the pages");
    return;
  }
  rig.record_for_curl();
  nginx_curl_bench::AgainstCurl r;
  if (!nginx_curl_bench::run_against_curl(
          state, kPages, [&] { return rig.curl(); }, [&] { return rig.ours(); }, "listing failed", r))
    return;
  if (!rig.check_log(warm)) {
    state.SkipWithError("a request other than the folder's pages");
    return;
  }
  state.counters["pages_per_s"] = nginx_curl_bench::median(r.ours);
  state.counters["curl_pages_per_s"] = nginx_curl_bench::median(r.curls);
  state.counters["ratio_to_curl"] = nginx_curl_bench::median(r.ratios);
  state.counters["ratio_least"] = *std::min_element(r.ratios.begin(), r.ratios.end());
  state.counters["ratio_most"] = *std::max_element(r.ratios.begin(), r.ratios.end());
}
BENCHMARK(BM_ListingAgainstCurl)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
