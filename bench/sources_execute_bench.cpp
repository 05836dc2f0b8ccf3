// A sources client driven through the exports as a host drives it (SourcesClient.new, execute,
// the reply's future), against the Jellyfin fake on loopback, each paired with the curl program:
//  - a warm resolve (signed in by a first one) with the playback information, item and segments
//    routes each answering 100 ms late, against one curl GET of the playback information URL
//    with the same 100 ms: the three requests overlap, so the goal is a p50 of at most 1.3x
//    curl's;
//  - the episodes of a 2,000-episode series (ten pages of 200), against one keep-alive curl
//    fetching the same ten page URLs: goal a throughput of at least 0.6x curl's;
//  - a 10,000-item folder (50 pages of 200, about 4.8 MB of JSON) listed to its entries, against
//    python3's json.loads of the same 50 bodies alone (timed inside python, its start left out):
//    goal at most 0.7x; and a request of a small answer (the views) through execute against
//    curl's time_total for the same URL: goal at most 1.5x. The answers are recorded from the
//    fake once and then served from memory, so neither side carries the fake's writing of them.
// Each iteration runs both sides, in turns of order; the counters give medians and ranges. The
// requests each side sent are checked on the fake's log outside the timed part.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "fake_media_servers/fake_media_servers.h"
#include "support/jellyfin_library.h"
#include "support/sources_bench_host.h"

namespace {

using namespace sources_bench;
using Clock = std::chrono::steady_clock;
using testing_support::FakeJellyfinServer;
using testing_support::FakeRequest;
using testing_support::JellyfinItem;
using zandrel::ffi::Bytes;

constexpr std::chrono::milliseconds kRouteDelay{100};
constexpr int kEpisodes = 2000;
constexpr int kEpisodePages = kEpisodes / 200;
const std::string kSeries = "5d2e8f1a9b3c4d6e8f0a1b2c3d4e5f6a";
const std::string kMovie = "a1b2c3d4e5f60718293a4b5c6d7e8f90";

// ---- curl ----

// The header lines a request carried that curl is to send as well (its authorization); the
// connection's own lines curl writes itself.
std::vector<std::string> auth_lines(const FakeRequest& r) {
  std::vector<std::string> out;
  for (const auto& line : r.header_lines) {
    std::string name = line.substr(0, line.find(':'));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "authorization" || name.rfind("x-emby-", 0) == 0) out.push_back(line);
  }
  return out;
}

// A curl config file asking for the requests' targets over one connection with the first one's
// authorization; 0600 on tmpfs, since it holds the session's token. Gone with the object.
class CurlConfig {
 public:
  CurlConfig(uint16_t port, const std::vector<FakeRequest>& requests) {
    std::string text;
    for (const auto& line : auth_lines(requests.front())) text += "header = " + curl_quoted(line) + "\n";
    for (const auto& r : requests) {
      text += "url = " + curl_quoted("http://127.0.0.1:" + std::to_string(port) + r.target) + "\n";
      text += "output = \"/dev/null\"\n";
    }
    char tmpl[] = "/dev/shm/zandrel-execute-bench-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) std::abort();
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    ::close(fd);
    path_ = tmpl;
  }
  ~CurlConfig() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }
  CurlConfig(const CurlConfig&) = delete;
  CurlConfig& operator=(const CurlConfig&) = delete;

  // One curl process fetching the URLs; its time in seconds (the start counts), or -1 when it
  // failed or the server saw another number of requests.
  double run(const FakeJellyfinServer& server, size_t requests) const {
    const size_t before = server.request_count();
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/usr/bin/curl", "curl", "-s", "-f", "--noproxy", "*", "-K", path_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (status != 0 || server.request_count() != before + requests) return -1;
    return s;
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

struct Pairs {
  std::vector<double> ours, curls, starts;  // seconds
};

// Each iteration runs both sides back to back, curl first on even turns, so that a change of the
// machine's load falls on both; then curl once more for one small answer the fake gives at once,
// which is about what curl's own start and connection cost. The iteration time is ours. False
// after a failure.
template <class Curl, class Ours, class Start>
bool run_pairs(benchmark::State& state, Curl&& curl, Ours&& ours, Start&& start, Pairs& out) {
  for (auto _ : state) {
    double a = 0, b = 0;
    if (out.ours.size() % 2 == 0) {
      a = curl();
      b = ours();
    } else {
      b = ours();
      a = curl();
    }
    const double c = start();
    if (a <= 0 || b <= 0 || c <= 0) {
      state.SkipWithError(b <= 0 ? "execute failed or sent other requests" : "curl failed");
      return false;
    }
    out.curls.push_back(a);
    out.ours.push_back(b);
    out.starts.push_back(c);
    state.SetIterationTime(b);
  }
  return true;
}

// curl's run of one answer the fake gives at once, without a token.
CurlConfig start_config(const FakeJellyfinServer& server) {
  FakeRequest info;
  info.target = "/System/Info/Public";
  return CurlConfig(server.port(), {info});
}

void range_counters(benchmark::State& state, const std::string& name, const std::vector<double>& v) {
  state.counters[name + "_least"] = *std::min_element(v.begin(), v.end());
  state.counters[name + "_most"] = *std::max_element(v.begin(), v.end());
}

// ---- The server ----

std::string config_json(const std::string& base_url) {
  return nlohmann::json{
      {"id", "srv-1"}, {"baseUrl", base_url}, {"username", "alice"}, {"allowInsecureHttp", true}, {"kind", "jellyfin"}}
      .dump();
}

const std::string kPassword = R"({"username":"alice","password":"pw"})";

// The routes of the requests from `from` on, or "" when one was not answered 200.
std::vector<std::string> routes_since(const FakeJellyfinServer& server, size_t from) {
  std::vector<std::string> out;
  const auto log = server.requests();
  for (size_t i = from; i < log.size(); ++i) out.push_back(log[i].status == 200 ? log[i].route : std::string());
  return out;
}

// A film as a server holds one: a direct-play source with its video, audio and two external
// subtitles, chapters, a server intro, user data and the members the models skip.
JellyfinItem film() {
  JellyfinItem it;
  it.id = kMovie;
  it.name = "The Long Voyage";
  it.type = "Movie";
  it.is_folder = false;
  it.parent_id = "lib";
  it.overview = "A crew leaves port at dawn; a storm follows them for three days and the charts go missing.";
  it.production_year = 1958;
  it.community_rating = 7.4;
  it.run_time_ticks = 64800000000ll;  // 108 minutes
  it.playback_position_ticks = 12000000000ll;
  it.played = false;
  it.last_played_date = "2024-01-02T03:04:05.0000000Z";
  it.primary_image_tag = "3f9a0c1d2e4b";
  it.backdrop_image_tags = {"7c1e2d3f4a5b"};
  testing_support::JellyfinMediaSource source{"src-1", true, {}};
  auto stream = [](const char* type, const char* codec, bool external, int64_t index, const char* title) {
    testing_support::JellyfinStream st;
    st.type = type;
    st.codec = codec;
    st.is_external = external;
    st.index = index;
    if (title) st.display_title = title;
    return st;
  };
  source.streams = {stream("Video", "h264", false, 0, nullptr), stream("Audio", "eac3", false, 1, nullptr),
                    stream("Subtitle", "srt", true, 2, "English"), stream("Subtitle", "ass", true, 3, "Français"),
                    stream("Subtitle", "PGSSUB", false, 4, nullptr)};
  it.media_sources = {source, {"src-2", false, {}}};
  it.play_session_id = "ps-bench";
  it.segments = {{"Intro", 600000000, 1500000000}, {"Outro", 62000000000ll, 64800000000ll}};
  it.chapters = {{0, std::string("Opening"), std::nullopt},
                 {600000000, std::string("Titles"), std::string("IntroStart")},
                 {1500000000, std::string("Harbour"), std::string("IntroEnd")},
                 {30000000000ll, std::string("The Storm"), std::nullopt}};
  it.extra = {{"Etag", "9d8c7b6a"},
              {"DateCreated", "2023-11-14T22:13:20.0000000Z"},
              {"SortName", "Long Voyage"},
              {"PremiereDate", "1958-03-04T00:00:00.0000000Z"},
              {"OfficialRating", "PG"},
              {"Genres", {"Drama", "Adventure"}},
              {"ProviderIds", {{"Tmdb", "1000"}, {"Imdb", "tt0000001"}}},
              {"LocationType", "FileSystem"},
              {"MediaType", "Video"}};
  return it;
}

JellyfinItem library_view() {
  JellyfinItem view;
  view.id = "lib";
  view.name = "Films";
  view.type = "CollectionFolder";
  view.is_folder = true;
  view.view = true;
  return view;
}

// ---- The warm resolve ----

struct ResolveRig {
  ResolveRig() {
    server.add_user({"u1", "alice", "pw"});
    server.add_item(library_view());
    server.add_item(film());
    client = library().client(config_json(server.base_url()), "bench-1");
    if (!client) std::abort();
  }
  ~ResolveRig() {
    if (client) library().free_client(client);
  }

  // The film's entry as the host got it from listings; a first resolve signs in. False when a
  // step failed.
  bool warm_up() {
    Reply views = execute(client, R"({"operation":"list","path":"/"})", kPassword);
    if (!views.ok || !views.credentials) return false;
    credentials = *views.credentials;  // stored by the host, as a host does
    const auto view = nlohmann::json::parse(views.payload).at(0);
    Reply films = execute(client, nlohmann::json{{"operation", "list"}, {"path", view.at("path")}}.dump(), credentials);
    if (!films.ok) return false;
    const auto entry = nlohmann::json::parse(films.payload).at(0);
    operation =
        nlohmann::json{{"operation", "resolve"}, {"entry", entry}, {"siblings", nlohmann::json::array()}}.dump();
    for (const char* route :
         {FakeJellyfinServer::kPlaybackInfo, FakeJellyfinServer::kItem, FakeJellyfinServer::kSegments}) {
      server.script(route, {.before_answer = [] { std::this_thread::sleep_for(kRouteDelay); }, .times = 0});
    }
    return ours() > 0;
  }

  // One resolve; its time in seconds, or -1 when it failed or sent other than the three routes.
  double ours() {
    const size_t before = server.request_count();
    const auto start = Clock::now();
    Reply r = execute(client, operation, credentials);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!r.ok) return -1;
    auto routes = routes_since(server, before);
    std::sort(routes.begin(), routes.end());
    const std::vector<std::string> want = {FakeJellyfinServer::kItem, FakeJellyfinServer::kPlaybackInfo,
                                           FakeJellyfinServer::kSegments};
    if (routes != want) {
      std::fprintf(stderr, "resolve sent %zu requests\n", routes.size());
      return -1;
    }
    // The server's closing credits (from 6,200 s), which no chapter marks: its segments came in
    // time.
    if (r.payload.find("\"startMs\":6200000") == std::string::npos ||
        r.payload.find("/Videos/" + kMovie + "/stream") == std::string::npos) {
      std::fprintf(stderr, "resolve reply: %s\n", r.payload.c_str());
      return -1;
    }
    benchmark::DoNotOptimize(r.payload.data());
    return s;
  }

  FakeJellyfinServer server;
  uint64_t client = 0;
  std::string credentials;
  std::string operation;
};

void BM_WarmResolveAgainstCurl(benchmark::State& state) {
  ResolveRig rig;
  if (!rig.warm_up()) {
    state.SkipWithError("the listings or the first resolve failed");
    return;
  }
  const auto infos = rig.server.requests(FakeJellyfinServer::kPlaybackInfo);
  const CurlConfig curl(rig.server.port(), {infos.back()});
  Pairs p;
  const CurlConfig start = start_config(rig.server);
  if (!run_pairs(
          state, [&] { return curl.run(rig.server, 1); }, [&] { return rig.ours(); },
          [&] { return start.run(rig.server, 1); }, p))
    return;
  std::vector<double> ratios;
  for (size_t i = 0; i < p.ours.size(); ++i) ratios.push_back(p.ours[i] / p.curls[i]);
  std::vector<double> ours_ms, curl_ms;
  for (double s : p.ours) ours_ms.push_back(s * 1e3);
  for (double s : p.curls) curl_ms.push_back(s * 1e3);
  state.counters["p50_ms"] = median(ours_ms);
  state.counters["curl_p50_ms"] = median(curl_ms);
  state.counters["p50_over_curl"] = median(ours_ms) / median(curl_ms);
  range_counters(state, "ms", ours_ms);
  range_counters(state, "curl_ms", curl_ms);
  range_counters(state, "pair_ratio", ratios);
  // The same with curl's start and connection taken out of each of its runs.
  std::vector<double> unstarted;
  for (size_t i = 0; i < p.ours.size(); ++i) unstarted.push_back(p.ours[i] / (p.curls[i] - p.starts[i]));
  state.counters["curl_start_ms"] = median(p.starts) * 1e3;
  state.counters["over_curl_unstarted"] = median(unstarted);
  if (!rig.server.unexpected_requests().empty()) state.SkipWithError("a request the fake does not serve");
}
BENCHMARK(BM_WarmResolveAgainstCurl)->UseManualTime()->Iterations(21)->Unit(benchmark::kMillisecond);

// ---- The episodes of a long series ----

std::string hex_id(unsigned i) { return bench_ids::hex_id(i, 0x5eed); }

// Twenty seasons of a hundred episodes, listed by the server in its own order.
JellyfinItem episode(unsigned i) {
  static const char* const kTitles[] = {"Pilot",    "Été indien", "zero Hour", "Ärger",       "Night Shift",
                                        "ökologie", "Águas",      "Ночь",      "a Quiet Day", "東京"};
  JellyfinItem it;
  it.id = hex_id(i);
  it.series_id = kSeries;
  it.season_id = "season-" + std::to_string(i / 100 + 1);
  it.parent_id = it.season_id;
  it.name = std::string(kTitles[i % 10]) + " " + std::to_string(i);
  it.type = "Episode";
  it.is_folder = false;
  it.parent_index_number = i / 100 + 1;
  it.index_number = i % 100 + 1;
  it.overview =
      "The crew finds the charts, loses them again and argues about the way home. No. " + std::to_string(i) + ".";
  it.production_year = 2001 + i / 100;
  it.community_rating = 6.0 + (i % 40) / 10.0;
  it.run_time_ticks = 26000000000ll + i;
  it.playback_position_ticks = i % 4 ? 0 : 6000000000ll;
  it.played = i % 3 == 0;
  if (i % 3) it.last_played_date = "2024-01-02T03:04:05.0000000Z";
  it.primary_image_tag = hex_id(i + 100000);
  it.extra = {{"Etag", hex_id(i + 200000)},
              {"SeriesName", "The Long Voyage"},
              {"SeasonName", "Season " + std::to_string(i / 100 + 1)},
              {"DateCreated", "2023-11-14T22:13:20.0000000Z"},
              {"PremiereDate", "2021-03-04T00:00:00.0000000Z"},
              {"ProviderIds", {{"Tvdb", std::to_string(5000 + i)}}},
              {"LocationType", "FileSystem"},
              {"MediaType", "Video"}};
  return it;
}

struct EpisodesRig {
  EpisodesRig() {
    server.add_user({"u1", "alice", "pw"});
    server.add_item(library_view());
    JellyfinItem series;
    series.id = kSeries;
    series.name = "The Long Voyage";
    series.type = "Series";
    series.is_folder = true;
    series.parent_id = "lib";
    server.add_item(series);
    for (unsigned i = 0; i < kEpisodes; ++i) server.add_item(episode(i));
    client = library().client(config_json(server.base_url()), "bench-1");
    if (!client) std::abort();
    operation = nlohmann::json{{"operation", "episodes"}, {"series", kSeries}}.dump();
  }
  ~EpisodesRig() {
    if (client) library().free_client(client);
  }

  // Signs in with the password and keeps the credentials handed back, as a host stores them.
  bool warm_up() {
    Reply first = execute(client, operation, kPassword);
    if (!first.ok || !first.credentials) return false;
    credentials = *first.credentials;
    return ours() > 0;
  }

  // One episodes operation; its time, or -1 when it failed or sent other than the ten pages.
  double ours() {
    const size_t before = server.request_count();
    const auto start = Clock::now();
    Reply r = execute(client, operation, credentials);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!r.ok) return -1;
    const auto routes = routes_since(server, before);
    if (routes != std::vector<std::string>(kEpisodePages, FakeJellyfinServer::kEpisodes)) {
      std::fprintf(stderr, "episodes sent %zu requests\n", routes.size());
      return -1;
    }
    const auto entries = nlohmann::json::parse(r.payload, nullptr, false);
    if (!entries.is_array() || entries.size() != static_cast<size_t>(kEpisodes)) {
      std::fprintf(stderr, "episodes: %zu entries\n", entries.is_array() ? entries.size() : 0);
      return -1;
    }
    return s;
  }

  FakeJellyfinServer server;
  uint64_t client = 0;
  std::string credentials;
  std::string operation;
};

void BM_EpisodesAgainstCurl(benchmark::State& state) {
  EpisodesRig rig;
  if (!rig.warm_up()) {
    state.SkipWithError("the first episodes operation failed");
    return;
  }
  auto pages = rig.server.requests(FakeJellyfinServer::kEpisodes);
  pages.erase(pages.begin(), pages.end() - kEpisodePages);
  const CurlConfig curl(rig.server.port(), pages);
  Pairs p;
  const CurlConfig start = start_config(rig.server);
  if (!run_pairs(
          state, [&] { return curl.run(rig.server, kEpisodePages); }, [&] { return rig.ours(); },
          [&] { return start.run(rig.server, 1); }, p))
    return;
  std::vector<double> ours, curls, ratios;
  for (size_t i = 0; i < p.ours.size(); ++i) {
    ours.push_back(kEpisodePages / p.ours[i]);
    curls.push_back(kEpisodePages / p.curls[i]);
    ratios.push_back(p.curls[i] / p.ours[i]);
  }
  state.counters["pages_per_s"] = median(ours);
  state.counters["curl_pages_per_s"] = median(curls);
  state.counters["ratio_to_curl"] = median(ratios);
  range_counters(state, "pages_per_s", ours);
  range_counters(state, "curl_pages_per_s", curls);
  range_counters(state, "ratio", ratios);
  std::vector<double> unstarted;
  for (size_t i = 0; i < p.ours.size(); ++i) unstarted.push_back((p.curls[i] - p.starts[i]) / p.ours[i]);
  state.counters["curl_start_ms"] = median(p.starts) * 1e3;
  state.counters["ratio_curl_unstarted"] = median(unstarted);
  if (!rig.server.unexpected_requests().empty()) state.SkipWithError("a request the fake does not serve");
}
BENCHMARK(BM_EpisodesAgainstCurl)->UseManualTime()->Iterations(21)->Unit(benchmark::kMillisecond);

// ---- A 10,000-item folder ----

constexpr int kListed = 10000;
constexpr int kListedPages = kListed / 200;
const std::string kListedFolder = "4f1c9e2ab7d0435e8c6a1b2d3e4f5a6b";

// A program's standard output, or none when it could not run or failed. Spawned, not forked:
// a fork leaves every page of this process copy-on-write, and the listing that runs next would
// pay a page fault for each page it writes.
std::optional<std::string> output_of(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; spawned == 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// Reads the page files named on its command line, then prints the seconds json.loads took for
// all of them, the reading left out.
constexpr const char* kPythonParse = R"(import json, sys, time
docs = [open(p, 'rb').read() for p in sys.argv[1:]]
start = time.perf_counter()
for d in docs:
    json.loads(d)
print(time.perf_counter() - start)
)";

// The folder's pages are recorded from the fake once and then answered by a peer from memory,
// so that neither side's figure carries the fake's writing of its replies.
const char* const kViews = R"({"operation":"list","path":"/"})";

struct ListingRig {
  ListingRig() {
    server.add_user({"u1", "alice", "pw"});
    JellyfinItem view = library_view();
    view.id = kListedFolder;
    server.add_item(view);
    for (unsigned i = 0; i < kListed; ++i) server.add_item(jellyfin_library::child(kListedFolder, i));
    client = library().client(config_json(server.base_url()), "bench-1");
    if (!client) std::abort();
    char tmpl[] = "/dev/shm/zandrel-listing-pages-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    pages_dir = tmpl;
  }
  ~ListingRig() {
    if (client) library().free_client(client);
    if (recorded_client) library().free_client(recorded_client);
    std::filesystem::remove_all(pages_dir);
  }

  // Signs in, finds the folder's path among the views and lists it from the fake; keeps the
  // pages' bodies (fetched once more by curl, for python and the peer) and then lists them
  // from the peer once.
  bool warm_up() {
    Reply views = execute(client, R"({"operation":"list","path":"/"})", kPassword);
    if (!views.ok || !views.credentials) return false;
    credentials = *views.credentials;
    const auto view = nlohmann::json::parse(views.payload).at(0);
    operation = nlohmann::json{{"operation", "list"}, {"path", view.at("path")}}.dump();
    if (!execute(client, operation, credentials).ok) return false;
    // Every GET the client sent (the views, the folder's pages) is fetched once more with its
    // authorization and kept; the last pages are the timed listing's.
    std::vector<FakeRequest> gets;
    for (const auto& r : server.requests()) {
      if (r.method == "GET" && r.status == 200) gets.push_back(r);
    }
    if (gets.size() < static_cast<size_t>(kListedPages)) return false;
    std::vector<FakeRequest> log(gets.end() - kListedPages, gets.end());
    for (const auto& r : log) {
      if (r.route != FakeJellyfinServer::kChildren) return false;
    }
    std::string text;
    for (const auto& line : auth_lines(log.front())) text += "header = " + curl_quoted(line) + "\n";
    std::vector<std::string> files;
    for (size_t i = 0; i < gets.size(); ++i) {
      const std::string file = pages_dir + "/answer-" + std::to_string(i) + ".json";
      text += "url = " + curl_quoted("http://127.0.0.1:" + std::to_string(server.port()) + gets[i].target) + "\n";
      text += "output = " + curl_quoted(file) + "\n";
      files.push_back(file);
    }
    const std::string config = pages_dir + "/fetch.conf";
    {
      const int fd = ::open(config.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
      ::close(fd);
    }
    if (!output_of({"/usr/bin/curl", "-s", "-f", "--noproxy", "*", "-K", config})) return false;
    page_files.assign(files.end() - kListedPages, files.end());
    for (size_t i = 0; i < gets.size(); ++i) {
      std::ifstream in(files[i], std::ios::binary);
      std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (i >= gets.size() - kListedPages) body_bytes += body.size();
      recorded[gets[i].target] = std::move(body);
    }
    peer.emplace([this](const testing_support::PeerRequest& r) {
      testing_support::PeerAnswer a;
      const auto it = r.method == "GET" ? recorded.find(r.target) : recorded.end();
      if (it == recorded.end()) {
        a.status = 404;
        a.reason = "Not Found";
        return a;
      }
      a.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
      a.body = it->second;
      return a;
    });
    recorded_pages.emplace(peer->port(), log);
    recorded_client = library().client(config_json(peer->url("")), "bench-1");
    if (!recorded_client) return false;
    // The views again, from the peer: the new client learns the folder's kind as the first did.
    const size_t before = peer->request_count();
    if (!execute(recorded_client, kViews, credentials).ok) return false;
    views_requests = peer->request_count() - before;
    if (views_requests == 0 || !all_recorded(before, views_requests)) return false;
    std::vector<FakeRequest> views_log;
    const auto asked = peer->requests();
    for (size_t i = before; i < asked.size(); ++i) {
      FakeRequest f;
      f.target = asked[i].target;
      f.header_lines = log.front().header_lines;
      views_log.push_back(std::move(f));
    }
    views_pages.emplace(peer->port(), views_log);
    return ours() > 0;
  }

  // One listing of the recorded pages to its entries; its time, or -1 when it failed or sent
  // other than the pages.
  double ours() {
    const size_t before = peer->request_count();
    const auto start = Clock::now();
    Reply r = execute(recorded_client, operation, credentials);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!r.ok || !all_recorded(before, kListedPages)) return -1;
    const auto entries = nlohmann::json::parse(r.payload, nullptr, false);
    if (!entries.is_array() || entries.size() != static_cast<size_t>(kListed)) {
      std::fprintf(stderr, "listing: %zu entries\n", entries.is_array() ? entries.size() : 0);
      return -1;
    }
    return s;
  }

  // The peer got exactly `n` requests since `from`, each for a recorded page.
  bool all_recorded(size_t from, size_t n) const {
    const auto log = peer->requests();
    if (log.size() != from + n) {
      std::fprintf(stderr, "the peer got %zu requests, not %zu\n", log.size() - from, n);
      return false;
    }
    for (size_t i = from; i < log.size(); ++i) {
      if (!recorded.count(log[i].target)) {
        std::fprintf(stderr, "asked %s\n", log[i].target.c_str());
        return false;
      }
    }
    return true;
  }

  // python3's json.loads of the same bodies; its seconds, or -1.
  double python() const {
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", kPythonParse};
    argv.insert(argv.end(), page_files.begin(), page_files.end());
    const auto out = output_of(argv);
    return out ? std::atof(out->c_str()) : -1;
  }

  // The views listed again through execute: one small answer a request; its time, or -1.
  double views() {
    const size_t before = peer->request_count();
    const auto start = Clock::now();
    Reply r = execute(recorded_client, kViews, credentials);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    return r.ok && all_recorded(before, views_requests) ? s : -1;
  }

  // The sum of curl's time_total over a config's URLs, asked over one keep-alive connection; -1
  // when curl failed or the peer saw other requests.
  double curl_time_total(const CurlConfig& config, size_t requests) const {
    const size_t before = peer->request_count();
    const auto out =
        output_of({"/usr/bin/curl", "-s", "-f", "--noproxy", "*", "-w", "%{time_total}\\n", "-K", config.path()});
    if (!out || !all_recorded(before, requests)) return -1;
    double sum = 0;
    size_t lines = 0;
    for (size_t at = 0; at < out->size();) {
      const size_t nl = out->find('\n', at);
      sum += std::atof(out->c_str() + at);
      ++lines;
      at = nl == std::string::npos ? out->size() : nl + 1;
    }
    return lines == requests ? sum : -1;
  }

  FakeJellyfinServer server;
  uint64_t client = 0;
  std::string credentials;
  std::string operation;
  std::string pages_dir;
  std::vector<std::string> page_files;
  std::map<std::string, std::string> recorded;  // target -> body
  std::optional<testing_support::HttpPeer> peer;
  std::optional<CurlConfig> recorded_pages;
  std::optional<CurlConfig> views_pages;
  size_t views_requests = 0;
  uint64_t recorded_client = 0;
  size_t body_bytes = 0;
};

void BM_ListingAgainstPythonAndCurl(benchmark::State& state) {
  ListingRig rig;
  if (!rig.warm_up()) {
    state.SkipWithError("the first listing or the pages' fetch failed");
    return;
  }
  // Each turn: the listing and python's parse, then the views through execute and curl, each
  // pair in turns of order.
  std::vector<double> listing, python, request, curl, to_python, to_curl, pages_curl;
  for (auto _ : state) {
    const bool curl_first = listing.size() % 2 == 0;
    const double py0 = curl_first ? rig.python() : 0;
    const double ours = rig.ours();
    const double py = curl_first ? py0 : rig.python();
    const double c0 = curl_first ? rig.curl_time_total(*rig.views_pages, rig.views_requests) : 0;
    const double small = rig.views();
    const double c = curl_first ? c0 : rig.curl_time_total(*rig.views_pages, rig.views_requests);
    const double pages = rig.curl_time_total(*rig.recorded_pages, kListedPages);
    if (ours <= 0 || py <= 0 || small <= 0 || c <= 0 || pages <= 0) {
      state.SkipWithError("a listing, python or curl failed");
      return;
    }
    listing.push_back(ours);
    python.push_back(py);
    request.push_back(small / static_cast<double>(rig.views_requests));
    curl.push_back(c / static_cast<double>(rig.views_requests));
    pages_curl.push_back(pages / kListedPages);
    to_python.push_back(ours / py);
    to_curl.push_back(small / c);
    state.SetIterationTime(ours);
  }
  state.counters["listing_ms"] = median(listing) * 1e3;
  state.counters["python_loads_ms"] = median(python) * 1e3;
  state.counters["ratio_to_python"] = median(to_python);
  range_counters(state, "ratio_to_python", to_python);
  state.counters["request_ms"] = median(request) * 1e3;
  state.counters["curl_request_ms"] = median(curl) * 1e3;
  state.counters["ratio_to_curl"] = median(to_curl);
  range_counters(state, "ratio_to_curl", to_curl);
  state.counters["listing_request_ms"] = median(listing) * 1e3 / kListedPages;
  state.counters["curl_page_ms"] = median(pages_curl) * 1e3;
  state.counters["body_mb"] = static_cast<double>(rig.body_bytes) / 1e6;
}
BENCHMARK(BM_ListingAgainstPythonAndCurl)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
