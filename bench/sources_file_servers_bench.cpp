// File-server listings through the exports as a host runs them (SourcesClient.new, execute, the
// reply's future), each paired with the curl program on loopback:
//  - an AList folder of 10,000 files, ten pages of 1,000 by execute, against one keep-alive curl
//    POSTing the same ten bodies with the same token: goal a throughput of at least 0.6x curl's;
//  - a WebDAV folder of 3,000 files on Debian's apache2 under Basic, one PROPFIND with Depth 1
//    by execute, against one `curl -X PROPFIND`: goal at least 0.8x curl's speed.
// Each iteration runs both sides, in turns of order; the counters give medians and ranges. What
// each side sent is checked outside the timed part (the fake's log; apache2 has none we read,
// so the listing's size stands for it).
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "dav_peer/dav_peer.h"
#include "fake_alist/fake_alist_server.h"
#include "support/sources_bench_host.h"

namespace {

using namespace sources_bench;
using Clock = std::chrono::steady_clock;
using testing_support::FakeAlistServer;
using zandrel::ffi::Bytes;

constexpr int kAlistFiles = 10000;
constexpr size_t kAlistPages = 10;
constexpr int kDavFiles = 3000;

// The number of entries of a listing's payload, or -1.
long entries_of(const Reply& reply) {
  if (!reply.ok) return -1;
  const auto entries = nlohmann::json::parse(reply.payload, nullptr, false);
  return entries.is_array() ? static_cast<long>(entries.size()) : -1;
}

// ---- curl ----

// A curl config file of one or more transfers over one connection; 0600 on tmpfs, since it holds
// a token or a password. Gone with the object.
class CurlConfig {
 public:
  explicit CurlConfig(const std::string& text) {
    char tmpl[] = "/dev/shm/zandrel-file-servers-bench-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) std::abort();
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    ::close(fd);
    path_ = tmpl;
  }
  ~CurlConfig() { std::filesystem::remove(path_); }
  CurlConfig(const CurlConfig&) = delete;
  CurlConfig& operator=(const CurlConfig&) = delete;

  // One curl process; its time in seconds (its start counts), or -1 when it failed.
  double run() const {
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/usr/bin/curl", "curl", "-s", "-f", "--noproxy", "*", "-K", path_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    return status == 0 ? s : -1;
  }

 private:
  std::string path_;
};

// ---- Pairs and figures ----

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Both sides back to back, curl first on even turns; the iteration time is ours. The counters:
// the medians of each side, of their ratio (curl's time over ours: ours as a share of curl's
// speed) and its range. False after a failure.
template <class Curl, class Ours>
void run_pairs(benchmark::State& state, Curl&& curl, Ours&& ours) {
  std::vector<double> a_s, b_s, ratios;
  for (auto _ : state) {
    double a = 0, b = 0;
    if (a_s.size() % 2 == 0) {
      a = curl();
      b = ours();
    } else {
      b = ours();
      a = curl();
    }
    if (a <= 0 || b <= 0) {
      state.SkipWithError(b <= 0 ? "execute failed or sent other requests" : "curl failed");
      return;
    }
    a_s.push_back(a);
    b_s.push_back(b);
    ratios.push_back(a / b);
    state.SetIterationTime(b);
  }
  state.counters["ms"] = median(b_s) * 1e3;
  state.counters["curl_ms"] = median(a_s) * 1e3;
  state.counters["ratio_to_curl"] = median(ratios);
  state.counters["ratio_least"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_most"] = *std::max_element(ratios.begin(), ratios.end());
}

std::string config_json(const std::string& kind, const std::string& base) {
  return nlohmann::json{
      {"id", "srv-1"}, {"baseUrl", base}, {"username", nullptr}, {"allowInsecureHttp", true}, {"kind", kind}}
      .dump();
}

// ---- AList: ten pages ----

void BM_AlistPagesAgainstCurl(benchmark::State& state) {
  FakeAlistServer server;
  server.add_user("alice", "pw");
  server.add_node({.path = "/movies", .is_dir = true});
  for (int i = 0; i < kAlistFiles; ++i) {
    testing_support::AlistNode file;
    file.path = "/movies/Episode " + std::to_string(i) + " - The Long Voyage.mkv";
    file.size = 1000000000 + i;
    server.add_node(std::move(file));
  }
  const uint64_t client = library().client(config_json("alist", server.base_url()));
  const std::string operation = R"({"operation":"list","path":"/movies"})";
  const std::string credentials = R"({"username":"alice","password":"pw"})";
  auto ours = [&]() -> double {
    const size_t before = server.requests(FakeAlistServer::kList).size();
    const auto start = Clock::now();
    auto payload = execute(client, operation, credentials);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    const size_t pages = server.requests(FakeAlistServer::kList).size() - before;
    if (entries_of(payload) != kAlistFiles || pages != kAlistPages) {
      std::fprintf(stderr, "listing: %ld entries in %zu pages\n", entries_of(payload), pages);
      return -1;
    }
    return s;
  };
  // The first run signs in (its first page is refused, then sent again); the ten pages of the
  // second are what curl sends again.
  if (entries_of(execute(client, operation, credentials)) != kAlistFiles || ours() <= 0) {
    state.SkipWithError("the first listings failed");
    library().free_client(client);
    return;
  }
  auto pages = server.requests(FakeAlistServer::kList);
  pages.erase(pages.begin(), pages.end() - kAlistPages);
  std::string text;
  for (size_t i = 0; i < pages.size(); ++i) {
    if (i) text += "next\n";
    text += "url = " + curl_quoted(server.url("/api/fs/list")) + "\n";
    text += "header = " + curl_quoted("Authorization: " + pages[i].header("authorization")) + "\n";
    text += "header = \"Content-Type: application/json\"\n";
    text += "data-binary = " + curl_quoted(pages[i].body) + "\n";
    text += "output = \"/dev/null\"\n";
  }
  const CurlConfig curl(text);
  auto curls = [&]() -> double {
    const size_t before = server.requests(FakeAlistServer::kList).size();
    const double s = curl.run();
    return server.requests(FakeAlistServer::kList).size() == before + kAlistPages ? s : -1;
  };
  run_pairs(state, curls, ours);
  if (!server.unexpected_requests().empty()) state.SkipWithError("a request the fake does not serve");
  library().free_client(client);
}
BENCHMARK(BM_AlistPagesAgainstCurl)->UseManualTime()->Iterations(21)->Unit(benchmark::kMillisecond);

// ---- WebDAV: one folder on apache2 ----

void BM_DavListingAgainstCurl(benchmark::State& state) {
  testing_support::ApacheDavPeer dav({.basic_user = std::make_pair(std::string("u"), std::string("p"))});
  if (!dav.error().empty()) {
    state.SkipWithError(dav.error().c_str());
    return;
  }
  dav.make_folder("Movies");
  for (int i = 0; i < kDavFiles; ++i) dav.write_file("Movies/Episode " + std::to_string(i) + " - Café.mkv", "x");
  const uint64_t client = library().client(config_json("webdav", dav.url("/")));
  const std::string operation = R"({"operation":"list","path":"/Movies"})";
  const std::string credentials = R"({"username":"u","password":"p"})";
  auto ours = [&]() -> double {
    const auto start = Clock::now();
    auto payload = execute(client, operation, credentials);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    return entries_of(payload) == kDavFiles ? s : -1;
  };
  if (ours() <= 0) {
    state.SkipWithError("the first listing failed");
    library().free_client(client);
    return;
  }
  // "Basic dTpw" is u:p, as our client sends it.
  const CurlConfig curl("request = \"PROPFIND\"\nurl = " + curl_quoted(dav.url("/Movies")) +
                        "\nheader = \"Depth: 1\"\nheader = \"Authorization: Basic dTpw\"\noutput = \"/dev/null\"\n");
  run_pairs(
      state, [&] { return curl.run(); }, ours);
  library().free_client(client);
}
BENCHMARK(BM_DavListingAgainstCurl)->UseManualTime()->Iterations(21)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
