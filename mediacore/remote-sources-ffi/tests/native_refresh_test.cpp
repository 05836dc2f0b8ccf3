// The native refresh of a resolve's links as a host program reaches it through the exports: the
// reply's SourcesNativeRefresh, its refresh_blocking (one renewal per expired link, the rules of
// each server kind, never on a runtime thread, never through the host, bounded in time), and its
// handle() given to the player's HTTP source, which renews a sign that runs out mid-read and
// reads a WebDAV file under Basic.

#include <chrono>
#include <cstdint>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "dav_peer/dav_peer.h"
#include "fake_alist/fake_alist_server.h"
#include "fake_media_servers/fake_media_servers.h"
#include "host_transport/scripted_transport_host.h"
#include "player_types.h"
#include "sources_host.h"
#include "sources_probe_harness.h"
#include "zandrel/ffi/wire.h"

namespace {
namespace native_refresh_test {

using testing_support::FakeAlistServer;
using testing_support::FakeJellyfinServer;
using testing_support::FakePlexServer;
using testing_support::ReplyGate;
using testing_support::ReplyScript;
using zandrel::ffi::Bytes;
using zandrel::player::MediaSource;

zandrel::harness::SourcesProbeApi& probe() {
  static zandrel::harness::SourcesProbeApi a(sources_host::sources_test_library());
  return a;
}

using namespace sources_host;
using namespace sources_host::errors;
using json = nlohmann::json;

std::string config(const std::string& kind, const std::string& base) {
  return json{{"id", "srv"}, {"baseUrl", base}, {"username", nullptr}, {"allowInsecureHttp", true}, {"kind", kind}}
      .dump();
}

// A client of the loaded library; the host's reference is dropped with the object.
struct Client {
  explicit Client(const std::string& config_text, int8_t custom_transport = 0) {
    Status st;
    handle = api().hostbind_remote_sources_ffi_fn_constructor_sourcesclient_new(bytes_buf(config_text), to_buf("dev"),
                                                                                custom_transport, &st);
    EXPECT_EQ(st.st.code, 0);
  }
  ~Client() { release(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  void release() {
    Status st;
    if (handle) api().hostbind_remote_sources_ffi_fn_free_sourcesclient(std::exchange(handle, 0), &st);
  }
  uint64_t handle = 0;
};

// The host's reference of a reply's refresh object.
class Refresh {
 public:
  Refresh() = default;
  explicit Refresh(uint64_t h) : h_(h) {}
  Refresh(Refresh&& o) noexcept : h_(std::exchange(o.h_, 0)) {}
  Refresh& operator=(Refresh&& o) noexcept {
    std::swap(h_, o.h_);
    return *this;
  }
  ~Refresh() { release(); }
  void release() {
    Status st;
    if (h_) api().hostbind_remote_sources_ffi_fn_free_sourcesnativerefresh(std::exchange(h_, 0), &st);
  }
  explicit operator bool() const { return h_ != 0; }
  // A call consumes a reference: each is made on a clone.
  uint64_t clone() const {
    Status st;
    return api().hostbind_remote_sources_ffi_fn_clone_sourcesnativerefresh(h_, &st);
  }
  std::optional<MediaSource> blocking(const std::string& key, const std::string& uri, const std::string& reason) const {
    Status st;
    HostbindBuffer out = api().hostbind_remote_sources_ffi_fn_method_sourcesnativerefresh_refresh_blocking(
        clone(), to_buf(key), to_buf(uri), to_buf(reason), &st);
    EXPECT_EQ(st.st.code, 0);
    return zandrel::ffi::decode<std::optional<MediaSource>>(take(out));
  }
  // The player's refresh object: one reference, which the call it is passed to consumes.
  uint64_t player_handle() const {
    Status st;
    const uint64_t h = api().hostbind_remote_sources_ffi_fn_method_sourcesnativerefresh_handle(clone(), &st);
    EXPECT_EQ(st.st.code, 0);
    return h;
  }

 private:
  uint64_t h_ = 0;
};

struct Reply {
  json payload;
  Refresh refresh;
};

// One execute, started; `result()` waits for it. `on_ready` runs where the future becomes ready.
class Execute {
 public:
  Execute(uint64_t client, const std::string& input, const std::string& credentials) {
    Status st;
    cancellation_ = api().hostbind_remote_sources_ffi_fn_constructor_sourcescancellation_new(&st);
    future_ = api().hostbind_remote_sources_ffi_fn_method_sourcesclient_execute(
        api().hostbind_remote_sources_ffi_fn_clone_sourcesclient(client, &st), bytes_buf(input), bytes_buf(credentials),
        api().hostbind_remote_sources_ffi_fn_clone_sourcescancellation(cancellation_, &st));
  }
  ~Execute() {
    api().ffi_remote_sources_ffi_hostbind_future_free_buffer(future_);
    Status st;
    api().hostbind_remote_sources_ffi_fn_free_sourcescancellation(cancellation_, &st);
  }
  Execute(const Execute&) = delete;
  Execute& operator=(const Execute&) = delete;
  uint64_t future() const { return future_; }
  Reply result() {
    Ready r;
    EXPECT_TRUE(r.wait(api().ffi_remote_sources_ffi_hostbind_future_poll_buffer, future_));
    return complete();
  }
  // The future once ready.
  Reply complete() {
    Status st;
    HostbindBuffer out = api().ffi_remote_sources_ffi_hostbind_future_complete_buffer(future_, &st);
    EXPECT_EQ(st.st.code, 0) << "an error of " << st.error().size() << " bytes";
    if (st.st.code != 0) return {};
    const Bytes b = take(out);
    zandrel::ffi::Reader in(b);
    Reply reply;
    const Bytes payload = zandrel::ffi::Codec<Bytes>::read(in);
    if (!payload.empty()) reply.payload = json::parse(payload.begin(), payload.end());
    (void)zandrel::ffi::Codec<std::optional<Bytes>>::read(in);
    if (auto refresh = zandrel::ffi::Codec<std::optional<uint64_t>>::read(in)) reply.refresh = Refresh(*refresh);
    return reply;
  }

 private:
  uint64_t cancellation_ = 0;
  uint64_t future_ = 0;
};

Reply execute(uint64_t client, const json& input, const std::string& credentials) {
  return Execute(client, input.dump(), credentials).result();
}

json resolve_input(const json& entry, const json& siblings = json::array()) {
  return {{"operation", "resolve"}, {"entry", entry}, {"siblings", siblings}};
}

const std::string kAlice = R"({"username":"alice","password":"pw"})";

// An AList fake with alice, a folder with one film, and a client of it whose resolve of the film
// is at hand.
struct AlistRig {
  explicit AlistRig(FakeAlistServer::Options options = {}, std::string data = "film bytes")
      : server(options), film_data(std::move(data)) {
    server.add_user("alice", "pw");
    server.add_node({.path = "/movies", .is_dir = true});
    server.add_node({.path = "/movies/a b.mkv", .data = film_data});
  }
  ~AlistRig() { EXPECT_TRUE(server.unexpected_requests().empty()); }
  json film(uint64_t client) {
    const auto entries = execute(client, {{"operation", "list"}, {"path", "/movies"}}, kAlice).payload;
    EXPECT_EQ(entries.size(), 1u);
    return entries.at(0);
  }
  Reply resolve(uint64_t client) { return execute(client, resolve_input(film(client)), kAlice); }
  size_t gets() const { return server.requests(FakeAlistServer::kGet).size(); }

  FakeAlistServer server;
  std::string film_data;
};

std::string key_of(const Reply& r) { return r.payload.at("source").at("cacheKey"); }
std::string uri_of(const Reply& r) { return r.payload.at("source").at("uri"); }

// ---- AList through refresh_blocking ----

TEST(NativeRefreshBlocking, TwoRenewalsOfOneAlistLinkAskTheServerOnce) {
  AlistRig a;
  Client client(config("alist", a.server.base_url()));
  Reply resolved = a.resolve(client.handle);
  ASSERT_TRUE(resolved.refresh);
  const std::string key = key_of(resolved);
  const std::string expired = uri_of(resolved);
  // The context holds the backend: the client may go first.
  client.release();

  const size_t before = a.gets();
  auto gate = std::make_shared<ReplyGate>();
  a.server.script(FakeAlistServer::kGet, ReplyScript{.hold = gate});
  std::optional<MediaSource> first, second;
  std::thread one([&] { first = resolved.refresh.blocking(key, expired, "HTTP 401"); });
  ASSERT_TRUE(gate->wait_held());
  std::thread two([&] { second = resolved.refresh.blocking(key, expired, "HTTP 401"); });
  gate->release();
  one.join();
  two.join();
  ASSERT_TRUE(first);
  EXPECT_NE(first->uri, expired);
  EXPECT_EQ(first->uri.rfind(a.server.url("/d/movies/a%20b.mkv?sign="), 0), 0u) << first->uri;
  EXPECT_EQ(first->cache_key, key);
  EXPECT_EQ(second, first);
  ASSERT_EQ(a.gets(), before + 1);
  const auto get = FakeAlistServer::body_of(a.server.requests(FakeAlistServer::kGet).back());
  EXPECT_EQ(get["path"], "/movies/a b.mkv");
  EXPECT_EQ(get["refresh"], true);

  // A key no target has, and a link that is neither the current nor the replaced one.
  EXPECT_EQ(resolved.refresh.blocking("no such key", first->uri, "HTTP 401"), std::nullopt);
  EXPECT_EQ(resolved.refresh.blocking(key, a.server.url("/d/other.mkv"), "HTTP 401"), std::nullopt);
  EXPECT_EQ(a.gets(), before + 1);
}

TEST(NativeRefreshBlocking, OnAThreadOfTheRuntimeItGivesNoneAtOnce) {
  AlistRig a;
  Client client(config("alist", a.server.base_url()));
  Reply resolved = a.resolve(client.handle);
  ASSERT_TRUE(resolved.refresh);
  const std::string key = key_of(resolved);
  const std::string expired = uri_of(resolved);
  const size_t before = a.gets();

  // The continuation of a future runs where the library makes it ready: on a runtime worker.
  struct Asked {
    Asked(const Refresh* r, std::string k, std::string u) : refresh(r), key(std::move(k)), uri(std::move(u)) {}
    const Refresh* refresh;
    std::string key, uri;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<MediaSource> answer;
    static void on_ready(uint64_t data, int8_t) {
      auto* self = reinterpret_cast<Asked*>(data);
      auto answer = self->refresh->blocking(self->key, self->uri, "HTTP 401");
      std::lock_guard lock(self->m);
      self->answer = std::move(answer);
      self->done = true;
      self->cv.notify_all();
    }
  } asked{&resolved.refresh, key, expired};
  auto gate = std::make_shared<ReplyGate>();
  a.server.script(FakeAlistServer::kList, ReplyScript{.hold = gate});
  Execute listing(client.handle, R"({"operation":"list","path":"/movies"})", kAlice);
  ASSERT_TRUE(gate->wait_held());
  api().ffi_remote_sources_ffi_hostbind_future_poll_buffer(listing.future(), &Asked::on_ready,
                                                           reinterpret_cast<uint64_t>(&asked));
  gate->release();
  {
    std::unique_lock lock(asked.m);
    ASSERT_TRUE(asked.cv.wait_for(lock, std::chrono::seconds(60), [&] { return asked.done; }));
  }
  EXPECT_EQ(asked.answer, std::nullopt);
  EXPECT_EQ(a.gets(), before);
  (void)listing.complete();
  // The same call from the host's own thread renews.
  ASSERT_TRUE(resolved.refresh.blocking(key, expired, "HTTP 401"));
  EXPECT_EQ(a.gets(), before + 1);
}

TEST(NativeRefreshBlocking, AClientWhoseHostPerformsItsRequestsRenewsOnTheLibrarysOwnClient) {
  AlistRig a;
  Client client(config("alist", a.server.base_url()), 1);
  testing_support::ScriptedTransportHost host(
      api(), client.handle, [](const testing_support::SeenHostRequest&) { return testing_support::HostAct::Perform; });
  Reply resolved = a.resolve(client.handle);
  ASSERT_TRUE(resolved.refresh);
  const size_t through_host = host.seen_count();
  EXPECT_EQ(through_host, a.server.request_count());
  const size_t before = a.gets();
  auto renewed = resolved.refresh.blocking(key_of(resolved), uri_of(resolved), "HTTP 403");
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->uri, uri_of(resolved));
  EXPECT_EQ(a.gets(), before + 1);
  // The session the resolve made through the host served the renewal: no sign-in, nothing asked.
  EXPECT_EQ(a.server.requests(FakeAlistServer::kLogin).size(), 1u);
  EXPECT_EQ(host.seen_count(), through_host);
  host.stop();
}

// A shorter limit for the blocking renewals of one test.
struct ShortLimit {
  explicit ShortLimit(uint32_t ms) { probe().hostbind_sources_probe_fn_func_probe_set_refresh_limit(ms, &st); }
  ~ShortLimit() { probe().hostbind_sources_probe_fn_func_probe_set_refresh_limit(12000, &st); }
  Status st;
};

TEST(NativeRefreshBlocking, PastItsLimitARenewalGivesNoneAndLetsItsKeyGo) {
  AlistRig a;
  Client client(config("alist", a.server.base_url()));
  Reply resolved = a.resolve(client.handle);
  ASSERT_TRUE(resolved.refresh);
  auto gate = std::make_shared<ReplyGate>();
  a.server.script(FakeAlistServer::kGet, ReplyScript{.hold = gate});
  {
    ShortLimit limit(200);
    // The server still holds the request: only the limit can have ended the call.
    EXPECT_EQ(resolved.refresh.blocking(key_of(resolved), uri_of(resolved), "HTTP 401"), std::nullopt);
    EXPECT_EQ(gate->held(), 1u);
  }
  gate->release();
  // The abandoned renewal let its lock go and changed nothing: the same link renews now.
  auto renewed = resolved.refresh.blocking(key_of(resolved), uri_of(resolved), "HTTP 401");
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->uri, uri_of(resolved));
}

// The real 12 s limit, once: the second caller waits behind the first (whose request the
// server holds until the HTTP client gives up on it), then on a held request of its own.
TEST(NativeRefreshBlockingSlow, DISABLED_AStalledRenewalGivesNoneAfterTheLimitAndFreesItsKey) {
  AlistRig a;
  Client client(config("alist", a.server.base_url()));
  Reply resolved = a.resolve(client.handle);
  ASSERT_TRUE(resolved.refresh);
  auto gate = std::make_shared<ReplyGate>();
  a.server.script(FakeAlistServer::kGet, ReplyScript{.hold = gate, .times = 0});
  std::optional<MediaSource> first;
  std::thread one([&] { first = resolved.refresh.blocking(key_of(resolved), uri_of(resolved), "HTTP 401"); });
  ASSERT_TRUE(gate->wait_held());
  EXPECT_EQ(resolved.refresh.blocking(key_of(resolved), uri_of(resolved), "HTTP 401"), std::nullopt);
  one.join();
  EXPECT_EQ(first, std::nullopt);
  gate->release();
  auto renewed = resolved.refresh.blocking(key_of(resolved), uri_of(resolved), "HTTP 401");
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->uri, uri_of(resolved));
}

// The real 12 s once more, counted from the call's start: each answer of the renewal comes within
// the HTTP client's own limits (8 s of silence, 12 s a request), a refusal, a new sign-in and the
// repeat together do not.
TEST(NativeRefreshBlockingSlow, DISABLED_StepsWithinTheirOwnLimitsStillEndAtTheCallsLimit) {
  AlistRig a;
  Client client(config("alist", a.server.base_url()));
  Reply resolved = a.resolve(client.handle);
  ASSERT_TRUE(resolved.refresh);
  std::promise<void> teardown;
  std::shared_future<void> ended = teardown.get_future().share();
  auto slow = [ended] { ended.wait_for(std::chrono::milliseconds(6500)); };
  a.server.script(FakeAlistServer::kGet, ReplyScript{.before_answer = slow, .code = 401});
  a.server.script(FakeAlistServer::kGet, ReplyScript{.before_answer = slow});
  EXPECT_EQ(resolved.refresh.blocking(key_of(resolved), uri_of(resolved), "HTTP 401"), std::nullopt);
  teardown.set_value();
  auto renewed = resolved.refresh.blocking(key_of(resolved), uri_of(resolved), "HTTP 401");
  ASSERT_TRUE(renewed) << "the abandoned renewal let its key go";
  EXPECT_NE(renewed->uri, uri_of(resolved));
}

// ---- The rules by server kind ----

testing_support::JellyfinItem jellyfin_item(std::string id, std::string name, std::string type, bool folder) {
  testing_support::JellyfinItem item;
  item.id = std::move(id);
  item.name = std::move(name);
  item.type = std::move(type);
  item.is_folder = folder;
  return item;
}

TEST(NativeRefreshBlocking, WhichKindRenewsAfterWhichRefusal) {
  // AList, and WebDAV over the same entry: the WebDAV source is rebuilt without a request.
  AlistRig a;
  Client alist(config("alist", a.server.base_url()));
  const json film = a.film(alist.handle);
  Reply alist_resolved = execute(alist.handle, resolve_input(film), kAlice);
  Client dav(config("webdav", "http://127.0.0.1:9/dav/"));
  Reply dav_resolved = execute(dav.handle, resolve_input(film), R"({"username":"u","password":"p"})");

  FakeJellyfinServer jellyfin;
  jellyfin.add_user({"u1", "alice", "pw"});
  auto view = jellyfin_item("lib", "Movies", "CollectionFolder", true);
  view.view = true;
  jellyfin.add_item(view);
  auto movie = jellyfin_item("m1", "A film", "Movie", false);
  movie.parent_id = "lib";
  movie.media_sources = {{"yes", true, {}}};
  jellyfin.add_item(movie);
  Client jf(config("jellyfin", jellyfin.base_url()));
  const json views = execute(jf.handle, {{"operation", "list"}, {"path", "/"}}, kAlice).payload;
  const json films = execute(jf.handle, {{"operation", "list"}, {"path", views.at(0).at("path")}}, kAlice).payload;
  Reply jf_resolved = execute(jf.handle, resolve_input(films.at(0)), kAlice);

  FakePlexServer plex;
  plex.add_token("tok");
  plex.add_section({"7", "Films", "movie"});
  testing_support::PlexItem part;
  part.rating_key = "100";
  part.title = "A film";
  part.type = "movie";
  part.section = "7";
  part.media = {{{{"/library/parts/1/2/file.mkv", "bytes", {}}}}};
  plex.add_item(part);
  Client px(config("plex", plex.base_url()));
  const std::string plex_token = R"({"token":"tok"})";
  const json plex_films = execute(px.handle, {{"operation", "list"}, {"path", "/7"}}, plex_token).payload;
  Reply plex_resolved = execute(px.handle, resolve_input(plex_films.at(0)), plex_token);

  struct Kind {
    const char* name;
    Reply* resolved;
    std::vector<std::pair<std::string, bool>> reasons;  // reason, renewed
  };
  std::vector<Kind> kinds = {
      {"AList", &alist_resolved, {{"HTTP 302", true}, {"HTTP 403", true}, {"HTTP 401", true}}},
      {"WebDAV", &dav_resolved, {{"HTTP 302", true}, {"connection reset", true}}},
      {"Jellyfin", &jf_resolved, {{"HTTP 302", false}, {"HTTP 403", false}, {"HTTP 401 Unauthorized", true}}},
      // The context's token is the one the stream was given: nothing new to offer.
      {"Plex", &plex_resolved, {{"HTTP 302", false}, {"HTTP 403", false}}},
  };
  const size_t sign_ins = jellyfin.requests(FakeJellyfinServer::kSignIn).size();
  for (Kind& kind : kinds) {
    ASSERT_TRUE(kind.resolved->refresh) << kind.name;
    const std::string key = key_of(*kind.resolved);
    const json& first = kind.resolved->payload.at("source");
    std::string current = first.at("uri");
    for (const auto& [reason, renews] : kind.reasons) {
      SCOPED_TRACE(std::string(kind.name) + ", " + reason);
      auto renewed = kind.resolved->refresh.blocking(key, current, reason);
      ASSERT_EQ(renewed.has_value(), renews);
      if (!renewed) continue;
      EXPECT_EQ(renewed->cache_key, key);
      if (std::string(kind.name) == "AList") {
        EXPECT_NE(renewed->uri, current);
        current = renewed->uri;
      } else {
        EXPECT_EQ(renewed->uri, current);
      }
      if (std::string(kind.name) == "WebDAV") {
        EXPECT_EQ(renewed->headers.at("Authorization"), "Basic dTpw");
      }
      if (std::string(kind.name) == "Jellyfin") {
        EXPECT_NE(renewed->headers.at("Authorization"), first.at("headers").at("Authorization"));
      }
    }
  }
  // Only the refusal of the token signed in again.
  EXPECT_EQ(jellyfin.requests(FakeJellyfinServer::kSignIn).size(), sign_ins + 1);
  EXPECT_TRUE(jellyfin.unexpected_requests().empty());
  EXPECT_TRUE(plex.unexpected_requests().empty());
}

// ---- The player's road ----

TEST(NativeRefreshHandle, ThePlayersSourceReadsTheWholeFileThroughASignThatRunsOut) {
  std::string data(64 * 1024, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  // Every sign serves two downloads; the source's opening and its backward reads need five.
  AlistRig a(FakeAlistServer::Options{.sign_uses = 2}, data);
  Client client(config("alist", a.server.base_url()));
  Reply resolved = a.resolve(client.handle);
  ASSERT_TRUE(resolved.refresh);
  const size_t before = a.gets();
  const json& source = resolved.payload.at("source");
  MediaSource start{source.at("uri"), source.at("headers").get<std::map<std::string, std::string>>(),
                    source.at("cacheKey").get<std::string>()};
  Status st;
  HostbindBuffer out = probe().hostbind_sources_probe_fn_func_probe_read_refreshed(resolved.refresh.player_handle(),
                                                                                   value_buf(start), 16 * 1024, &st);
  ASSERT_EQ(st.st.code, 0) << "an error of " << st.error().size() << " bytes";
  const Bytes read = zandrel::ffi::decode<Bytes>(take(out));
  EXPECT_TRUE(read == Bytes(data.begin(), data.end())) << read.size() << " bytes";
  EXPECT_GT(a.gets(), before);
  // Each refused sign was renewed once: the downloads that failed are the renewals made.
  size_t refused = 0;
  for (const auto& r : a.server.requests(FakeAlistServer::kDownload)) refused += r.status == 401 ? 1 : 0;
  EXPECT_EQ(a.gets() - before, refused);
}

// The host lets go of the client and of the reply's refresh while the player's renewal waits on
// the server: the renewal holds the context, and with it the backend, to its end.
TEST(NativeRefreshHandle, ARenewalUnderWayOutlivesTheHostsReferences) {
  const std::string data(32 * 1024, 'v');
  AlistRig a(FakeAlistServer::Options{.sign_uses = 1}, data);
  auto client = std::make_unique<Client>(config("alist", a.server.base_url()));
  Reply resolved = a.resolve(client->handle);
  ASSERT_TRUE(resolved.refresh);
  const json& source = resolved.payload.at("source");
  MediaSource start{source.at("uri"), source.at("headers").get<std::map<std::string, std::string>>(),
                    source.at("cacheKey").get<std::string>()};
  const uint64_t player_refresh = resolved.refresh.player_handle();
  auto gate = std::make_shared<ReplyGate>();
  a.server.script(FakeAlistServer::kGet, ReplyScript{.hold = gate});
  Bytes read;
  int code = -1;
  std::thread reader([&] {
    Status st;
    HostbindBuffer out =
        probe().hostbind_sources_probe_fn_func_probe_read_refreshed(player_refresh, value_buf(start), 16 * 1024, &st);
    code = st.st.code;
    if (code == 0) read = zandrel::ffi::decode<Bytes>(take(out));
  });
  ASSERT_TRUE(gate->wait_held());
  resolved.refresh.release();
  client.reset();
  gate->release();
  reader.join();
  ASSERT_EQ(code, 0);
  EXPECT_TRUE(read == Bytes(data.begin(), data.end())) << read.size() << " bytes";
}

// A resolved WebDAV source as the player's HTTP source reads it: its escaped URI and Basic.
TEST(NativeRefreshHandle, ThePlayersSourceReadsAWebDavFileUnderBasic) {
  testing_support::ApacheDavPeer dav({.basic_user = std::make_pair(std::string("u"), std::string("p"))});
  ASSERT_TRUE(dav.error().empty()) << dav.error();
  const std::string data = "the bytes of a film, read in pieces";
  dav.write_file("Movies/a b#1.mkv", data);
  Client client(config("webdav", dav.url("/")));
  const std::string basic = R"({"username":"u","password":"p"})";
  const json entries = execute(client.handle, {{"operation", "list"}, {"path", "/Movies"}}, basic).payload;
  ASSERT_EQ(entries.size(), 1u);
  Reply resolved = execute(client.handle, resolve_input(entries.at(0)), basic);
  ASSERT_TRUE(resolved.refresh);
  const json& source = resolved.payload.at("source");
  EXPECT_EQ(source.at("uri"), dav.url("/Movies/a%20b%231.mkv"));
  MediaSource start{source.at("uri"), source.at("headers").get<std::map<std::string, std::string>>(),
                    source.at("cacheKey").get<std::string>()};
  Status st;
  HostbindBuffer out = probe().hostbind_sources_probe_fn_func_probe_read_refreshed(resolved.refresh.player_handle(),
                                                                                   value_buf(start), 8, &st);
  ASSERT_EQ(st.st.code, 0) << "an error of " << st.error().size() << " bytes";
  const Bytes read = zandrel::ffi::decode<Bytes>(take(out));
  EXPECT_EQ(std::string(read.begin(), read.end()), data);
}

}  // namespace native_refresh_test
}  // namespace
