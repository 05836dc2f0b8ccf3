// A sources client as a host program makes and drives it through the exports: construction from
// the configuration JSON, and operations run by execute against the loopback media-server fakes,
// natively and through a host performing the requests.

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "dav_peer/dav_peer.h"
#include "fake_alist/fake_alist_server.h"
#include "fake_media_servers/fake_media_servers.h"
#include "host_transport/scripted_transport_host.h"
#include "http_peer/http_peer.h"
#include "sources_host.h"
#include "zandrel/ffi/wire.h"

namespace {
namespace client_test {

using testing_support::FakeJellyfinServer;
using testing_support::FakePlexServer;
using zandrel::ffi::Bytes;

using namespace sources_host;
using namespace sources_host::errors;

const std::string kPassword = R"({"username":"alice","password":"pw"})";

testing_support::JellyfinItem movies_view() {
  testing_support::JellyfinItem view;
  view.id = "lib";
  view.name = "Movies";
  view.type = "CollectionFolder";
  view.is_folder = true;
  view.view = true;
  return view;
}

std::string config(const std::string& kind, const std::string& base, const std::string& more = "") {
  return R"({"id":"srv","baseUrl":")" + base + R"(","username":null,"allowInsecureHttp":true,"kind":")" + kind + "\"" +
         more + "}";
}

// A constructor's outcome: the client (0 on failure), the error value, or the binding's text.
struct Made {
  uint64_t client = 0;
  Bytes error;
  std::string internal;
};

Made make(const std::string& config_text, const std::string& device = "dev", int8_t custom_transport = 0) {
  Status st;
  Made m;
  m.client = api().hostbind_remote_sources_ffi_fn_constructor_sourcesclient_new(bytes_buf(config_text), to_buf(device),
                                                                                custom_transport, &st);
  if (st.st.code == 1) m.error = st.error();
  if (st.st.code == 2) m.internal = st.message();
  return m;
}

void free_client(uint64_t c) {
  Status st;
  if (c) api().hostbind_remote_sources_ffi_fn_free_sourcesclient(c, &st);
}

struct Reply {
  std::string payload;
  std::optional<std::string> credentials;
  bool refresh = false;
};

// One execute to its end: the reply or the error value.
class Call {
 public:
  Call(uint64_t client, const std::string& input, const std::string& credentials = "{}", bool cancelled = false) {
    Status st;
    cancellation_ = api().hostbind_remote_sources_ffi_fn_constructor_sourcescancellation_new(&st);
    if (cancelled) cancel();
    future_ = api().hostbind_remote_sources_ffi_fn_method_sourcesclient_execute(
        api().hostbind_remote_sources_ffi_fn_clone_sourcesclient(client, &st), bytes_buf(input), bytes_buf(credentials),
        api().hostbind_remote_sources_ffi_fn_clone_sourcescancellation(cancellation_, &st));
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() {
    api().ffi_remote_sources_ffi_hostbind_future_free_buffer(future_);
    Status st;
    api().hostbind_remote_sources_ffi_fn_free_sourcescancellation(cancellation_, &st);
  }
  void cancel() {
    Status st;
    api().hostbind_remote_sources_ffi_fn_method_sourcescancellation_cancel(
        api().hostbind_remote_sources_ffi_fn_clone_sourcescancellation(cancellation_, &st), &st);
  }
  std::variant<Reply, Bytes> result() {
    Ready r;
    EXPECT_TRUE(r.wait(api().ffi_remote_sources_ffi_hostbind_future_poll_buffer, future_));
    Status st;
    HostbindBuffer out = api().ffi_remote_sources_ffi_hostbind_future_complete_buffer(future_, &st);
    if (st.st.code == 1) return st.error();
    EXPECT_EQ(st.st.code, 0) << st.message();
    const Bytes b = take(out);
    zandrel::ffi::Reader in(b);
    Reply reply;
    const Bytes payload = zandrel::ffi::Codec<Bytes>::read(in);
    reply.payload.assign(payload.begin(), payload.end());
    if (auto c = zandrel::ffi::Codec<std::optional<Bytes>>::read(in)) reply.credentials.emplace(c->begin(), c->end());
    if (auto refresh = zandrel::ffi::Codec<std::optional<uint64_t>>::read(in)) {
      reply.refresh = true;
      Status fst;
      api().hostbind_remote_sources_ffi_fn_free_sourcesnativerefresh(*refresh, &fst);
    }
    EXPECT_EQ(in.remaining(), 0u);
    return reply;
  }

 private:
  uint64_t cancellation_ = 0;
  uint64_t future_ = 0;
};

Reply reply_of(std::variant<Reply, Bytes> r) {
  if (auto* e = std::get_if<Bytes>(&r)) {
    ADD_FAILURE() << "error of " << e->size() << " bytes, tag " << (e->size() >= 4 ? int((*e)[3]) : -1);
    return {};
  }
  return std::get<Reply>(std::move(r));
}

Bytes error_of(std::variant<Reply, Bytes> r) {
  if (std::holds_alternative<Reply>(r)) {
    ADD_FAILURE() << "a reply where an error was expected: " << std::get<Reply>(r).payload;
    return {};
  }
  return std::get<Bytes>(std::move(r));
}

// ---- Construction ----

TEST(SourcesClientNew, ConfigurationsAddressesAndKinds) {
  FakeJellyfinServer server;
  const std::string base = server.base_url();
  struct Case {
    const char* name;
    std::string config;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"the five keys", config("jellyfin", base), true},
      {"emby", config("emby", base), true},
      {"plex", config("plex", base), true},
      {"webdav", config("webdav", base), true},
      {"alist", config("alist", base), true},
      {"a capital letter", config("Jellyfin", base), false},
      {"a space before the kind", config(" jellyfin", base), false},
      {"smb", config("smb", base), false},
      {"a user name", R"({"id":"s","baseUrl":")" + base + R"(","username":"u","allowInsecureHttp":true,"kind":"plex"})",
       true},
      {"no user name", R"({"id":"s","baseUrl":")" + base + R"(","allowInsecureHttp":true,"kind":"plex"})", true},
      {"no allowInsecureHttp", R"({"id":"s","baseUrl":"https://h.example","kind":"plex"})", false},
      {"http not allowed", R"({"id":"s","baseUrl":")" + base + R"(","allowInsecureHttp":false,"kind":"plex"})", false},
      {"https", R"({"id":"s","baseUrl":"https://h.example/base","allowInsecureHttp":false,"kind":"plex"})", true},
      {"a user before @", config("plex", "https://u@h.example"), false},
      {"a query", config("plex", "https://h.example/?q"), false},
      {"a fragment", config("plex", "https://h.example/#f"), false},
      {"a backslash", config("plex", "https://h.example/a\\\\b"), false},
      {"white space after it", config("plex", base) + " \t\r\n", true},
      {"a letter after it", config("plex", base) + "x", false},
      {"a key twice", R"({"id":"s","id":"t","baseUrl":")" + base + R"(","allowInsecureHttp":true,"kind":"plex"})",
       false},
      {"not JSON", "{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Made m = make(c.config);
    EXPECT_TRUE(m.internal.empty()) << m.internal;
    if (c.ok) {
      EXPECT_NE(m.client, 0u);
    } else {
      EXPECT_EQ(m.client, 0u);
      EXPECT_EQ(m.error, kInvalidConfiguration);
    }
    free_client(m.client);
  }
  // Nothing is sent while clients are made.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(SourcesClientNew, ABooleanByteOtherThanZeroOrOneIsTheBindingsError) {
  FakeJellyfinServer server;
  Made m = make(config("jellyfin", server.base_url()), "dev", 2);
  EXPECT_EQ(m.client, 0u);
  EXPECT_EQ(m.internal, "Failed to convert arg 'custom_transport': unexpected byte for Boolean");
}

// ---- Execute ----

class SourcesExecute : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.add_user({"u1", "alice", "pw"});
    server_.add_item(movies_view());
    Made m = make(config("jellyfin", server_.base_url()), "Living Room #2 Café-1");
    ASSERT_NE(m.client, 0u);
    client_ = m.client;
  }
  void TearDown() override {
    free_client(client_);
    EXPECT_TRUE(server_.unexpected_requests().empty());
  }
  FakeJellyfinServer server_;
  uint64_t client_ = 0;
};

TEST_F(SourcesExecute, DocumentsAreReadBeforeAnythingRuns) {
  struct Case {
    const char* name;
    std::string input;
    std::string credentials;
    bool cancelled;
    Bytes error;
  };
  const std::vector<Case> cases = {
      {"an empty operation", "", "{}", false, kInvalidConfiguration},
      {"no operation key", R"({"path":"/"})", "{}", false, kInvalidConfiguration},
      {"an unknown operation", R"({"operation":"rename"})", "{}", false, kInvalidConfiguration},
      {"empty credentials", R"({"operation":"testConnection"})", "", false, kInvalidConfiguration},
      {"cancelled, valid", R"({"operation":"testConnection"})", kPassword, true, kCancelled},
      {"cancelled, invalid", "{", kPassword, true, kInvalidConfiguration},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Call call(client_, c.input, c.credentials, c.cancelled);
    EXPECT_EQ(error_of(call.result()), c.error);
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(SourcesExecute, ATestedConnectionAnswersZeroBytesAndHandsBackTheNewTokenOnce) {
  Reply first = reply_of(Call(client_, R"({"operation":"testConnection"})", kPassword).result());
  EXPECT_EQ(first.payload, "");
  EXPECT_FALSE(first.refresh);
  ASSERT_TRUE(first.credentials);
  // The device text reaches the server with only letters, digits and '-' kept.
  const auto signins = server_.requests(FakeJellyfinServer::kSignIn);
  ASSERT_EQ(signins.size(), 1u);
  EXPECT_EQ(FakeJellyfinServer::authorization(signins[0]).second["DeviceId"], "LivingRoom2Caf-1");
  const auto tokens = server_.tokens();
  ASSERT_FALSE(tokens.empty());
  EXPECT_NE(first.credentials->find(R"("token":")" + tokens.back() + "\""), std::string::npos) << *first.credentials;
  EXPECT_NE(first.credentials->find(R"("mediaServerUserId":"u1")"), std::string::npos);
  EXPECT_NE(first.credentials->find(R"("username":"alice")"), std::string::npos);
  // Sent again with what came back, nothing more comes back.
  Reply second = reply_of(Call(client_, R"({"operation":"testConnection"})", *first.credentials).result());
  EXPECT_FALSE(second.credentials);
}

TEST_F(SourcesExecute, TheServerIdentityIsOneJsonStringOfAtMost128Bytes) {
  struct Case {
    std::string id;
    bool ok;
  };
  for (const Case& c : {Case{std::string(128, 'a'), true}, Case{std::string(129, 'a'), false}, Case{"", false}}) {
    SCOPED_TRACE(c.id.size());
    FakeJellyfinServer::Options options;
    options.server_id = c.id;
    FakeJellyfinServer server(options);
    server.add_user({"u1", "alice", "pw"});
    Made m = make(config("jellyfin", server.base_url()));
    auto r = Call(m.client, R"({"operation":"serverIdentity"})", kPassword).result();
    if (c.ok) {
      EXPECT_EQ(reply_of(std::move(r)).payload, "\"" + c.id + "\"");
    } else {
      EXPECT_EQ(error_of(std::move(r)), kInvalidResponse);
    }
    free_client(m.client);
  }
}

TEST_F(SourcesExecute, ACancelWhileTheServerHoldsTheListingEndsIt) {
  auto gate = std::make_shared<testing_support::ReplyGate>();
  testing_support::ReplyScript held;
  held.hold = gate;
  server_.script(FakeJellyfinServer::kViews, held);
  Call call(client_, R"({"operation":"list","path":"/"})", kPassword);
  ASSERT_TRUE(gate->wait_held());
  call.cancel();
  EXPECT_EQ(error_of(call.result()), kCancelled);
  gate->release();
}

TEST_F(SourcesExecute, FileServersHaveNoIdentityAndNoItemOperations) {
  for (const char* kind : {"webdav", "alist"}) {
    Made m = make(config(kind, server_.base_url()));
    for (const char* op : {R"({"operation":"serverIdentity"})", R"({"operation":"item","id":"i"})",
                           R"({"operation":"markPlayed","id":"i","played":true})"}) {
      SCOPED_TRACE(std::string(kind) + " " + op);
      EXPECT_EQ(error_of(Call(m.client, op).result()), kInvalidConfiguration);
    }
    free_client(m.client);
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

// ---- Resolve and refresh on a media server ----

class MediaServerResolve : public SourcesExecute {
 protected:
  void SetUp() override {
    SourcesExecute::SetUp();
    testing_support::JellyfinItem movie;
    movie.id = "m1";
    movie.name = "A film";
    movie.type = "Movie";
    movie.is_folder = false;
    movie.parent_id = "lib";
    movie.run_time_ticks = 600000000;  // 60 s
    movie.media_sources = {{"no", false, {}}, {"unsaid", std::nullopt, {}}, {"yes", true, {}}};
    testing_support::JellyfinStream srt;
    srt.codec = "srt";
    srt.is_external = true;
    srt.index = 3;
    testing_support::JellyfinStream internal;
    internal.codec = "srt";
    internal.is_external = false;
    internal.index = 4;
    movie.media_sources[2].streams = {srt, internal};
    movie.play_session_id = "ps";
    server_.add_item(movie);
  }
  // The film's entry as the host got it from a listing.
  nlohmann::json film_entry() {
    Reply views = reply_of(Call(client_, R"({"operation":"list","path":"/"})", kPassword).result());
    const auto view = nlohmann::json::parse(views.payload).at(0);
    Reply films = reply_of(
        Call(client_, nlohmann::json{{"operation", "list"}, {"path", view.at("path")}}.dump(), kPassword).result());
    return nlohmann::json::parse(films.payload).at(0);
  }
  std::variant<Reply, Bytes> resolve(const nlohmann::json& entry, const std::string& credentials = kPassword) {
    return Call(
               client_,
               nlohmann::json{{"operation", "resolve"}, {"entry", entry}, {"siblings", nlohmann::json::array()}}.dump(),
               credentials)
        .result();
  }
};

TEST_F(MediaServerResolve, TheDirectStreamItsExternalSubtitlesAndAReport) {
  const auto entry = film_entry();
  Reply r = reply_of(resolve(entry));
  const auto reply = nlohmann::json::parse(r.payload);
  const std::string uri = reply.at("source").at("uri");
  EXPECT_EQ(uri, server_.url("/Videos/m1/stream?Static=true&MediaSourceId=yes&PlaySessionId=ps"));
  EXPECT_NE(reply.at("source").at("headers").value("Authorization", "").find("Token=\""), std::string::npos);
  const std::string key = entry.at("stableCacheKey");
  ASSERT_EQ(reply.at("siblingSubtitles").size(), 1u);  // the internal stream is not listed
  EXPECT_EQ(reply.at("siblingSubtitles")[0].at("id"), key + ":subtitle:3");
  EXPECT_EQ(reply.at("siblingSubtitles")[0].at("name"), "Stream.srt");
  EXPECT_EQ(reply.at("siblingSubtitles")[0].at("source").at("uri"),
            server_.url("/Videos/m1/yes/Subtitles/3/Stream.srt"));
  EXPECT_EQ(reply.at("report").at("mediaSourceId"), "yes");
  EXPECT_EQ(reply.at("report").at("playSessionId"), "ps");
}

TEST_F(MediaServerResolve, NoSourceThatMayPlayDirectlyAndEntriesThatAreNoVideo) {
  auto entry = film_entry();
  auto no_item = entry;
  no_item.erase("serverItemId");
  const size_t before = server_.request_count();
  EXPECT_EQ(error_of(resolve(no_item)), kInvalidPath);
  auto folder = entry;
  folder["mediaKind"] = "subtitle";
  EXPECT_EQ(error_of(resolve(folder)), kInvalidPath);
  EXPECT_EQ(server_.request_count(), before);

  testing_support::JellyfinItem only_no;
  only_no.id = "m2";
  only_no.name = "B film";
  only_no.type = "Movie";
  only_no.parent_id = "lib";
  only_no.media_sources = {{"no", false, {}}};
  server_.add_item(only_no);
  entry["serverItemId"] = "m2";
  EXPECT_EQ(error_of(resolve(entry)), (Bytes{0, 0, 0, 7}));  // NoDirectPlayStream
}

TEST_F(MediaServerResolve, SlowServerSegmentsDoNotHoldThePlaybackBack) {
  // The server's intro at 0-10 s; the chapters mark another at 20-30 s.
  testing_support::JellyfinItem film = *server_.item("m1");
  film.id = "m3";
  film.segments = {{"Intro", 0, 100000000}};
  film.chapters = {{0, std::string("Start"), std::nullopt},
                   {200000000, std::nullopt, std::string("IntroStart")},
                   {300000000, std::nullopt, std::string("IntroEnd")}};
  server_.add_item(film);
  auto entry = film_entry();
  entry["serverItemId"] = "m3";
  auto starts = [](const Reply& r) {
    std::vector<int64_t> out;
    for (const auto& seg : nlohmann::json::parse(r.payload).value("segments", nlohmann::json::array())) {
      out.push_back(seg.at("startMs"));
    }
    return out;
  };
  EXPECT_EQ(starts(reply_of(resolve(entry))), (std::vector<int64_t>{0, 20000}));

  auto gate = std::make_shared<testing_support::ReplyGate>();
  testing_support::ReplyScript held;
  held.hold = gate;
  server_.script(FakeJellyfinServer::kSegments, held);
  // Ends at the segments' limit (whether or not the request reached the server by then).
  Reply late = reply_of(resolve(entry));
  gate->release();
  EXPECT_EQ(starts(late), (std::vector<int64_t>{20000}));
}

TEST_F(MediaServerResolve, ATokenAloneGetsNoReport) {
  const auto entry = film_entry();
  server_.add_token("given", "u1");
  Reply r = reply_of(resolve(entry, R"({"token":"given","mediaServerUserId":"u1"})"));
  const auto reply = nlohmann::json::parse(r.payload);
  EXPECT_TRUE(!reply.contains("report") || reply.at("report").is_null()) << r.payload;
  EXPECT_EQ(reply.at("siblingSubtitles").size(), 1u);
  EXPECT_FALSE(r.credentials);
}

TEST_F(MediaServerResolve, ARefreshRenewsOnlyARefusedStreamOfTheServer) {
  const auto entry = film_entry();
  Reply first = reply_of(resolve(entry));
  const std::string uri = nlohmann::json::parse(first.payload).at("source").at("uri");
  auto refresh = [&](const std::string& u, const std::string& reason) {
    return Call(client_,
                nlohmann::json{{"operation", "refresh"}, {"entry", entry}, {"uri", u}, {"reason", reason}}.dump(),
                kPassword)
        .result();
  };
  const size_t before = server_.request_count();
  EXPECT_EQ(reply_of(refresh(uri, "HTTP 500")).payload, "null");
  EXPECT_EQ(reply_of(refresh(uri, "connection reset")).payload, "null");
  EXPECT_EQ(server_.request_count(), before);
  EXPECT_EQ(error_of(refresh("https://elsewhere.example/Videos/m1/stream?Static=true", "HTTP 401")), kInvalidPath);
  EXPECT_EQ(error_of(refresh(server_.url("/Videos/m2/stream"), "HTTP 401")), kInvalidPath);

  const auto renewed = nlohmann::json::parse(reply_of(refresh(uri, "HTTP 401 Unauthorized")).payload);
  EXPECT_EQ(renewed.at("uri"), uri);
  EXPECT_EQ(renewed.at("cacheKey"), entry.at("stableCacheKey"));
  // A new sign-in made the new token.
  EXPECT_NE(renewed.at("headers").at("Authorization"),
            nlohmann::json::parse(first.payload).at("source").at("headers").at("Authorization"));
}

TEST_F(MediaServerResolve, ItemOperationsRunAndAPlayedMarkShowsInTheNextItem) {
  EXPECT_EQ(
      reply_of(Call(client_, R"({"operation":"markPlayed","id":"m1","played":true})", kPassword).result()).payload, "");
  const auto item =
      nlohmann::json::parse(reply_of(Call(client_, R"({"operation":"item","id":"m1"})", kPassword).result()).payload);
  EXPECT_EQ(item.at("played"), true);
  EXPECT_EQ(error_of(Call(client_, R"({"operation":"item","id":"a/b"})", kPassword).result()), kInvalidPath);
}

// ---- Plex listings ----

TEST(SourcesExecutePlex, PathsBecomeTheirRequestsOrFailUnsent) {
  FakePlexServer server;
  server.add_token("tok");
  server.add_section({"7", "Films", "movie"});
  testing_support::PlexItem film;
  film.rating_key = "100";
  film.title = "A film";
  film.type = "movie";
  film.section = "7";
  film.parent = "200";
  server.add_item(film);
  testing_support::PlexItem show;
  show.rating_key = "200";
  show.title = "A show";
  show.type = "show";
  show.section = "7";
  server.add_item(show);
  Made m = make(config("plex", server.base_url()));
  ASSERT_NE(m.client, 0u);
  struct Case {
    const char* path;
    const char* route;  // null: refused unsent
  };
  for (const Case& c : {Case{"/", FakePlexServer::kSections}, Case{"", FakePlexServer::kSections},
                        Case{"/7", FakePlexServer::kSectionAll}, Case{"/7/100/200", FakePlexServer::kChildren},
                        Case{"/1/2/3/4/5", nullptr}, Case{"/../x", nullptr}}) {
    SCOPED_TRACE(c.path);
    const size_t before = server.request_count();
    auto r =
        Call(m.client, std::string(R"({"operation":"list","path":")") + c.path + "\"}", R"({"token":"tok"})").result();
    if (!c.route) {
      EXPECT_EQ(error_of(std::move(r)), kInvalidPath);
      EXPECT_EQ(server.request_count(), before);
      continue;
    }
    Reply reply = reply_of(std::move(r));
    EXPECT_EQ(reply.payload.front(), '[');
    EXPECT_FALSE(reply.credentials);  // Plex never hands credentials back
    const auto all = server.requests();
    ASSERT_GT(all.size(), before);
    EXPECT_EQ(all[before].route, c.route);
    if (std::string(c.path) == "/7/100/200") {
      EXPECT_EQ(all[before].segments.at(2), "200");
    }
  }
  // A connection test asks for the identity, then the sections, and answers zero bytes.
  const size_t before = server.request_count();
  EXPECT_EQ(reply_of(Call(m.client, R"({"operation":"testConnection"})", R"({"token":"tok"})").result()).payload, "");
  const auto all = server.requests();
  ASSERT_EQ(all.size(), before + 2);
  EXPECT_EQ(all[before].route, FakePlexServer::kIdentity);
  EXPECT_EQ(all[before + 1].route, FakePlexServer::kSections);
  free_client(m.client);
  EXPECT_TRUE(server.unexpected_requests().empty());
}

TEST(SourcesExecutePlex, ARefusedPartIsRenewedOnlyWhenTheServerStillNamesIt) {
  FakePlexServer server;
  server.add_token("tok");
  server.add_section({"7", "Films", "movie"});
  testing_support::PlexItem film;
  film.rating_key = "100";
  film.title = "A film";
  film.type = "movie";
  film.section = "7";
  film.media = {{{{"/library/parts/1/2/file.mkv", "bytes", {}}}}};
  server.add_item(film);
  const std::string device(100, 'd');
  Made m = make(config("plex", server.base_url()), device);
  const std::string creds = R"({"token":"tok"})";
  const auto entry =
      nlohmann::json::parse(reply_of(Call(m.client, R"({"operation":"list","path":"/7"})", creds).result()).payload)
          .at(0);
  // The device text reaches the server as its first 80 letters.
  EXPECT_EQ(server.requests().back().header("x-plex-client-identifier"), std::string(80, 'd'));
  const auto resolved = nlohmann::json::parse(
      reply_of(
          Call(m.client,
               nlohmann::json{{"operation", "resolve"}, {"entry", entry}, {"siblings", nlohmann::json::array()}}.dump(),
               creds)
              .result())
          .payload);
  const std::string uri = resolved.at("source").at("uri");
  auto refresh = [&](const std::string& reason) {
    return reply_of(
               Call(m.client,
                    nlohmann::json{{"operation", "refresh"}, {"entry", entry}, {"uri", uri}, {"reason", reason}}.dump(),
                    creds)
                   .result())
        .payload;
  };
  const size_t before = server.request_count();
  EXPECT_EQ(refresh("HTTP 500"), "null");
  EXPECT_EQ(server.request_count(), before);
  EXPECT_EQ(nlohmann::json::parse(refresh("HTTP 403 Forbidden")).at("uri"), uri);
  // The server names another part now: no renewal of what played.
  testing_support::ReplyScript moved;
  moved.rewrite = [](std::string body) {
    const auto at = body.find("/library/parts/1/2/");
    if (at != std::string::npos) body.replace(at, 19, "/library/parts/1/3/");
    return body;
  };
  server.script(FakePlexServer::kMetadata, moved);
  EXPECT_EQ(refresh("HTTP 401"), "null");
  free_client(m.client);
}

// ---- Lifetimes ----

TEST_F(SourcesExecute, AClientFreedWhileItsOperationWaitsStillGetsTheAnswer) {
  testing_support::JellyfinItem series;
  series.id = "s1";
  series.name = "A show";
  series.type = "Series";
  series.is_folder = true;
  series.parent_id = "lib";
  server_.add_item(series);
  for (int i = 1; i <= 3; ++i) {
    testing_support::JellyfinItem ep;
    ep.id = "e" + std::to_string(i);
    ep.name = "Episode " + std::to_string(i);
    ep.type = "Episode";
    ep.series_id = "s1";
    ep.index_number = i;
    ep.parent_index_number = 1;
    server_.add_item(ep);
  }
  auto gate = std::make_shared<testing_support::ReplyGate>();
  testing_support::ReplyScript held;
  held.hold = gate;
  server_.script(FakeJellyfinServer::kEpisodes, held);
  Call call(client_, R"({"operation":"episodes","series":"s1"})", kPassword);
  ASSERT_TRUE(gate->wait_held());
  free_client(std::exchange(client_, 0));
  gate->release();
  const auto entries = nlohmann::json::parse(reply_of(call.result()).payload);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].at("name"), "Episode 1");
}

// ---- File servers ----

TEST(SourcesExecuteWebDav, AFolderOnApacheIsListedAndItsFileResolvedUnderBasic) {
  testing_support::ApacheDavPeer dav({.basic_user = std::make_pair(std::string("u"), std::string("p"))});
  ASSERT_TRUE(dav.error().empty()) << dav.error();
  dav.write_file("Movies/film.mkv", "film bytes");
  dav.write_file("Movies/film.srt", "1\n00:00:01,000 --> 00:00:02,000\nhi\n");
  Made m = make(config("webdav", dav.url("/")));
  ASSERT_NE(m.client, 0u);
  const std::string creds = R"({"username":"u","password":"p"})";
  EXPECT_EQ(reply_of(Call(m.client, R"({"operation":"testConnection"})", creds).result()).payload, "");
  const auto entries = nlohmann::json::parse(
      reply_of(Call(m.client, R"({"operation":"list","path":"/Movies"})", creds).result()).payload);
  ASSERT_EQ(entries.size(), 2u);
  const auto film = entries.at(0).at("name") == "film.mkv" ? entries.at(0) : entries.at(1);
  const auto reply = nlohmann::json::parse(
      reply_of(
          Call(m.client, nlohmann::json{{"operation", "resolve"}, {"entry", film}, {"siblings", entries}}.dump(), creds)
              .result())
          .payload);
  EXPECT_EQ(reply.at("source").at("uri"), dav.url("/Movies/film.mkv"));
  EXPECT_EQ(reply.at("source").at("headers").at("Authorization"), "Basic dTpw");
  ASSERT_EQ(reply.at("siblingSubtitles").size(), 1u);
  // Wrong credentials are the server's refusal.
  EXPECT_EQ(
      error_of(
          Call(m.client, R"({"operation":"list","path":"/Movies"})", R"({"username":"u","password":"x"})").result()),
      kUnauthorized);
  free_client(m.client);
}

// Names as apache2 encodes them in its hrefs, a folder's own children only, and the
// Authorization a resolved source carries for each kind of credentials (no request is made).
TEST(SourcesExecuteWebDav, NamesFromTheServersHrefsAndTheAuthorizationOfEachCredential) {
  testing_support::ApacheDavPeer dav({.basic_user = std::make_pair(std::string("u"), std::string("p"))});
  ASSERT_TRUE(dav.error().empty()) << dav.error();
  dav.write_file("Movies/caf\xC3\xA9.mkv", "v");
  dav.write_file("Movies/a b#1.mkv", "v");
  dav.write_file("Movies/Sub/x.srt", "s");
  Made m = make(config("webdav", dav.url("/")));
  const std::string basic = R"({"username":"u","password":"p"})";
  const auto entries = nlohmann::json::parse(
      reply_of(Call(m.client, R"({"operation":"list","path":"/Movies"})", basic).result()).payload);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.at("name"));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Sub", "a b#1.mkv", "caf\xC3\xA9.mkv"}));
  const auto cafe = *std::find_if(entries.begin(), entries.end(),
                                  [](const nlohmann::json& e) { return e.at("name") == "caf\xC3\xA9.mkv"; });
  EXPECT_EQ(cafe.at("path"), "/Movies/caf\xC3\xA9.mkv");
  struct Case {
    const char* credentials;
    std::optional<std::string> authorization;
  };
  for (const Case& c : {Case{R"({"token":"t0k"})", "Bearer t0k"},
                        Case{R"({"token":"t0k","username":"u","password":"p"})", "Bearer t0k"},
                        Case{R"({"username":"u","password":"p"})", "Basic dTpw"}, Case{"{}", std::nullopt}}) {
    SCOPED_TRACE(c.credentials);
    const auto reply = nlohmann::json::parse(
        reply_of(Call(m.client, nlohmann::json{{"operation", "resolve"}, {"entry", cafe}, {"siblings", entries}}.dump(),
                      c.credentials)
                     .result())
            .payload);
    const auto& source = reply.at("source");
    EXPECT_EQ(source.at("uri"), dav.url("/Movies/caf%C3%A9.mkv"));
    const auto& headers = source.at("headers");
    if (c.authorization) {
      EXPECT_EQ(headers.at("Authorization"), *c.authorization);
    } else {
      EXPECT_FALSE(headers.contains("Authorization")) << headers.dump();
    }
  }
  free_client(m.client);
}

TEST(SourcesExecuteAlist, AProtectedFolderIsListedWithItsPasswordAndAFileResolves) {
  testing_support::FakeAlistServer server;
  server.add_user("alice", "pw");
  testing_support::AlistNode folder;
  folder.path = "/movies";
  folder.is_dir = true;
  folder.password = "secret";
  server.add_node(folder);
  testing_support::AlistNode file;
  file.path = "/movies/a b.mkv";
  file.data = "bytes";
  server.add_node(file);
  Made m = make(config("alist", server.base_url()));
  ASSERT_NE(m.client, 0u);
  const std::string creds = R"({"username":"alice","password":"pw","folderPasswords":{"/movies":"secret"}})";
  const auto entries = nlohmann::json::parse(
      reply_of(Call(m.client, R"({"operation":"list","path":"/movies"})", creds).result()).payload);
  ASSERT_EQ(entries.size(), 1u);
  const auto reply = nlohmann::json::parse(
      reply_of(Call(m.client,
                    nlohmann::json{{"operation", "resolve"}, {"entry", entries.at(0)}, {"siblings", entries}}.dump(),
                    creds)
                   .result())
          .payload);
  const std::string uri = reply.at("source").at("uri");
  EXPECT_EQ(uri.rfind(server.url("/d/movies/a%20b.mkv?sign="), 0), 0u) << uri;
  EXPECT_TRUE(server.unexpected_requests().empty());
  free_client(m.client);
}

// What the host receives when a file server's folder or file does not pass: the error value in
// its wire form (kind, then for Http the status), and nothing sent for a path that is unsafe.
TEST(SourcesExecuteFileServers, FailuresReachTheHostAsTheirValues) {
  testing_support::FakeAlistServer alist;
  alist.add_user("alice", "pw");
  alist.add_node({.path = "/movies", .is_dir = true});
  alist.add_node({.path = "/movies/user.mkv", .raw_url = "https://u:p@cdn.example/user.mkv"});
  Made a = make(config("alist", alist.base_url()));
  const std::string creds = kPassword;

  std::string dav_body;
  int dav_status = 207;
  testing_support::HttpPeer dav([&](const testing_support::PeerRequest&) {
    testing_support::PeerAnswer answer;
    answer.status = dav_status;
    answer.body = dav_body;
    answer.headers = {{"Content-Type", "application/xml"}};
    return answer;
  });
  Made d = make(config("webdav", dav.url("/dav/")));
  const std::string good =
      R"(<?xml version="1.0"?><D:multistatus xmlns:D="DAV:"><D:response><D:href>/dav/a.mkv</D:href>)"
      R"(<D:propstat><D:prop><D:resourcetype/></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>)"
      R"(</D:response></D:multistatus>)";
  std::string flood = R"(<D:multistatus xmlns:D="DAV:">)";
  for (int i = 0; i < 200000; ++i) flood += "<D:x/>";
  flood += "</D:multistatus>";  // 200,001 nodes

  auto alist_list = [&](const std::string& path) {
    return Call(a.client, nlohmann::json{{"operation", "list"}, {"path", path}}.dump(), creds).result();
  };
  const auto listed = nlohmann::json::parse(reply_of(alist_list("/movies")).payload);
  ASSERT_EQ(listed.size(), 1u);
  auto alist_resolve = [&] {
    return Call(a.client,
                nlohmann::json{{"operation", "resolve"}, {"entry", listed.at(0)}, {"siblings", nlohmann::json::array()}}
                    .dump(),
                creds)
        .result();
  };
  auto dav_list = [&](int status, std::string body) {
    dav_status = status;
    dav_body = std::move(body);
    return Call(d.client, R"({"operation":"list","path":"/"})", R"({"username":"u","password":"p"})").result();
  };
  struct Case {
    const char* name;
    std::function<std::variant<Reply, Bytes>()> run;
    Bytes error;
    bool unsent = false;
  };
  const std::vector<Case> cases = {
      {"AList: a path that climbs", [&] { return alist_list("/x/../y"); }, kInvalidPath, true},
      {"AList: result code 500",
       [&] {
         alist.script(testing_support::FakeAlistServer::kList, {.code = 500});
         return alist_list("/movies");
       },
       Bytes{0, 0, 0, 3, 0x01, 0xF4}},
      {"AList: a link with a user and password", alist_resolve, kInvalidResponse},
      {"WebDAV: a document type",
       [&] { return dav_list(207, "<?xml version=\"1.0\"?><!DOCTYPE D:multistatus>" + good.substr(good.find("<D:"))); },
       kInvalidResponse},
      {"WebDAV: 200,001 nodes", [&] { return dav_list(207, flood); }, kInvalidResponse},
      {"WebDAV: a redirect", [&] { return dav_list(301, ""); }, Bytes{0, 0, 0, 3, 0x01, 0x2D}},
  };
  // The listing the failures are measured against.
  EXPECT_EQ(nlohmann::json::parse(reply_of(dav_list(207, good)).payload).size(), 1u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t alist_before = alist.request_count();
    EXPECT_EQ(error_of(c.run()), c.error);
    if (c.unsent) {
      EXPECT_EQ(alist.request_count(), alist_before);
    }
  }
  EXPECT_TRUE(alist.unexpected_requests().empty());
  free_client(a.client);
  free_client(d.client);
}

// ---- Through the host ----

TEST(SourcesExecuteHostRoad, AListingGoesThroughTheHostAndAnUnsetTransportSendsNothing) {
  FakeJellyfinServer server;
  server.add_user({"u1", "alice", "pw"});
  server.add_item(movies_view());
  Made m = make(config("jellyfin", server.base_url()), "dev", 1);
  ASSERT_NE(m.client, 0u);
  // Made with a host transport, nothing reaches the host until an operation runs.
  testing_support::ScriptedTransportHost host(
      api(), m.client, [](const testing_support::SeenHostRequest&) { return testing_support::HostAct::Perform; });
  EXPECT_EQ(host.seen_count(), 0u);
  Reply reply = reply_of(Call(m.client, R"({"operation":"list","path":"/"})", kPassword).result());
  EXPECT_NE(reply.payload.find("Movies"), std::string::npos) << reply.payload;
  EXPECT_GE(host.seen_count(), 2u);  // the sign-in and the views
  EXPECT_EQ(host.seen_count(), server.request_count());
  host.stop();
  free_client(m.client);
}

}  // namespace client_test
}  // namespace
