// The subtitle service fakes serve their routes, refuse what their header says, record requests
// and follow their scripts; the file host serves files, redirect chains, gzip and https. Spoken
// to over loopback with libcurl's easy interface.
#include "fake_subtitle_services/fake_subtitle_services.h"

#include <curl/curl.h>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>
#include <zlib.h>

#include "common/test_ca.h"

namespace testing_support {
namespace {

using nlohmann::json;

struct Exchange {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names, the last value
  long redirects = 0;
  json doc() const { return json::parse(body, nullptr, false); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct FetchOptions {
  std::vector<std::string> headers{};
  std::optional<std::string> body{};
  bool follow = false;
  std::string ca_pem{};
  // Called once when the first body bytes arrive.
  std::function<void()> first_bytes{};
};

Exchange fetch(const std::string& method, const std::string& url, const FetchOptions& o = {}) {
  struct Sink {
    Exchange* e;
    const FetchOptions* o;
    bool told = false;
  };
  Exchange e;
  Sink sink{&e, &o};
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : o.headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (o.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, o.body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(o.body->size()));
  }
  if (o.follow) curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_blob ca{};
  if (!o.ca_pem.empty()) {
    ca.data = const_cast<char*>(o.ca_pem.data());
    ca.len = o.ca_pem.size();
    ca.flags = CURL_BLOB_COPY;
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) -> size_t {
        auto* s = static_cast<Sink*>(out);
        s->e->body.append(data, size * n);
        if (!s->told && s->o->first_bytes) {
          s->told = true;
          s->o->first_bytes();
        }
        return size * n;
      });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(
      c, CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t n, void* out) -> size_t {
        auto* ex = static_cast<Exchange*>(out);
        std::string line(data, size * n);
        if (line.rfind("HTTP/", 0) == 0) ex->headers.clear();  // a new answer after a redirect
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          std::string value = line.substr(colon + 1);
          while (!value.empty() && (value.front() == ' ')) value.erase(value.begin());
          while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
          ex->headers[name] = value;
        }
        return size * n;
      });
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &e);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);  // a safety net only; no test waits on it
  e.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &e.status);
  curl_easy_getinfo(c, CURLINFO_REDIRECT_COUNT, &e.redirects);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return e;
}

class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { curl_global_init(CURL_GLOBAL_DEFAULT); }
  void TearDown() override { curl_global_cleanup(); }
};
const auto* const curl_env = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

std::string inflate_gzip(const std::string& in) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 31), Z_OK);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// ---- OpenSubtitles ----

FakeOpenSubtitlesServer& with_hits(FakeOpenSubtitlesServer& s) {
  s.add_key("k1");
  s.add_hit({.language = "en",
             .moviehash_match = true,
             .ratings = 8.0,
             .download_count = 42,
             .files = {{.file_id = 11, .file_name = "a.srt", .link = "https://files/a.srt"},
                       {.file_id = 12, .file_name = "b.srt", .link = "https://files/b", .download_name = "b2.srt"}},
             .extra = {{"release", "R"}}});
  s.add_hit({.files = {{.file_id = 13, .file_name = "c.ass", .link = "https://files/c", .omit_download_name = true}}});
  return s;
}

TEST(FakeOpenSubtitles, SearchesAndDownloadsAsTheServiceReplies) {
  FakeOpenSubtitlesServer s;
  with_hits(s);
  s.set_quota(1, "2030-01-01T00:00:00.000Z");
  EXPECT_EQ(s.base_url(), "http://127.0.0.1:" + std::to_string(s.port()) + "/api/v1/");

  const Exchange search = fetch("GET", s.url("subtitles?query=Two+Words&languages=zh-tw"),
                                {.headers = {"Api-Key: k1", "Accept: application/json"}});
  ASSERT_EQ(search.status, 200);
  EXPECT_EQ(search.header("content-type"), "application/json; charset=utf-8");
  const json doc = search.doc();
  ASSERT_EQ(doc["data"].size(), 2u);
  const json& a = doc["data"][0]["attributes"];
  EXPECT_EQ(a["language"], "en");
  EXPECT_EQ(a["moviehash_match"], true);
  EXPECT_EQ(a["ratings"], 8.0);
  EXPECT_EQ(a["download_count"], 42);
  EXPECT_EQ(a["release"], "R");
  EXPECT_EQ(a["files"][1], (json{{"file_id", 12}, {"cd_number", 1}, {"file_name", "b.srt"}}));
  const json& bare = doc["data"][1]["attributes"];
  EXPECT_FALSE(bare.contains("language") || bare.contains("moviehash_match") || bare.contains("ratings"));

  // The quota goes down to 0 and stays there; the reply names the file unless told not to.
  const FetchOptions post_json{.headers = {"Api-Key: k1", "Content-Type: application/json"}};
  auto download = [&](const std::string& body) {
    FetchOptions o = post_json;
    o.body = body;
    return fetch("POST", s.url("download"), o);
  };
  const json d1 = download(R"({"file_id":12})").doc();
  EXPECT_EQ(d1["link"], "https://files/b");
  EXPECT_EQ(d1["file_name"], "b2.srt");
  EXPECT_EQ(d1["remaining"], 0);
  EXPECT_EQ(d1["reset_time_utc"], "2030-01-01T00:00:00.000Z");
  const json d2 = download(R"({"file_id":13})").doc();
  EXPECT_FALSE(d2.contains("file_name"));
  EXPECT_EQ(d2["remaining"], 0);
  EXPECT_EQ(s.downloads(), (std::vector<uint64_t>{12, 13}));

  struct Refusal {
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    std::optional<std::string> body;
    long status;
  };
  const std::vector<Refusal> refusals = {
      {"GET", "subtitles?query=x", {}, {}, 401},
      {"GET", "subtitles?query=x", {"Api-Key: other"}, {}, 401},
      {"GET", "subtitles?languages=en", {"Api-Key: k1"}, {}, 400},
      {"GET", "subtitles?tmdb_id=0", {"Api-Key: k1", "Authorization: Basic x"}, {}, 401},
      {"POST", "download", {"Api-Key: k1"}, R"({"file_id":"12"})", 400},
      {"POST", "download", {"Api-Key: k1"}, "not json", 400},
      {"POST", "download", {"Api-Key: k1"}, R"({"file_id":99})", 404},
  };
  for (const auto& r : refusals) {
    const Exchange e = fetch(r.method, s.url(r.path), {.headers = r.headers, .body = r.body});
    EXPECT_EQ(e.status, r.status) << r.method << " " << r.path;
    EXPECT_TRUE(e.doc().contains("message")) << e.body;
  }
  EXPECT_EQ(s.downloads().size(), 2u);
  EXPECT_TRUE(s.unexpected_requests().empty());

  // Requests as they came: method, decoded query in order, headers and body.
  const auto searches = s.requests(FakeOpenSubtitlesServer::kSearch);
  ASSERT_FALSE(searches.empty());
  EXPECT_EQ(searches[0].method, "GET");
  EXPECT_EQ(searches[0].query,
            (std::vector<std::pair<std::string, std::string>>{{"query", "Two Words"}, {"languages", "zh-tw"}}));
  EXPECT_EQ(searches[0].raw_query[0].second, "Two+Words");
  EXPECT_EQ(searches[0].header("api-key"), "k1");
  EXPECT_EQ(searches[0].status, 200);
  EXPECT_EQ(s.requests(FakeOpenSubtitlesServer::kDownload)[0].body, R"({"file_id":12})");
}

TEST(FakeOpenSubtitles, BearersAndStrayRoutes) {
  FakeOpenSubtitlesServer::Options o;
  o.base_path = "/api";
  FakeOpenSubtitlesServer s(o);
  s.add_bearer("tok");
  EXPECT_EQ(fetch("GET", s.url("subtitles?tmdb_id=1"), {.headers = {"Api-Key: any"}}).status, 200);
  EXPECT_EQ(
      fetch("GET", s.url("subtitles?tmdb_id=1"), {.headers = {"Api-Key: any", "Authorization: Bearer tok"}}).status,
      200);
  EXPECT_EQ(
      fetch("GET", s.url("subtitles?tmdb_id=1"), {.headers = {"Api-Key: any", "Authorization: Bearer no"}}).status,
      401);
  EXPECT_EQ(fetch("GET", s.url("subtitles?tmdb_id=1"), {.headers = {"Api-Key: "}}).status, 401);
  for (const std::string path : {"/api/download", "/api/subtitles/x", "/api/v1/subtitles", "/subtitles", "/api"}) {
    EXPECT_EQ(fetch("GET", "http://127.0.0.1:" + std::to_string(s.port()) + path).status, 404) << path;
  }
  EXPECT_EQ(fetch("POST", s.url("subtitles"), {.body = "{}"}).status, 404);
  EXPECT_EQ(s.unexpected_requests().size(), 6u);
}

// ---- Assrt ----

TEST(FakeAssrt, QuotaSearchAndDetail) {
  FakeAssrtServer::Options o;
  o.base_path = "/api";
  FakeAssrtServer s(o);
  s.add_key("ak");
  for (uint64_t id = 1; id <= 20; ++id) {
    s.add_item({.id = id,
                .native_name = "n" + std::to_string(id),
                .langlist = {{"langchs", id % 2 == 0}, {"langen", true}},
                .url = "https://files/" + std::to_string(id) + ".zip",
                .filelist = {{.f = "a.srt", .url = "https://files/a.srt"}, {.f = "b.ass"}}});
  }
  const FetchOptions key{.headers = {"Authorization: Bearer ak"}};
  EXPECT_EQ(fetch("GET", s.url("user/quota"), key).doc(),
            (json{{"status", 0}, {"user", {{"action", "quota"}, {"quota", 100}, {"result", "succeed"}}}}));
  s.set_quota(std::nullopt);
  EXPECT_EQ(fetch("GET", s.url("user/quota"), key).doc(), (json{{"status", 0}}));

  const json search = fetch("GET", s.url("sub/search?q=Show+S01E03&cnt=15"), key).doc();
  EXPECT_EQ(search["status"], 0);
  EXPECT_EQ(search["sub"]["keyword"], "Show S01E03");
  ASSERT_EQ(search["sub"]["subs"].size(), 15u);
  const json& first = search["sub"]["subs"][0];
  EXPECT_EQ(first["lang"]["langlist"], (json{{"langchs", false}, {"langen", true}}));
  EXPECT_FALSE(first.contains("filelist"));
  EXPECT_FALSE(first.contains("filename"));

  const json detail = fetch("GET", s.url("sub/detail?id=4"), key).doc();
  ASSERT_EQ(detail["sub"]["subs"].size(), 1u);
  EXPECT_EQ(detail["sub"]["subs"][0]["id"], 4);
  EXPECT_EQ(
      detail["sub"]["subs"][0]["filelist"],
      (json::array({{{"f", "a.srt"}, {"s", "1KB"}, {"url", "https://files/a.srt"}}, {{"f", "b.ass"}, {"s", "1KB"}}})));

  struct StatusCase {
    std::string path;
    std::vector<std::string> headers;
    int status;
  };
  const std::vector<StatusCase> statuses = {
      {"user/quota", {}, 1},
      {"user/quota", {"Authorization: ak"}, 1},
      {"sub/search?q=x", {"Authorization: Bearer other"}, 1},
      {"sub/search?cnt=15", key.headers, 101},
      {"sub/detail", key.headers, 101},
      {"sub/detail?id=99", key.headers, 20900},
  };
  for (const auto& c : statuses) {
    const Exchange e = fetch("GET", s.url(c.path), {.headers = c.headers});
    EXPECT_EQ(e.status, 200) << c.path;
    EXPECT_EQ(e.doc()["status"], c.status) << c.path;
  }
  EXPECT_EQ(fetch("GET", s.url("sub/list"), key).status, 404);
  EXPECT_EQ(fetch("POST", s.url("user/quota"), key).status, 404);
  EXPECT_EQ(s.unexpected_requests().size(), 2u);
}

TEST(FakeAssrt, IgnoringTheCount) {
  FakeAssrtServer s(FakeAssrtServer::Options{.ignore_count = true});
  for (uint64_t id = 1; id <= 20; ++id) s.add_item({.id = id});
  EXPECT_EQ(fetch("GET", s.url("sub/search?q=abc&cnt=15"), {.headers = {"Authorization: Bearer any"}})
                .doc()["sub"]["subs"]
                .size(),
            20u);
}

// ---- scripts ----

// Each script changes the next answer of its route only (times 1), then the route answers
// again as it does.
TEST(SubtitleFakeScripts, ChangeTheNextAnswers) {
  FakeOpenSubtitlesServer s;
  struct ScriptCase {
    const char* name;
    SubtitleScript script;
    long status;
    std::string body;  // empty: not checked
    std::map<std::string, std::string> headers;
    CURLcode code = CURLE_OK;
  };
  const std::vector<ScriptCase> cases = {
      {"429 with Retry-After",
       {.status = 429, .headers = {{"Retry-After", "+30"}}},
       429,
       "Too Many Requests",
       {{"retry-after", "+30"}, {"content-type", "text/plain"}}},
      {"status with a body of its own", {.status = 502, .body = R"({"status":101})"}, 502, R"({"status":101})", {}},
      {"bad JSON", {.body = "{\"data\":["}, 200, "{\"data\":[", {{"content-type", "application/json; charset=utf-8"}}},
      {"an HTML page",
       {.status = 200, .body = "<html></html>", .content_type = "Text/HTML; charset=utf-8"},
       200,
       "<html></html>",
       {{"content-type", "Text/HTML; charset=utf-8"}}},
      {"no content type", {.content_type = ""}, 200, "", {}},
      {"a cut body", {.body = "0123456789", .cut_after = 4}, 200, "0123", {}, CURLE_PARTIAL_FILE},
      {"a length that lies",
       {.body = "0123456789", .declared_length = 2097153},
       200,
       "0123456789",
       {{"content-length", "2097153"}},
       CURLE_PARTIAL_FILE},
      {"a redirect",
       {.status = 302, .headers = {{"Location", "http://127.0.0.1:9/x"}}},
       302,
       "",
       {{"location", "http://127.0.0.1:9/x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.script(FakeOpenSubtitlesServer::kSearch, c.script);
    const Exchange e = fetch("GET", s.url("subtitles?query=x"), {.headers = {"Api-Key: k"}});
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(e.body, c.body);
    }
    for (const auto& [name, value] : c.headers) EXPECT_EQ(e.header(name), value) << name;
    if (c.name == std::string("no content type")) {
      EXPECT_EQ(e.header("content-type"), "");
    }
    const Exchange after = fetch("GET", s.url("subtitles?query=x"), {.headers = {"Api-Key: k"}});
    EXPECT_EQ(after.status, 200);
    EXPECT_TRUE(after.doc().contains("data"));
  }
  // A script kept for every answer (times 0), and scripts of one route in the order set.
  FakeAssrtServer a;
  a.script(FakeAssrtServer::kQuota, {.status = 503, .body = R"({"status":30900})", .times = 0});
  a.script(FakeAssrtServer::kSearch, {.body = "1"});
  a.script(FakeAssrtServer::kSearch, {.body = "2"});
  for (int i = 0; i < 3; ++i) {
    const Exchange e = fetch("GET", a.url("user/quota"), {.headers = {"Authorization: Bearer k"}});
    EXPECT_EQ(e.status, 503);
    EXPECT_EQ(e.body, R"({"status":30900})");
  }
  const FetchOptions key{.headers = {"Authorization: Bearer k"}};
  EXPECT_EQ(fetch("GET", a.url("sub/search?q=abc"), key).body, "1");
  EXPECT_EQ(fetch("GET", a.url("sub/search?q=abc"), key).body, "2");
  EXPECT_EQ(fetch("GET", a.url("sub/search?q=abc"), key).doc()["status"], 0);
}

// A held answer waits for its gate; a stalled body and a held answer left at teardown end
// their exchanges instead of keeping the fake alive.
TEST(SubtitleFakeScripts, HeldAndStalledAnswers) {
  auto gate = std::make_shared<ReplyGate>();
  FakeOpenSubtitlesServer s;
  with_hits(s);
  s.script(FakeOpenSubtitlesServer::kDownload, {.hold = gate});
  auto held = std::async(std::launch::async, [&] {
    return fetch("POST", s.url("download"), {.headers = {"Api-Key: k1"}, .body = R"({"file_id":11})"});
  });
  ASSERT_TRUE(gate->wait_held(1));
  EXPECT_TRUE(s.downloads().empty());
  gate->release();
  EXPECT_EQ(held.get().doc()["link"], "https://files/a.srt");

  std::promise<void> first;
  auto stalled = std::make_unique<SubtitleFileHost>();
  stalled->add_file("/big.srt", std::string(100, 'x'), "text/plain");
  stalled->script("/big.srt", {.declared_length = 2097153, .stall_after = 10});
  auto pending = std::async(std::launch::async, [&, url = stalled->url("big.srt")] {
    return fetch("GET", url, {.first_bytes = [&] { first.set_value(); }});
  });
  first.get_future().wait();

  auto gate2 = std::make_shared<ReplyGate>();
  auto holder = std::make_unique<FakeAssrtServer>();
  holder->script(FakeAssrtServer::kQuota, {.hold = gate2});
  auto waiting = std::async(std::launch::async, [url = holder->url("user/quota")] {
    return fetch("GET", url, {.headers = {"Authorization: Bearer k"}});
  });
  ASSERT_TRUE(gate2->wait_held(1));

  stalled.reset();
  holder.reset();
  const Exchange cut = pending.get();
  EXPECT_NE(cut.code, CURLE_OK);
  EXPECT_EQ(cut.body, std::string(10, 'x'));
  waiting.get();  // answered or cut off; either way it ended
}

// ---- the file host ----

TEST(SubtitleFileHost, FilesRedirectsGzipAndHttps) {
  SubtitleFileHost h;
  h.add_file("/subs/a.srt", "1\n00:00:01,000 --> 00:00:02,000\nhi\n", "application/x-subrip");
  h.add_file("/raw", "bytes", "");
  const std::string plain(50000, 'z');
  h.add_file("/a.srt.gz", gzip_bytes(plain));
  const std::string first = h.add_redirect_chain("/hop", 5, h.url("subs/a.srt"));
  h.add_redirect("/away", "https://elsewhere.invalid/a.srt", 301);

  const Exchange a = fetch("GET", h.url("/subs/a.srt"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("content-type"), "application/x-subrip");
  EXPECT_EQ(a.body.substr(0, 2), "1\n");
  const Exchange raw = fetch("GET", h.url("raw"));
  EXPECT_EQ(raw.body, "bytes");
  EXPECT_EQ(raw.header("content-type"), "");

  const Exchange gz = fetch("GET", h.url("a.srt.gz"));
  EXPECT_EQ(gz.header("content-type"), "application/octet-stream");
  EXPECT_LT(gz.body.size(), plain.size());
  EXPECT_EQ(inflate_gzip(gz.body), plain);

  const Exchange one = fetch("GET", first);
  EXPECT_EQ(one.status, 302);
  EXPECT_EQ(one.header("location"), h.url("hop/2"));
  const Exchange chain = fetch("GET", first, {.follow = true});
  EXPECT_EQ(chain.status, 200);
  EXPECT_EQ(chain.redirects, 5);
  EXPECT_EQ(fetch("GET", h.url("hop/5")).header("location"), h.url("subs/a.srt"));
  const Exchange away = fetch("GET", h.url("away"));
  EXPECT_EQ(away.status, 301);
  EXPECT_EQ(away.header("location"), "https://elsewhere.invalid/a.srt");
  EXPECT_EQ(fetch("GET", h.url("missing.srt")).status, 404);
  EXPECT_EQ(fetch("POST", h.url("subs/a.srt")).status, 404);
  EXPECT_EQ(h.unexpected_requests().size(), 2u);
  EXPECT_EQ(h.requests("/hop/3").size(), 1u);

  const TestCa ca = TestCa::generate();
  SubtitleFileHost tls(SubtitleFileHost::Options{.tls = std::make_pair(ca.serverCertificatePem, ca.serverKeyPem)});
  tls.add_file("/s.vtt", "WEBVTT\n", "text/vtt");
  EXPECT_EQ(tls.url("s.vtt").rfind("https://127.0.0.1:", 0), 0u);
  const Exchange secure = fetch("GET", tls.url("s.vtt"), {.ca_pem = ca.caCertificatePem});
  EXPECT_EQ(secure.code, CURLE_OK);
  EXPECT_EQ(secure.body, "WEBVTT\n");
  EXPECT_NE(fetch("GET", tls.url("s.vtt")).code, CURLE_OK);  // not trusted without the test CA
}

}  // namespace
}  // namespace testing_support
