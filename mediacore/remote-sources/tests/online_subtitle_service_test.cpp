// The online subtitle service against the loopback fakes of OpenSubtitles, Assrt and a file host
// (natively through libcurl): the base rules of construction, the pause and its seconds on a
// driven monotonic clock, the status rules, keys and headers, the exact search targets and
// match lists, downloads (links, redirects, heads judged before the body, limits, archives,
// the language hint) and a call dropped while its answer is held.
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <variant>
#include <vector>

#include "common/test_ca.h"
#include "common/worker_future.h"
#include "fake_subtitle_services/fake_subtitle_services.h"
#include "zandrel/remote_sources/online_subtitles/client.h"
#include "zandrel/shared/io_runtime.h"
#include "zip_writer/zip_writer.h"

namespace zandrel::remote::subtitles {

// gtest's printer for failures (found by argument lookup).
void PrintTo(const SubtitleServiceError& e, std::ostream* os) { *os << to_string(e) << " (" << e.cause << ")"; }

namespace {
namespace online_subtitle_service_test {

using std::chrono::seconds;
using testing_support::AssrtFakeFile;
using testing_support::AssrtFakeItem;
using testing_support::FakeAssrtServer;
using testing_support::FakeOpenSubtitlesServer;
using testing_support::FakeRequest;
using testing_support::OpenSubtitlesFile;
using testing_support::OpenSubtitlesHit;
using testing_support::ReplyGate;
using testing_support::SubtitleFileHost;
using testing_support::SubtitleScript;
using K = SubtitleErrorKind;

IoRuntime& runtime() { return *std::get<IoRuntime*>(shared_io_runtime()); }

template <class T>
T run(asio::awaitable<T> task) {
  return testing_support::spawn_future(runtime().executor(), std::move(task)).get();
}

// Safety net for a wait on an event; no test relies on it passing.
template <class T>
bool ready(std::future<T>& f) {
  return f.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

const std::string kSrt = "1\n00:00:01,000 --> 00:00:02,000\nHello\n";

// The clocks of a client, moved only by the test: the wall clock starts on a whole second, so
// the dates the fakes send measure whole seconds from it.
struct DrivenClock {
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  const std::chrono::system_clock::time_point wall_start =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::atomic<int64_t> ms{0};
  SubtitleClocks clocks() {
    return {[this] { return start + std::chrono::milliseconds(ms.load()); },
            [this] { return wall_start + std::chrono::milliseconds(ms.load()); }};
  }
  void advance(std::chrono::milliseconds d) { ms += d.count(); }
};

SubtitleServiceError err(K kind) { return SubtitleServiceError::of(kind); }
SubtitleServiceError limited(uint32_t s) { return SubtitleServiceError::rate_limited(s); }
SubtitleServiceError http(uint16_t s) { return SubtitleServiceError::http(s); }

template <class T>
SubtitleServiceError error_of(const SubtitleOutcome<T>& r) {
  if (r.ok()) {
    ADD_FAILURE() << "a value where an error was expected";
    return err(K::Unavailable);
  }
  return r.error();
}

template <class T>
const T& value_of(const SubtitleOutcome<T>& r) {
  static const T none{};
  if (!r.ok()) {
    ADD_FAILURE() << "error " << to_string(r.error()) << " (" << r.error().cause << ")";
    return none;
  }
  return r.value();
}

std::string query_of(const FakeRequest& r) {
  const size_t q = r.target.find('?');
  return q == std::string::npos ? std::string() : r.target.substr(q + 1);
}

std::string http_date(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string text_of(const testing_support::Bytes& b) { return std::string(b.begin(), b.end()); }
testing_support::Bytes bytes_of(const std::string& s) { return testing_support::Bytes(s.begin(), s.end()); }

std::shared_ptr<OnlineSubtitleClient> make_client(SubtitleProvider p, const std::string& base, SubtitleClocks c = {}) {
  auto made = OnlineSubtitleClient::create(p, base, std::move(c));
  EXPECT_TRUE(made.ok()) << base;
  return made.ok() ? made.value() : nullptr;
}

Credentials key(const std::string& k, std::optional<std::string> bearer = std::nullopt) { return {k, bearer}; }

Query titled(const std::string& title) {
  Query q;
  q.title = title;
  return q;
}

// An OpenSubtitles fake taking the key "k", a file host beside it, and a fixture client on a
// driven clock. No stray request may reach either.
struct OpenRig {
  FakeOpenSubtitlesServer server;
  SubtitleFileHost files;
  DrivenClock clock;
  std::shared_ptr<OnlineSubtitleClient> client;
  OpenRig() {
    server.add_key("k");
    client = make_client(SubtitleProvider::OpenSubtitles, server.base_url(), clock.clocks());
  }
  ~OpenRig() {
    EXPECT_TRUE(server.unexpected_requests().empty());
    EXPECT_TRUE(files.unexpected_requests().empty());
  }
  // A hit of one file whose download link is a file of the host.
  void add_file(uint64_t id, const std::string& name, const std::string& path, std::string bytes,
                std::string type = "application/x-subrip") {
    files.add_file(path, std::move(bytes), std::move(type));
    OpenSubtitlesHit hit;
    hit.language = "en";
    hit.files.push_back(OpenSubtitlesFile{id, name, files.url(path.substr(1))});
    server.add_hit(std::move(hit));
  }
  SubtitleOutcome<std::vector<Match>> search(Query q, Credentials c = key("k")) {
    return run(search_subtitles(client, std::move(q), std::move(c)));
  }
  SubtitleOutcome<std::vector<SubtitleDocument>> fetch(Match m, std::optional<std::string> pref = std::nullopt) {
    return run(fetch_subtitles(client, std::move(m), std::move(pref), key("k")));
  }
};

struct AssrtRig {
  FakeAssrtServer server;
  SubtitleFileHost files;
  DrivenClock clock;
  std::shared_ptr<OnlineSubtitleClient> client;
  explicit AssrtRig(FakeAssrtServer::Options o = {}) : server(std::move(o)) {
    server.add_key("k");
    client = make_client(SubtitleProvider::Assrt, server.base_url(), clock.clocks());
  }
  ~AssrtRig() {
    EXPECT_TRUE(server.unexpected_requests().empty());
    EXPECT_TRUE(files.unexpected_requests().empty());
  }
  SubtitleOutcome<std::vector<Match>> search(Query q, Credentials c = key("k")) {
    return run(search_subtitles(client, std::move(q), std::move(c)));
  }
  SubtitleOutcome<Done> check(Credentials c = key("k")) { return run(online_subtitles_check(client, std::move(c))); }
};

Match match_of(uint64_t id, const std::string& name, std::optional<std::string> language = std::nullopt) {
  Match m;
  m.id = id;
  m.name = name;
  m.language = std::move(language);
  return m;
}

// ---- Construction ----

TEST(SubtitleServiceNew, BaseAddresses) {
  struct Case {
    const char* name;
    std::optional<std::string> fixture;
    bool ok;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"loopback with a path", "http://127.0.0.1:8080/api", true, "/api/"},
      {"another 127 address", "http://127.3.4.5:8080/a/b/", true, "/a/b/"},
      {"IPv6 loopback", "http://[::1]:9000/x/", true, "/x/"},
      {"no path", "http://127.0.0.1:8080", true, "/"},
      {"the name localhost", "http://localhost:8080/api", false, ""},
      {"https to loopback", "https://127.0.0.1:8080/api", false, ""},
      {"another IPv6 address", "http://[::2]:9000/x/", false, ""},
      {"a public address", "http://10.0.0.1/api", false, ""},
      {"a query", "http://127.0.0.1:8080/api?q", false, ""},
      {"a fragment", "http://127.0.0.1:8080/api#f", false, ""},
      {"a user name", "http://u@127.0.0.1:8080/api", false, ""},
      {"a password", "http://:p@127.0.0.1:8080/api", false, ""},
      {"not a URL", "127.0.0.1:8080", false, ""},
      {"the built-in base", std::nullopt, true, "/api/v1/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> base;
    if (c.fixture) base = *c.fixture;
    auto made = OnlineSubtitleClient::create(SubtitleProvider::OpenSubtitles, base);
    ASSERT_EQ(made.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(made.error(), err(K::InvalidConfiguration));
      continue;
    }
    EXPECT_EQ(made.value()->base().path, c.path);
    EXPECT_EQ(made.value()->fixture(), c.fixture.has_value());
    if (!c.fixture) {
      EXPECT_EQ(made.value()->base().scheme, "https");
    }
  }
  auto assrt = OnlineSubtitleClient::create(SubtitleProvider::Assrt, std::nullopt);
  ASSERT_TRUE(assrt.ok());
  EXPECT_EQ(assrt.value()->base().scheme, "https");
  EXPECT_EQ(assrt.value()->base().path, "/v1/");
  EXPECT_EQ(subtitle_provider_of("OpenSubtitles"), SubtitleProvider::OpenSubtitles);
  for (const char* refused : {"opensubtitles", " Assrt", "Assrt ", "ASSRT", ""})
    EXPECT_FALSE(subtitle_provider_of(refused)) << refused;
}

TEST(SubtitleServiceNew, AFixtureBasePathHoldsTheApiPaths) {
  FakeAssrtServer server(FakeAssrtServer::Options{.base_path = "/api"});
  server.add_key("k");
  std::string base = server.base_url();
  ASSERT_EQ(base.back(), '/');
  base.pop_back();  // "http://127.0.0.1:P/api"
  auto client = make_client(SubtitleProvider::Assrt, base);
  ASSERT_TRUE(client);
  EXPECT_TRUE(run(online_subtitles_check(client, key("k"))).ok());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/api/user/quota");
}

// ---- Links, Retry-After, language codes, keywords ----

TEST(SubtitleServiceRules, LinksAllowed) {
  struct Case {
    const char* url;
    bool fixture;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://dl.example/a.srt?x=1", false, true}, {"http://dl.example/a.srt", false, false},
      {"https://u@dl.example/a.srt", false, false},  {"https://:p@dl.example/a.srt", false, false},
      {"https://dl.example/a.srt#f", false, false},  {"http://127.0.0.1:9/a.srt", true, true},
      {"http://[::1]:9/a.srt", true, true},          {"https://127.0.0.1:9/a.srt", true, false},
      {"http://localhost:9/a.srt", true, false},     {"http://127.0.0.1:9/a.srt", false, false},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(is_allowed_link(*url, c.fixture), c.allowed) << c.url << " fixture " << c.fixture;
  }
}

TEST(SubtitleServiceRules, RetryAfterValues) {
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::string value;
    std::optional<double> seconds;  // none: no usable wait
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"30", 30},
      {"+30", 30},
      {"100000", 100000},
      {"-5", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
      {"3\x01", std::nullopt},
      {"99999999999999999999", std::nullopt},  // over 64 bits and no date
      {http_date(now - seconds(5)), std::nullopt},
      {"Wed, 01 Jan 1015 00:00:00 GMT", std::nullopt},  // centuries back: no overflow
  };
  for (const auto& c : cases) {
    auto w = retry_after_wait(c.value, now);
    ASSERT_EQ(w.has_value(), c.seconds.has_value()) << c.value;
    if (w) {
      EXPECT_DOUBLE_EQ(w->count(), *c.seconds) << c.value;
    }
  }
  auto far = retry_after_wait("Fri, 31 Dec 9999 23:59:59 GMT", now);
  ASSERT_TRUE(far);
  EXPECT_GT(far->count(), 2.5e11);
  auto ahead = retry_after_wait(http_date(now + seconds(10)), now);
  ASSERT_TRUE(ahead);
  EXPECT_GT(ahead->count(), 9.0);
  EXPECT_LE(ahead->count(), 10.0);
}

TEST(SubtitleServiceRules, LanguageCodesAndKeywords) {
  const std::vector<std::pair<std::string, std::string>> codes = {
      {"zh-Hans", "zh-cn"}, {"ZH", "zh-cn"}, {"zh-CN", "zh-cn"}, {"zh-Hant", "zh-tw"}, {"ZH-HANT", "zh-tw"},
      {"zh-TW", "zh-tw"},   {"zh-HK", "zh"}, {"pt-BR", "pt"},    {"EN", "en"}};
  for (const auto& [tag, code] : codes) EXPECT_EQ(opensubtitles_language(tag), code) << tag;
  struct Case {
    std::optional<uint32_t> season, episode;
    std::string keyword;
  };
  const std::vector<Case> words = {{std::nullopt, 3, "Show S01E03"},
                                   {12, 105, "Show S12E105"},
                                   {2, 5, "Show S02E05"},
                                   {123, 4, "Show S123E04"},
                                   {2, std::nullopt, "Show"}};
  for (const auto& w : words) EXPECT_EQ(assrt_keyword("Show", w.season, w.episode), w.keyword);
  EXPECT_EQ(search_title("  \u3000ab\t "), "ab");
  const std::string long_title = std::string(3, ' ') + std::string(500, 'x');
  EXPECT_EQ(search_title(long_title), std::string(400, 'x'));
  std::string cjk;
  for (int i = 0; i < 401; ++i) cjk += "\xe4\xb8\xad";  // three bytes, one character
  EXPECT_EQ(search_title(cjk), cjk.substr(0, 1200));
}

TEST(SubtitleServiceRules, AssrtDownloadChoice) {
  auto file = [](std::string f, std::optional<std::string> url) { return AssrtFile{std::move(f), std::move(url)}; };
  auto item = [](std::vector<AssrtFile> list, std::optional<std::string> url, std::optional<std::string> filename) {
    AssrtItem it;
    it.id = 9;
    it.filelist = std::move(list);
    it.url = std::move(url);
    it.filename = std::move(filename);
    return it;
  };
  std::vector<AssrtFile> many;
  for (int i = 1; i <= 200; ++i)
    many.push_back(i == 150 ? file("a.srt", "https://dl.example/150.srt") : file("readme.txt", "https://dl.example/t"));
  struct Case {
    const char* name;
    AssrtItem item;
    bool fixture;
    std::optional<std::string> link;  // none: the error below
    SubtitleServiceError error = err(K::Unavailable);
  };
  const std::vector<Case> cases = {
      {"the first allowed subtitle entry",
       item({file("a.txt", "https://dl.example/t"), file("b.ASS", "https://dl.example/b"),
             file("c.srt", "https://dl.example/c")},
            std::nullopt, std::nullopt),
       false, "https://dl.example/b"},
      {"an http entry refused, the element a rar",
       item({file("a.srt", "http://dl.example/a")}, "https://dl.example/x.rar", "movie.rar"), false, std::nullopt,
       err(K::InsecureLink)},
      {"no refused entry, the element a rar", item({}, "https://dl.example/x.rar", "movie.rar"), false, std::nullopt,
       err(K::Unsupported)},
      {"the element a ZIP", item({file("a.srt", "http://dl.example/a")}, "https://dl.example/s.zip", "subs.ZIP"), false,
       "https://dl.example/s.zip"},
      {"the element gzip", item({}, "https://dl.example/s.gz", "s.srt.GZ"), false, "https://dl.example/s.gz"},
      {"an unparsable entry, no element address", item({file("a.srt", "not a url")}, std::nullopt, std::nullopt), false,
       std::nullopt, err(K::InsecureLink)},
      {"nothing at all", item({file("a.txt", "https://dl.example/t")}, std::nullopt, "a.srt"), false, std::nullopt,
       err(K::Unsupported)},
      {"the element refused", item({}, "http://dl.example/s.srt", "s.srt"), false, std::nullopt, err(K::InsecureLink)},
      {"the 150th of 200 entries is past the walk", item(many, "https://dl.example/s.zip", "s.zip"), false,
       "https://dl.example/s.zip"},
      {"a fixture refuses https", item({file("a.srt", "https://dl.example/a")}, "http://127.0.0.1:9/s.srt", "s.srt"),
       true, "http://127.0.0.1:9/s.srt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = assrt_pick_download(c.item, c.fixture);
    if (c.link) {
      EXPECT_EQ(value_of(r).link, *c.link);
    } else {
      EXPECT_EQ(error_of(r), c.error);
    }
  }
}

// ---- The pause ----

TEST(SubtitleServicePause, TheLaterInstantStaysAndExpires) {
  OpenRig rig;
  auto& c = *rig.client;
  EXPECT_EQ(c.note_rate_limit(seconds(300)), limited(300));
  EXPECT_EQ(c.note_rate_limit(seconds(5)), limited(5));  // reports its own wait
  EXPECT_EQ(c.paused(), limited(300));                   // the gate keeps the later instant
  EXPECT_EQ(c.note_rate_limit(std::chrono::milliseconds(200)), limited(1));
  EXPECT_EQ(c.note_rate_limit(seconds(100000)), limited(86400));
  EXPECT_EQ(c.paused(), limited(86400));
  rig.clock.advance(std::chrono::milliseconds(86'399'500));
  EXPECT_EQ(c.paused(), limited(1));  // at least one second while it runs
  const size_t sent = rig.server.request_count();
  EXPECT_EQ(error_of(rig.search(titled("Movie"))), limited(1));
  EXPECT_EQ(rig.server.request_count(), sent);
  rig.clock.advance(std::chrono::milliseconds(500));
  EXPECT_FALSE(c.paused());
  EXPECT_TRUE(rig.search(titled("Movie")).ok());
}

TEST(SubtitleServicePause, ConcurrentCallsShareOnePause) {
  OpenRig rig;
  rig.server.script(FakeOpenSubtitlesServer::kSearch, {.status = 429, .headers = {{"Retry-After", "120"}}, .times = 0});
  std::vector<std::future<SubtitleOutcome<std::vector<Match>>>> calls;
  for (int i = 0; i < 8; ++i)
    calls.push_back(
        testing_support::spawn_future(runtime().executor(), search_subtitles(rig.client, titled("Movie"), key("k"))));
  for (auto& c : calls) {
    ASSERT_TRUE(ready(c));
    EXPECT_EQ(error_of(c.get()), limited(120));  // sent and refused, or stopped by the pause
  }
  EXPECT_GE(rig.server.request_count(), 1u);
  EXPECT_LE(rig.server.request_count(), 8u);
  EXPECT_EQ(rig.client->paused(), limited(120));
}

// ---- Statuses ----

TEST(SubtitleServiceStatus, OpenSubtitlesReplies) {
  struct Case {
    const char* name;
    SubtitleScript script;
    SubtitleServiceError want;
    bool pauses;
  };
  const std::vector<Case> cases = {
      {"401", {.status = 401}, err(K::Unauthorized), false},
      {"403", {.status = 403}, err(K::Forbidden), false},
      {"200 not JSON", {.body = "<html>"}, err(K::InvalidResponse), false},
      {"200 JSON of another shape", {.body = R"({"data":{}})"}, err(K::InvalidResponse), false},
      {"429 without Retry-After", {.status = 429}, limited(60), true},
      {"429 Retry-After 0", {.status = 429, .headers = {{"Retry-After", "0"}}}, limited(1), true},
      {"429 Retry-After 100000", {.status = 429, .headers = {{"Retry-After", "100000"}}}, limited(86400), true},
      {"429 Retry-After +30", {.status = 429, .headers = {{"Retry-After", "+30"}}}, limited(30), true},
      {"429 Retry-After -5", {.status = 429, .headers = {{"Retry-After", "-5"}}}, limited(60), true},
      {"429 Retry-After a word", {.status = 429, .headers = {{"Retry-After", "later"}}}, limited(60), true},
      {"429 Retry-After a past date",
       {.status = 429, .headers = {{"Retry-After", "Sun, 06 Nov 1994 08:49:37 GMT"}}},
       limited(60),
       true},
      {"bare 503", {.status = 503}, http(503), false},
      {"503 Retry-After 7", {.status = 503, .headers = {{"Retry-After", "7"}}}, limited(7), true},
      {"500", {.status = 500}, http(500), false},
      {"302", {.status = 302, .headers = {{"Location", "/elsewhere"}}}, http(302), false},
      {"2 MiB + 1 declared, body stalled", {.declared_length = 2'097'153, .stall_after = 0}, err(K::SizeLimit), false},
      {"a body cut short", {.declared_length = 100, .cut_after = 10}, err(K::Unavailable), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenRig rig;
    rig.server.script(FakeOpenSubtitlesServer::kSearch, c.script);
    EXPECT_EQ(error_of(rig.search(titled("Movie"))), c.want);
    const size_t sent = rig.server.request_count();
    auto next = rig.search(titled("Movie"));
    if (c.pauses) {
      EXPECT_EQ(error_of(next), c.want);  // the driven clock stood still
      EXPECT_EQ(rig.server.request_count(), sent);
    } else {
      EXPECT_TRUE(next.ok());
    }
  }
  // A date 10 s ahead of the client's wall clock.
  OpenRig rig;
  const std::string ahead = http_date(rig.clock.wall_start + seconds(10));
  rig.server.script(FakeOpenSubtitlesServer::kSearch, {.status = 503, .headers = {{"Retry-After", ahead}}});
  EXPECT_EQ(error_of(rig.search(titled("Movie"))), limited(10));
  EXPECT_EQ(rig.client->paused(), limited(10));
}

// Each limit takes a body of exactly its size and refuses one byte more.
TEST(SubtitleServiceStatus, BodiesAtTheirLimits) {
  const auto padded_reply = [](size_t size) {
    std::string body = R"({"data":[]})";
    return body + std::string(size - body.size(), ' ');
  };
  const auto padded_subrip = [](size_t size) {
    std::string head = "1\n00:00:01,000 --> 00:00:02,000\n";
    return head + std::string(size - head.size() - 1, 'a') + "\n";
  };
  struct Case {
    const char* name;
    bool download;
    size_t size;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"a reply of 2 MiB", false, 2'097'152, true},
      {"a reply of 2 MiB + 1", false, 2'097'153, false},
      {"a download of 16 MiB", true, 16'777'216, true},
      {"a download of 16 MiB + 1", true, 16'777'217, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenRig rig;
    if (!c.download) {
      rig.server.script(FakeOpenSubtitlesServer::kSearch, {.body = padded_reply(c.size)});
      auto r = rig.search(titled("Movie"));
      if (c.ok) {
        EXPECT_TRUE(value_of(r).empty());
      } else {
        EXPECT_EQ(error_of(r), err(K::SizeLimit));
      }
      continue;
    }
    rig.add_file(7, "movie.srt", "/f/movie.srt", padded_subrip(c.size));
    auto r = rig.fetch(match_of(7, "movie.srt"));
    if (c.ok) {
      ASSERT_EQ(value_of(r).size(), 1u);
      EXPECT_EQ(value_of(r)[0].bytes.size(), c.size);
    } else {
      EXPECT_EQ(error_of(r), err(K::SizeLimit));
    }
  }
}

TEST(SubtitleServiceStatus, AssrtReplies) {
  struct Case {
    const char* name;
    SubtitleScript script;
    SubtitleServiceError want;
    bool pauses;
  };
  const std::vector<Case> cases = {
      {"502 with status 101", {.status = 502, .body = R"({"status":101})"}, err(K::InvalidConfiguration), false},
      {"502 HTML", {.status = 502, .body = "<html>bad gateway</html>"}, http(502), false},
      {"502 with status 0", {.status = 502, .body = R"({"status":0})"}, http(502), false},
      {"503 with status 30900", {.status = 503, .body = R"({"status":30900})"}, limited(60), true},
      {"503 with Retry-After and a status",
       {.status = 503, .headers = {{"Retry-After", "5"}}, .body = R"({"status":101})"},
       limited(5),
       true},
      {"200 status 20900", {.body = R"({"status":20900})"}, http(404), false},
      {"200 status 20400", {.body = R"({"status":20400})"}, http(404), false},
      {"200 status 1", {.body = R"({"status":1})"}, err(K::Unauthorized), false},
      {"200 status 20001", {.body = R"({"status":20001})"}, err(K::Unauthorized), false},
      {"200 status 101", {.body = R"({"status":101})"}, err(K::InvalidConfiguration), false},
      {"200 status 20000", {.body = R"({"status":20000})"}, err(K::InvalidConfiguration), false},
      {"200 status 2", {.body = R"({"status":2})"}, err(K::Unavailable), false},
      {"200 status 30900", {.body = R"({"status":30900})"}, limited(60), true},
      {"200 without sub", {.body = R"({"status":0})"}, err(K::InvalidResponse), false},
      {"401", {.status = 401}, err(K::Unauthorized), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AssrtRig rig;
    rig.server.script(FakeAssrtServer::kSearch, c.script);
    EXPECT_EQ(error_of(rig.search(titled("Movie"))), c.want);
    const size_t sent = rig.server.request_count();
    auto next = rig.check();
    if (c.pauses) {
      EXPECT_EQ(error_of(next), c.want);
      EXPECT_EQ(rig.server.request_count(), sent);
    } else {
      EXPECT_TRUE(next.ok());
    }
  }
}

// ---- Keys and headers ----

TEST(SubtitleServiceKeys, HeadersSentAndKeysRefused) {
  {
    OpenRig rig;
    rig.server.add_bearer("tok");
    ASSERT_TRUE(rig.search(titled("Movie"), key(" k\t", "tok")).ok());
    ASSERT_TRUE(rig.search(titled("Movie"), key("k", "")).ok());
    auto sent = rig.server.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("api-key"), "k");
    EXPECT_EQ(sent[0].header("authorization"), "Bearer tok");
    EXPECT_EQ(sent[0].header("accept"), "application/json");
    EXPECT_EQ(sent[0].header("user-agent"), "Zandrel v1.0.0");
    EXPECT_EQ(sent[0].headers.count("referer"), 0u);
    EXPECT_EQ(sent[1].headers.count("authorization"), 0u);  // an empty bearer is not sent
  }
  struct Case {
    const char* name;
    SubtitleProvider provider;
    Credentials credentials;
    SubtitleServiceError want;
  };
  const std::vector<Case> cases = {
      {"OpenSubtitles key of spaces", SubtitleProvider::OpenSubtitles, key("   "), err(K::InvalidConfiguration)},
      {"Assrt key of spaces", SubtitleProvider::Assrt, key(" \u3000 "), err(K::InvalidConfiguration)},
      {"LF in an OpenSubtitles key", SubtitleProvider::OpenSubtitles, key("a\nb"), err(K::InvalidConfiguration)},
      {"DEL in an OpenSubtitles key", SubtitleProvider::OpenSubtitles,
       key("a\x7f"
           "b"),
       err(K::InvalidConfiguration)},
      {"LF in a bearer", SubtitleProvider::OpenSubtitles, key("k", "t\nX-Injected: 1"), err(K::Unavailable)},
      {"LF in an Assrt key", SubtitleProvider::Assrt, key("a\nb"), err(K::Unavailable)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.provider == SubtitleProvider::OpenSubtitles) {
      OpenRig rig;
      EXPECT_EQ(error_of(rig.search(titled("Movie"), c.credentials)), c.want);
      EXPECT_EQ(rig.server.request_count(), 0u);
    } else {
      AssrtRig rig;
      EXPECT_EQ(error_of(rig.search(titled("Movie"), c.credentials)), c.want);
      EXPECT_EQ(rig.server.request_count(), 0u);
    }
  }
  AssrtRig rig;
  ASSERT_TRUE(rig.check(key(" k ")).ok());
  ASSERT_EQ(rig.server.requests().size(), 1u);
  EXPECT_EQ(rig.server.requests()[0].header("authorization"), "Bearer k");
  EXPECT_EQ(rig.server.requests()[0].headers.count("api-key"), 0u);
}

// ---- The credential check ----

TEST(SubtitleServiceCheck, ProbesAndQuota) {
  {
    OpenRig rig;
    ASSERT_TRUE(run(online_subtitles_check(rig.client, key("k"))).ok());
    ASSERT_EQ(rig.server.requests().size(), 1u);
    EXPECT_EQ(query_of(rig.server.requests()[0]), "query=Zandrel&languages=en");
    EXPECT_EQ(error_of(run(online_subtitles_check(rig.client, key("wrong")))), err(K::Unauthorized));
  }
  {
    AssrtRig rig;
    rig.server.set_quota(0);
    EXPECT_EQ(error_of(rig.check()), limited(60));
    EXPECT_EQ(error_of(rig.search(titled("Movie"))), limited(60));
    EXPECT_EQ(rig.server.request_count(), 1u);
  }
  {
    AssrtRig rig;
    rig.server.set_quota(std::nullopt);  // no "user"
    EXPECT_TRUE(rig.check().ok());
    rig.server.script(FakeAssrtServer::kQuota, {.body = R"({"status":0,"user":{}})"});
    EXPECT_EQ(error_of(rig.check()), err(K::InvalidResponse));
    rig.server.script(FakeAssrtServer::kQuota, {.body = R"({"status":1})"});
    EXPECT_EQ(error_of(rig.check()), err(K::Unauthorized));
  }
}

// ---- Searches ----

TEST(SubtitleServiceSearch, OpenSubtitlesTargets) {
  auto q = [](std::string title) { return titled(std::move(title)); };
  Query episode = q("Two Words");
  episode.season = 1;
  episode.episode = 2;
  episode.language = "zh-Hant";
  Query tmdb = q("   ");
  tmdb.tmdbId = 0;
  Query hash = q("");
  hash.movieHash = "0123456789ABCDEF";
  Query short_hash = q("");
  short_hash.movieHash = "0123456789abcde";
  Query bad_hash = q("");
  bad_hash.movieHash = "0123456789abcdeg";
  Query portuguese = q("Movie");
  portuguese.language = "pt-BR";
  Query no_language = q("Movie");
  no_language.language = "";
  struct Case {
    const char* name;
    Query query;
    std::optional<std::string> target;  // none: InvalidConfiguration, nothing sent
  };
  const std::vector<Case> cases = {
      {"an episode", episode, "query=Two+Words&season_number=1&episode_number=2&languages=zh-tw"},
      {"a TMDB id of 0 alone", tmdb, "tmdb_id=0"},
      {"a hash in upper case", hash, "moviehash=0123456789ABCDEF"},
      {"a 15-digit hash alone", short_hash, std::nullopt},
      {"a hash with a g alone", bad_hash, std::nullopt},
      {"a title of spaces alone", q("  \t "), std::nullopt},
      {"pt-BR", portuguese, "query=Movie&languages=pt"},
      {"an empty language", no_language, "query=Movie"},
      {"500 characters", q(" " + std::string(500, 'a') + " "), "query=" + std::string(400, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenRig rig;
    auto r = rig.search(c.query);
    if (!c.target) {
      EXPECT_EQ(error_of(r), err(K::InvalidConfiguration));
      EXPECT_EQ(rig.server.request_count(), 0u);
      continue;
    }
    EXPECT_TRUE(r.ok());
    ASSERT_EQ(rig.server.requests().size(), 1u);
    EXPECT_EQ(query_of(rig.server.requests()[0]), *c.target);
    EXPECT_EQ(rig.server.requests()[0].path, "/api/v1/subtitles");
  }
}

TEST(SubtitleServiceSearch, OpenSubtitlesMatches) {
  OpenRig rig;
  EXPECT_TRUE(value_of(rig.search(titled("Movie"))).empty());
  for (uint64_t h = 0; h < 60; ++h) {
    OpenSubtitlesHit hit;
    hit.language = h == 0 ? std::optional<std::string>() : "en";
    hit.moviehash_match = h == 1;
    hit.ratings = 8.0;
    hit.download_count = h;
    hit.files = {OpenSubtitlesFile{2 * h + 1, "f" + std::to_string(h) + ".SRT", "x"},
                 OpenSubtitlesFile{2 * h + 2, "f" + std::to_string(h) + ".sub", "x"}};
    rig.server.add_hit(std::move(hit));
  }
  auto matches = value_of(rig.search(titled("Movie")));
  ASSERT_EQ(matches.size(), 100u);  // the first 50 hits
  EXPECT_EQ(matches[0], (Match{1, "f0.SRT", std::nullopt, "srt", false, 8.0, 0}));
  EXPECT_EQ(matches[1], (Match{2, "f0.sub", std::nullopt, std::nullopt, false, 8.0, 0}));
  EXPECT_EQ(matches[2], (Match{3, "f1.SRT", "en", "srt", true, 8.0, 1}));
  EXPECT_EQ(matches[99].id, 100u);
}

TEST(SubtitleServiceSearch, AssrtTargetsAndMatches) {
  AssrtRig rig(FakeAssrtServer::Options{.ignore_count = true});
  struct Case {
    Query query;
    std::optional<std::string> target;
  };
  Query ep = titled("Show");
  ep.episode = 3;
  Query big = titled("Show");
  big.season = 12;
  big.episode = 105;
  Query season_only = titled("Show");
  season_only.season = 2;
  Query others = titled("Show");
  others.tmdbId = 5;
  others.language = "en";
  others.movieHash = "0123456789abcdef";
  const std::vector<Case> cases = {{ep, "q=Show+S01E03&cnt=15"},     {big, "q=Show+S12E105&cnt=15"},
                                   {season_only, "q=Show&cnt=15"},   {others, "q=Show&cnt=15"},
                                   {titled("  ab  "), std::nullopt}, {titled("abc"), "q=abc&cnt=15"}};
  for (const auto& c : cases) {
    const size_t before = rig.server.request_count();
    auto r = rig.search(c.query);
    if (!c.target) {
      EXPECT_EQ(error_of(r), err(K::InvalidConfiguration));
      EXPECT_EQ(rig.server.request_count(), before);
      continue;
    }
    EXPECT_TRUE(value_of(r).empty());
    ASSERT_EQ(rig.server.request_count(), before + 1);
    EXPECT_EQ(query_of(rig.server.requests().back()), *c.target);
  }
  for (uint64_t i = 1; i <= 20; ++i) {
    AssrtFakeItem it;
    it.id = i;
    if (i == 1) it.native_name = "Native";
    if (i <= 2) it.filename = "a.zip";
    it.subtype = "ass";
    it.vote_score = 1.5;
    it.down_count = i;
    if (i == 1) it.langlist = {{"langcht", true}, {"langchs", false}};
    if (i == 2) it.langlist = {{"langdou", true}, {"langen", true}};
    if (i == 3) it.langlist = {{"langen", false}};
    rig.server.add_item(std::move(it));
  }
  auto matches = value_of(rig.search(titled("Show")));
  ASSERT_EQ(matches.size(), 15u);
  EXPECT_EQ(matches[0], (Match{1, "Native", "zh-Hant", "ass", false, 1.5, 1}));
  EXPECT_EQ(matches[1], (Match{2, "a.zip", "zh-Hans", "ass", false, 1.5, 2}));
  EXPECT_EQ(matches[2], (Match{3, "", std::nullopt, "ass", false, 1.5, 3}));
  EXPECT_EQ(matches[14].id, 15u);
}

// ---- Downloads ----

TEST(SubtitleServiceFetch, OpenSubtitlesDownloads) {
  OpenRig rig;
  rig.add_file(7, "movie.en.srt", "/f/movie.srt", kSrt);
  EXPECT_EQ(error_of(rig.fetch(match_of(0, "x.srt"))), err(K::InvalidConfiguration));
  EXPECT_EQ(rig.server.request_count(), 0u);

  auto docs = value_of(rig.fetch(match_of(7, "movie.en.srt")));
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].name, "movie.en.srt");
  EXPECT_EQ(docs[0].format, "srt");
  EXPECT_EQ(docs[0].bytes, kSrt);
  auto posted = rig.server.requests(FakeOpenSubtitlesServer::kDownload);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].method, "POST");
  EXPECT_EQ(posted[0].body, R"({"file_id":7})");
  EXPECT_EQ(posted[0].header("content-type"), "application/json");
  EXPECT_EQ(posted[0].header("api-key"), "k");
  EXPECT_EQ(posted[0].headers.count("expect"), 0u);
  // The file GET carries no credentials and no Accept.
  auto got = rig.files.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].headers.count("api-key") + got[0].headers.count("authorization") + got[0].headers.count("accept"),
            0u);
  EXPECT_EQ(got[0].header("user-agent"), "Zandrel v1.0.0");
}

TEST(SubtitleServiceFetch, TheLastDownloadOfAQuotaPauses) {
  using Reset = std::function<std::string(std::chrono::system_clock::time_point)>;
  struct Case {
    const char* name;
    Reset reset;  // from the client's wall clock; empty: none sent
    uint32_t seconds;
  };
  const std::vector<Case> cases = {
      {"reset in an hour", [](auto now) { return rfc3339(now + std::chrono::hours(1)); }, 3600},
      {"reset in an hour, written with an offset",
       [](auto now) { return rfc3339(now + std::chrono::hours(3)).substr(0, 19) + "+02:00"; }, 3600},
      {"no reset", nullptr, 60},
      {"a reset in the past", [](auto now) { return rfc3339(now - seconds(30)); }, 60},
      {"an HTTP date", [](auto now) { return http_date(now + std::chrono::hours(1)); }, 60},
      {"not a date", [](auto) { return std::string("tomorrow"); }, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenRig rig;
    rig.add_file(7, "movie.srt", "/f/movie.srt", kSrt);
    rig.server.set_quota(1, c.reset ? std::optional<std::string>(c.reset(rig.clock.wall_start)) : std::nullopt);
    EXPECT_TRUE(rig.fetch(match_of(7, "movie.srt")).ok());  // the file is still served
    EXPECT_EQ(rig.files.request_count(), 1u);
    EXPECT_EQ(error_of(rig.search(titled("Movie"))), limited(c.seconds));
  }
}

TEST(SubtitleServiceFetch, NamesLinksRedirectsAndHeads) {
  OpenRig rig;
  // No file_name in the reply: the match's name names the file.
  rig.files.add_file("/f/plain", kSrt);
  OpenSubtitlesHit hit;
  hit.files = {OpenSubtitlesFile{1, "x", rig.files.url("f/plain"), std::nullopt, true}};
  rig.server.add_hit(hit);
  auto named = value_of(rig.fetch(match_of(1, "from the match.srt")));
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].name, "from the match.srt");

  const std::string chain4 = rig.files.add_redirect_chain("/four", 4, "/f/plain");
  const std::string chain5 = rig.files.add_redirect_chain("/five", 5, "/f/plain");
  rig.files.add_redirect("/to-https", "https://127.0.0.1:" + std::to_string(rig.files.port()) + "/f/plain");
  rig.files.add_redirect("/to-user", "http://u@127.0.0.1:" + std::to_string(rig.files.port()) + "/f/plain");
  rig.files.add_redirect("/to-relative", "/f/plain");
  rig.files.add_redirect("/to-fragment", "/f/plain#frag");
  rig.files.add_file("/f/page", "<html></html>", "Text/HTML; charset=utf-8");
  rig.files.script("/f/page", {.stall_after = 0});
  rig.files.add_file("/f/big", "x");
  rig.files.script("/f/big", {.declared_length = 16'777'217, .stall_after = 0});
  rig.files.add_file("/f/gone", "", "text/plain");
  rig.files.script("/f/gone", {.status = 404});
  struct Case {
    const char* name;
    std::string link;
    std::optional<SubtitleServiceError> want;  // none: the file arrives
  };
  const std::string https_link = "https://127.0.0.1:" + std::to_string(rig.files.port()) + "/f/plain";
  const std::vector<Case> cases = {
      {"four redirects", chain4, std::nullopt},
      {"a fifth redirect", chain5, http(302)},
      {"a redirect to https", rig.files.url("to-https"), err(K::InsecureLink)},
      {"a redirect to a user", rig.files.url("to-user"), err(K::InsecureLink)},
      {"a relative redirect", rig.files.url("to-relative"), std::nullopt},
      {"a redirect with a fragment", rig.files.url("to-fragment"), err(K::InsecureLink)},
      {"an https link for a fixture", https_link, err(K::InsecureLink)},
      {"a page with its body stalled", rig.files.url("f/page"), err(K::InvalidSubtitle)},
      {"16 MiB + 1 declared, body stalled", rig.files.url("f/big"), err(K::SizeLimit)},
      {"404", rig.files.url("f/gone"), http(404)},
      {"not a URL", "a b", err(K::InvalidResponse)},
  };
  uint64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenSubtitlesHit h;
    h.files = {OpenSubtitlesFile{++id, "movie.srt", c.link}};
    rig.server.add_hit(h);
    auto r = rig.fetch(match_of(id, "movie.srt"));
    if (c.want) {
      EXPECT_EQ(error_of(r), *c.want);
    } else {
      EXPECT_EQ(value_of(r).size(), 1u);
    }
  }
  // Redirects followed send no Referer.
  for (const auto& r : rig.files.requests()) EXPECT_EQ(r.headers.count("referer"), 0u) << r.target;
  // A file host's 429 pauses the whole object by the status rules.
  rig.files.add_file("/f/busy", kSrt);
  rig.files.script("/f/busy", {.status = 429, .headers = {{"Retry-After", "30"}}});
  rig.server.add_hit(OpenSubtitlesHit{.files = {OpenSubtitlesFile{++id, "movie.srt", rig.files.url("f/busy")}}});
  EXPECT_EQ(error_of(rig.fetch(match_of(id, "movie.srt"))), limited(30));
  EXPECT_EQ(rig.client->paused(), limited(30));
}

// A page is refused by its head: its body is never taken, so its connection is not kept for the
// next download.
TEST(SubtitleServiceFetch, APageIsJudgedByItsHead) {
  OpenRig rig;
  rig.files.add_file("/f/page", "<html>" + std::string(1000, ' ') + "</html>", "text/html");
  rig.files.add_file("/f/plain", kSrt);
  rig.server.add_hit(OpenSubtitlesHit{.files = {OpenSubtitlesFile{1, "a.srt", rig.files.url("f/plain")},
                                                OpenSubtitlesFile{2, "b.srt", rig.files.url("f/page")}}});
  ASSERT_EQ(value_of(rig.fetch(match_of(1, "a.srt"))).size(), 1u);
  ASSERT_EQ(value_of(rig.fetch(match_of(1, "a.srt"))).size(), 1u);
  EXPECT_EQ(rig.files.connections(), 1u);  // a whole body read keeps its connection
  EXPECT_EQ(error_of(rig.fetch(match_of(2, "b.srt"))), err(K::InvalidSubtitle));
  ASSERT_EQ(value_of(rig.fetch(match_of(1, "a.srt"))).size(), 1u);
  EXPECT_EQ(rig.files.connections(), 2u);
}

TEST(SubtitleServiceFetch, HttpsLinksWithoutAFixture) {
  const auto ca = testing_support::TestCa::generate();
  http_trust_test_certificate(ca.caCertificatePem);
  const std::pair<std::string, std::string> tls{ca.serverCertificatePem, ca.serverKeyPem};
  FakeOpenSubtitlesServer server(FakeOpenSubtitlesServer::Options{.tls = tls});
  SubtitleFileHost secure(SubtitleFileHost::Options{.tls = tls});
  SubtitleFileHost plain;
  server.add_key("k");
  secure.add_file("/s.srt", kSrt);
  plain.add_file("/p.srt", kSrt);
  server.add_hit(OpenSubtitlesHit{.files = {OpenSubtitlesFile{1, "s.srt", secure.url("s.srt")},
                                            OpenSubtitlesFile{2, "p.srt", plain.url("p.srt")}}});
  auto made = OnlineSubtitleClient::create_for_test(SubtitleProvider::OpenSubtitles, server.base_url(), false);
  ASSERT_TRUE(made.ok());
  auto client = made.value();
  auto docs = run(fetch_subtitles(client, match_of(1, "s.srt"), std::nullopt, key("k")));
  EXPECT_EQ(value_of(docs).size(), 1u);
  EXPECT_EQ(error_of(run(fetch_subtitles(client, match_of(2, "p.srt"), std::nullopt, key("k")))), err(K::InsecureLink));
  EXPECT_EQ(plain.request_count(), 0u);
}

// The hint, the archive forms and decoding failures as they reach the host through a fetch.
TEST(SubtitleServiceFetch, ArchivesAndHints) {
  AssrtRig rig;
  const std::string en = kSrt;
  const std::string chs =
      "[Script Info]\nScriptType: v4.00+\n\n[Events]\nFormat: Layer, Start, End, Style, Text\n"
      "Dialogue: 0,0:00:01.00,0:00:02.00,Default,\xe4\xbd\xa0\xe5\xa5\xbd\n";
  auto member = [](std::string name, const std::string& data) {
    testing_support::ZipMember m;
    m.name = std::move(name);
    m.data = bytes_of(data);
    return m;
  };
  const auto zip = testing_support::makeZip({member("show.en.srt", en), member("show.chs.ass", chs)});
  auto bad = member("show.en.srt", en);
  bad.crcXor = 1;
  const auto flipped = testing_support::makeZip({bad});
  rig.files.add_file("/subs.zip", text_of(zip), "application/zip");
  rig.files.add_file("/flipped.zip", text_of(flipped), "application/zip");
  rig.files.add_file("/a.srt.gz", testing_support::gzip_bytes(en), "application/gzip");
  rig.files.add_file("/x.rar", "Rar!\x1a\x07\x00 not a subtitle");
  rig.files.add_file("/a.srt", en);
  auto add = [&](uint64_t id, std::string filename, std::string path, std::vector<AssrtFakeFile> list = {}) {
    AssrtFakeItem it;
    it.id = id;
    it.filename = std::move(filename);
    it.url = rig.files.url(path);
    it.filelist = std::move(list);
    rig.server.add_item(std::move(it));
  };
  add(1, "subs.ZIP", "subs.zip");
  add(2, "flipped.zip", "flipped.zip");
  add(3, "a.srt.gz", "a.srt.gz");
  add(4, "movie.rar", "x.rar");
  std::vector<AssrtFakeFile> many;
  for (int i = 1; i <= 200; ++i)
    many.push_back(i == 150 ? AssrtFakeFile{"a.srt", rig.files.url("a.srt")} : AssrtFakeFile{"readme.txt", "x"});
  add(5, "subs.zip", "subs.zip", many);
  add(6, "subs.zip", "subs.zip", {{"a.srt", "https://127.0.0.1:1/a.srt"}});
  auto fetch = [&](uint64_t id, std::optional<std::string> pref, std::optional<std::string> language = std::nullopt) {
    return run(fetch_subtitles(rig.client, match_of(id, "m", std::move(language)), std::move(pref), key("k")));
  };
  auto names = [](const std::vector<SubtitleDocument>& d) {
    std::vector<std::string> n;
    for (const auto& x : d) n.push_back(x.name);
    return n;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(names(value_of(fetch(1, "zh-Hans"))), (Names{"show.chs.ass", "show.en.srt"}));
  EXPECT_EQ(names(value_of(fetch(1, "en"))), (Names{"show.en.srt", "show.chs.ass"}));
  EXPECT_EQ(names(value_of(fetch(1, "   ", "en"))), (Names{"show.en.srt", "show.chs.ass"}));  // blank: the match's
  EXPECT_EQ(names(value_of(fetch(1, " \t ", "zh-Hans"))), (Names{"show.chs.ass", "show.en.srt"}));
  EXPECT_EQ(names(value_of(fetch(1, "en", "zh-Hans"))), (Names{"show.en.srt", "show.chs.ass"}));  // over the match's
  EXPECT_EQ(names(value_of(fetch(1, std::nullopt))), (Names{"show.chs.ass", "show.en.srt"}));     // Assrt: zh-Hans
  EXPECT_EQ(error_of(fetch(2, std::nullopt)), err(K::Archive));
  EXPECT_EQ(names(value_of(fetch(3, std::nullopt))), (Names{"a.srt"}));
  EXPECT_EQ(error_of(fetch(4, std::nullopt)), err(K::Unsupported));  // a rar offered by name is not taken
  const size_t before = rig.files.requests("/subs.zip").size();
  EXPECT_EQ(names(value_of(fetch(5, "en"))), (Names{"show.en.srt", "show.chs.ass"}));  // the walk stops at 128
  EXPECT_EQ(rig.files.requests("/subs.zip").size(), before + 1);
  EXPECT_EQ(rig.files.requests("/a.srt").size(), 0u);
  EXPECT_EQ(names(value_of(fetch(6, "en"))), (Names{"show.en.srt", "show.chs.ass"}));  // an https entry refused
  EXPECT_EQ(error_of(fetch(77, std::nullopt)), http(404));  // the fake's 20900 for an unknown id
}

// The detail reply names the item asked for: another item, no results or a refusing status end
// the fetch before any file is asked for.
TEST(SubtitleServiceFetch, AssrtDetailReplies) {
  AssrtRig rig;
  rig.files.add_file("/a.srt", kSrt);
  const std::string url = rig.files.url("a.srt");
  const std::string other = R"({"id":2,"filename":"b.srt","url":")" + url + R"("})";
  const std::string wanted = R"({"id":1,"filename":"a.srt","url":")" + url + R"("})";
  struct Case {
    const char* name;
    std::string body;
    std::optional<SubtitleServiceError> want;  // none: the file arrives
  };
  const std::vector<Case> cases = {
      {"only another item", R"({"status":0,"sub":{"subs":[)" + other + "]}}", err(K::InvalidResponse)},
      {"the item after another", R"({"status":0,"sub":{"subs":[)" + other + "," + wanted + "]}}", std::nullopt},
      {"no sub", R"({"status":0})", err(K::InvalidResponse)},
      {"status 20001 beside the item", R"({"status":20001,"sub":{"subs":[)" + wanted + "]}}", err(K::Unauthorized)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = rig.files.request_count();
    rig.server.script(FakeAssrtServer::kDetail, {.body = c.body});
    auto r = run(fetch_subtitles(rig.client, match_of(1, "m"), std::nullopt, key("k")));
    if (c.want) {
      EXPECT_EQ(error_of(r), *c.want);
      EXPECT_EQ(rig.files.request_count(), before);
    } else {
      EXPECT_EQ(value_of(r).size(), 1u);
      EXPECT_EQ(rig.files.request_count(), before + 1);
    }
  }
  const auto asked = rig.server.requests(FakeAssrtServer::kDetail);
  ASSERT_EQ(asked.size(), cases.size());
  EXPECT_EQ(query_of(asked[0]), "id=1");
}

// Downloads as their documents reach the host: the archive rules through a whole fetch, one row
// per file the provider names.
TEST(SubtitleServiceFetch, DecodingThroughAFetch) {
  auto member = [](std::string name, const std::string& data) {
    testing_support::ZipMember m;
    m.name = std::move(name);
    m.data = bytes_of(data);
    return m;
  };
  const std::string vtt = "WEBVTT\n\n00:01.000 --> 00:04.500\nHello\n";
  auto bad_crc = member("a.srt", kSrt);
  bad_crc.crcXor = 1;
  testing_support::ZipEnd stray;
  stray.comment = "c";
  stray.trailing = {'x'};
  std::vector<testing_support::ZipMember> many;
  for (int i = 0; i < 129; ++i) many.push_back(member("s" + std::to_string(i) + ".srt", kSrt));
  struct Case {
    const char* name;
    std::string file_name;
    std::string bytes;
    std::variant<std::vector<std::string>, SubtitleServiceError> want;  // document names or the error
  };
  using Names = std::vector<std::string>;
  const std::vector<Case> cases = {
      {"plain SubRip named .zip", "Movie.zip", kSrt, Names{"Movie.zip.srt"}},
      {"gzip of SubRip", "Movie.chs.srt.gz", testing_support::gzip_bytes(kSrt), Names{"Movie.chs.srt"}},
      {"a ZIP in folders", "subs.zip",
       text_of(testing_support::makeZip({member("eng/Movie.srt", kSrt), member("readme.txt", "hi")})),
       Names{"Movie.srt"}},
      {"a flipped CRC", "subs.zip", text_of(testing_support::makeZip({bad_crc})), err(K::Archive)},
      {"a stray byte after the comment", "subs.zip", text_of(testing_support::makeZip({member("a.srt", kSrt)}, stray)),
       err(K::Archive)},
      {"a member outside its folder", "subs.zip",
       text_of(testing_support::makeZip({member("a.srt", kSrt), member("../evil.srt", kSrt)})), err(K::Archive)},
      {"only a folder and a note", "subs.zip",
       text_of(testing_support::makeZip({member("subs/", ""), member("movie.nfo", "n")})), err(K::Unsupported)},
      {"129 members", "subs.zip", text_of(testing_support::makeZip(many)), err(K::SizeLimit)},
      {"a ZIP whose a.srt is WebVTT", "subs.zip",
       text_of(testing_support::makeZip({member("a.srt", vtt), member("b.srt", kSrt)})), err(K::InvalidSubtitle)},
      {"a page saved as .srt", "a.srt", "<!DOCTYPE html><html><body>404</body></html>", err(K::InvalidSubtitle)},
      {"a colon in the name", "Title: More.srt", kSrt, err(K::Archive)},
      {"an empty file", "a.srt", "", err(K::SizeLimit)},
  };
  OpenRig rig;
  uint64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/d/" + std::to_string(++id);
    rig.files.add_file(path, c.bytes, "application/octet-stream");
    OpenSubtitlesHit hit;
    hit.files = {OpenSubtitlesFile{id, "x", rig.files.url(path), c.file_name}};
    rig.server.add_hit(hit);
    auto r = rig.fetch(match_of(id, "x"));
    if (const auto* names = std::get_if<Names>(&c.want)) {
      std::vector<std::string> got;
      for (const auto& d : value_of(r)) got.push_back(d.name);
      EXPECT_EQ(got, *names);
    } else {
      EXPECT_EQ(error_of(r), std::get<SubtitleServiceError>(c.want));
    }
  }
}

// ---- A call dropped while its answer is held ----

TEST(SubtitleServiceDrop, ASearchCancelledWhileHeldEndsAndTheFakeGoes) {
  auto gate = std::make_shared<ReplyGate>();
  std::future<SubtitleOutcome<std::vector<Match>>> pending;
  asio::cancellation_signal signal;
  {
    OpenRig rig;
    rig.server.script(FakeOpenSubtitlesServer::kSearch, {.hold = gate});
    // The signal is emitted on the coroutine's own executor.
    const auto ex = runtime().executor();
    pending = testing_support::spawn_future(ex, search_subtitles(rig.client, titled("Movie"), key("k")), signal.slot());
    ASSERT_TRUE(gate->wait_held());
    asio::post(ex, [&signal] { signal.emit(asio::cancellation_type::terminal); });
    ASSERT_TRUE(ready(pending));
    try {
      EXPECT_FALSE(pending.get().ok());
    } catch (const std::exception&) {
      // a dropped coroutine may end with operation_aborted
    }
  }  // the fake goes with the held answer still pending
}

}  // namespace online_subtitle_service_test
}  // namespace
}  // namespace zandrel::remote::subtitles
