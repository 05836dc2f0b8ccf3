// The native renewal of a resolve's links against the loopback fakes: contexts made by the
// dispatcher's resolves, AList renewals serialised per key, Jellyfin sign-ins after a refusal,
// Plex's token rule, the pairings that renew nothing, the route off the host road, and a
// renewal dropped while its request is held.

#include "zandrel/remote_sources/native_refresh.h"

#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <future>
#include <gtest/gtest.h>

#include "common/worker_future.h"
#include "fake_alist/fake_alist_server.h"
#include "fake_media_servers/fake_media_servers.h"
#include "zandrel/remote_sources/paths.h"
#include "zandrel/shared/io_runtime.h"

namespace zandrel::remote {
namespace {
namespace native_refresh_test {

using testing_support::AlistNode;
using testing_support::FakeAlistServer;
using testing_support::FakeJellyfinServer;
using testing_support::JellyfinItem;
using testing_support::ReplyGate;
using testing_support::ReplyScript;
using Context = std::shared_ptr<NativeRefreshContext>;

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

std::optional<ResolvedSource> renew(const Context& c, const std::string& key, const std::string& uri,
                                    const std::string& reason, bool host_road = false) {
  return run(renew_source(c, key, uri, reason, host_road));
}

RemoteServerConfig config_of(const std::string& kind, const std::string& base) {
  RemoteServerConfig config;
  config.id = "Srv-1";
  config.baseUrl = base;
  config.allowInsecureHttp = true;
  config.kind = kind;
  return config;
}

Url url_of(const std::string& text) {
  auto url = parse_url(text);
  EXPECT_TRUE(url) << text;
  return url ? *url : Url{};
}

RequestTransport native() {
  auto t = build_sources_http_client();
  EXPECT_TRUE(t.ok());
  return *t;
}

// A host that must not be asked: it counts what reaches it and answers nothing usable.
class CountingHost : public HostTransport {
 public:
  void send(SourceRequest, SendCompletion complete) override {
    ++sent;
    complete(SourceResponse{});
  }
  std::atomic<int> sent{0};
};

RemoteCredentials password_of(const std::string& user, const std::string& password) {
  RemoteCredentials c;
  c.username = user;
  c.password = password;
  return c;
}

RemoteMediaEntry alist_file(const std::string& path) {
  return file_entry("Srv-1", path.substr(path.rfind('/') + 1), path, false, 10);
}

// An AList fake with the user ann, a video with a subtitle beside it, and a client backend on it
// (natively, or with a host in its route).
struct AlistRig {
  explicit AlistRig(std::shared_ptr<HostTransport> host = nullptr) {
    server.add_user("ann", "pw");
    server.add_node({.path = "/films", .is_dir = true});
    server.add_node({.path = "/films/a.mkv", .data = "video"});
    server.add_node({.path = "/films/a.srt", .data = "subs"});
    RequestTransport transport = native();
    transport.host = std::move(host);
    alist = new_alist_backend(config_of("alist", server.base_url()), url_of(server.base_url()), transport);
    backend = std::make_shared<const SourceBackend>(alist);
  }
  ~AlistRig() { EXPECT_TRUE(server.unexpected_requests().empty()); }

  // A context of the dispatcher's resolve of a.mkv with a.srt beside it.
  Context resolved() {
    auto reply = run(dispatch_operation(op::Resolve{alist_file("/films/a.mkv"), {alist_file("/films/a.srt")}}, backend,
                                        credentials));
    EXPECT_TRUE(reply.ok()) << (reply.ok() ? "" : to_string(reply.error()));
    return reply.ok() ? reply->refresh : nullptr;
  }
  size_t gets() const { return server.requests(FakeAlistServer::kGet).size(); }

  FakeAlistServer server;
  std::shared_ptr<AlistBackend> alist;
  std::shared_ptr<const SourceBackend> backend;
  RemoteCredentials credentials = password_of("ann", "pw");
};

// A Jellyfin fake below "/mb" with the user alice and one film, and a backend for it.
struct JellyfinRig {
  explicit JellyfinRig(std::shared_ptr<HostTransport> host = nullptr) : server(options()) {
    server.add_user({"u1", "alice", "pw"});
    JellyfinItem film;
    film.id = "m";
    film.name = "Film";
    film.type = "Movie";
    film.media_sources = {{"s", true, {}}};
    server.add_item(film);
    RequestTransport transport = native();
    transport.host = std::move(host);
    server_backend =
        new_media_server_backend(config_of("jellyfin", server.base_url()), url_of(server.base_url()), transport, "d");
    backend = std::make_shared<const SourceBackend>(server_backend);
  }
  ~JellyfinRig() { EXPECT_TRUE(server.unexpected_requests().empty()); }
  static FakeJellyfinServer::Options options() {
    FakeJellyfinServer::Options o;
    o.base_path = "/mb";
    return o;
  }
  static RemoteMediaEntry film() {
    RemoteMediaEntry e;
    e.id = "m";
    e.name = "Film";
    e.path = "/lib/m";
    e.mediaKind = RemoteMediaKind::video;
    e.stableCacheKey = "key-m";
    e.serverItemId = "m";
    return e;
  }
  size_t sign_ins() const { return server.requests(FakeJellyfinServer::kSignIn).size(); }
  std::string token_of(const ResolvedSource& s) const {
    testing_support::FakeRequest r;
    r.headers["authorization"] = s.headers.at("Authorization");
    return FakeJellyfinServer::authorization(r).second["Token"];
  }

  FakeJellyfinServer server;
  std::shared_ptr<MediaServerBackend> server_backend;
  std::shared_ptr<const SourceBackend> backend;
  RemoteCredentials credentials = password_of("alice", "pw");
};

ResolvedSource source(std::string uri, std::string key) { return ResolvedSource{std::move(uri), {}, std::move(key)}; }

TEST(NativeRefreshContext, OneTargetPerKeyTheLaterWinning) {
  auto backend = std::make_shared<const SourceBackend>(
      new_webdav_backend("Srv-1", url_of("http://127.0.0.1:9/dav/"), RequestTransport{}));
  EXPECT_EQ(build_native_refresh(backend, {}, {}), nullptr);
  const auto first = alist_file("/a.mkv");
  const auto second = alist_file("/b.mkv");
  auto context = build_native_refresh(backend, password_of("u", "p"),
                                      {{RefreshTarget::FileServer{source("http://x/1", "k"), first}},
                                       {RefreshTarget::MediaServer{source("http://x/2", "j"), "t"}},
                                       {RefreshTarget::FileServer{source("http://x/3", "k"), second}}});
  ASSERT_NE(context, nullptr);
  ASSERT_EQ(context->targets.size(), 2u);
  const auto& k = *context->targets.at("k");
  EXPECT_EQ(k.current.uri, "http://x/3");
  EXPECT_EQ(k.entry, second);
  EXPECT_EQ(context->targets.at("j")->issued_token, "t");
  EXPECT_EQ(context->credentials.username, "u");
  // A key no target has.
  EXPECT_EQ(renew(context, "nope", "http://x/3", "HTTP 401"), std::nullopt);
}

TEST(NativeRefreshDispatch, OnlyAResolvesReplyCarriesAContext) {
  AlistRig a;
  auto context = a.resolved();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->targets.size(), 2u);  // the video and its subtitle
  auto listed = run(dispatch_operation(op::List{"/films"}, a.backend, a.credentials));
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->refresh, nullptr);

  JellyfinRig j;
  auto resolved = run(dispatch_operation(op::Resolve{JellyfinRig::film(), {}}, j.backend, j.credentials));
  ASSERT_TRUE(resolved.ok());
  ASSERT_NE(resolved->refresh, nullptr);
  const auto& target = *resolved->refresh->targets.at("key-m");
  EXPECT_EQ(target.kind, NativeRefreshContext::Target::Kind::stream);
  EXPECT_EQ(target.issued_token, j.token_of(target.current));
  // A session from a token alone is not renewable: nothing to register.
  RemoteCredentials token_only;
  token_only.token = target.issued_token;
  token_only.mediaServerUserId = "u1";
  auto unrenewable = run(dispatch_operation(op::Resolve{JellyfinRig::film(), {}}, j.backend, token_only));
  ASSERT_TRUE(unrenewable.ok());
  EXPECT_EQ(unrenewable->refresh, nullptr);
}

TEST(NativeRefreshAlist, TwoCallersOfOneLinkMakeOneRequest) {
  AlistRig a;
  auto context = a.resolved();
  ASSERT_NE(context, nullptr);
  const auto key = alist_file("/films/a.mkv").stableCacheKey;
  const std::string expired = context->targets.at(key)->current.uri;
  const size_t before = a.gets();
  auto gate = std::make_shared<ReplyGate>();
  a.server.script(FakeAlistServer::kGet, {.hold = gate});
  auto first =
      testing_support::spawn_future(runtime().executor(), renew_source(context, key, expired, "HTTP 401", false));
  ASSERT_TRUE(gate->wait_held());
  auto second =
      testing_support::spawn_future(runtime().executor(), renew_source(context, key, expired, "HTTP 401", false));
  gate->release();
  ASSERT_TRUE(ready(first));
  ASSERT_TRUE(ready(second));
  const auto renewed = first.get();
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->uri, expired);
  EXPECT_EQ(renewed->cacheKey, key);
  EXPECT_EQ(second.get(), renewed);
  EXPECT_EQ(a.gets(), before + 1);
  const auto gets = a.server.requests(FakeAlistServer::kGet);
  EXPECT_EQ(FakeAlistServer::body_of(gets.back())["refresh"], true);
  EXPECT_EQ(FakeAlistServer::body_of(gets.back())["path"], "/films/a.mkv");
  EXPECT_EQ(context->targets.at(key)->previous_uri, expired);
  EXPECT_EQ(context->targets.at(key)->current, *renewed);

  // Neither the current link nor the one it replaced.
  EXPECT_EQ(renew(context, key, "http://127.0.0.1:9/other", "HTTP 401"), std::nullopt);
  EXPECT_EQ(a.gets(), before + 1);
}

TEST(NativeRefreshAlist, AFailedOrDroppedRenewalLeavesTheTargetAsItWas) {
  AlistRig a;
  auto context = a.resolved();
  ASSERT_NE(context, nullptr);
  const auto key = alist_file("/films/a.mkv").stableCacheKey;
  const auto& target = *context->targets.at(key);
  const ResolvedSource old = target.current;
  a.server.script(FakeAlistServer::kGet, {.status = 500});
  EXPECT_EQ(renew(context, key, old.uri, "HTTP 403"), std::nullopt);
  a.server.script(FakeAlistServer::kGet, {.code = 500});
  EXPECT_EQ(renew(context, key, old.uri, "HTTP 403"), std::nullopt);

  // Dropped while its request is held, and another one waiting behind it on the lock.
  auto gate = std::make_shared<ReplyGate>();
  a.server.script(FakeAlistServer::kGet, {.hold = gate});
  // Both run on one strand, where their cancellations are emitted too.
  auto strand = asio::make_strand(runtime().executor());
  asio::cancellation_signal cancel_held, cancel_queued;
  auto held =
      testing_support::spawn_future(strand, renew_source(context, key, old.uri, "HTTP 403", false), cancel_held.slot());
  ASSERT_TRUE(gate->wait_held());
  auto queued = testing_support::spawn_future(strand, renew_source(context, key, old.uri, "HTTP 403", false),
                                              cancel_queued.slot());
  asio::post(strand, [&] {
    cancel_queued.emit(asio::cancellation_type::terminal);
    cancel_held.emit(asio::cancellation_type::terminal);
  });
  for (auto* f : {&held, &queued}) {
    ASSERT_TRUE(ready(*f));
    try {
      EXPECT_EQ(f->get(), std::nullopt);
    } catch (const std::exception&) {
      // ended at its wait
    }
  }
  gate->release();
  EXPECT_EQ(target.current, old);
  EXPECT_EQ(target.previous_uri, std::nullopt);
  // The lock was let go: the next renewal runs.
  auto renewed = renew(context, key, old.uri, "HTTP 403");
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->uri, old.uri);
}

TEST(NativeRefreshRoute, OffTheHostRoadTheLibrarysOwnClientServes) {
  auto host = std::make_shared<CountingHost>();
  AlistRig a(host);
  const auto entry = alist_file("/films/a.mkv");
  auto context = build_native_refresh(
      a.backend, a.credentials, {{RefreshTarget::FileServer{source("http://old/a", entry.stableCacheKey), entry}}});
  auto renewed = renew(context, entry.stableCacheKey, "http://old/a", "HTTP 401", false);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(host->sent, 0);
  EXPECT_EQ(a.server.requests(FakeAlistServer::kLogin).size(), 1u);
  // The sign-in the renewal made is the client's too.
  {
    auto session = a.alist->session_lock.try_lock();
    ASSERT_TRUE(session);
    EXPECT_TRUE(a.alist->session);
  }
  // The host road asks the host, whose empty answer renews nothing.
  EXPECT_EQ(renew(context, entry.stableCacheKey, renewed->uri, "HTTP 401", true), std::nullopt);
  EXPECT_GE(host->sent, 1);
  EXPECT_EQ(context->targets.at(entry.stableCacheKey)->current, *renewed);

  auto jellyfin_host = std::make_shared<CountingHost>();
  JellyfinRig j(jellyfin_host);
  const std::string uri = j.server.url("/Videos/m/stream?Static=true");
  auto stream = build_native_refresh(j.backend, j.credentials, {{RefreshTarget::MediaServer{source(uri, "k"), "old"}}});
  auto signed_in = renew(stream, "k", uri, "HTTP 401", false);
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(jellyfin_host->sent, 0);
  EXPECT_EQ(j.sign_ins(), 1u);
}

// The player's provider: the same renewal, its answer handed to the callback once.
TEST(NativeRefreshProvider, ThePlayersRefreshRunsTheRenewal) {
  AlistRig a;
  auto context = a.resolved();
  ASSERT_NE(context, nullptr);
  const auto key = alist_file("/films/a.mkv").stableCacheKey;
  const std::string expired = context->targets.at(key)->current.uri;
  NativeUrlRefresher refresher(context);
  auto ask = [&](const std::string& k) {
    auto promise = std::make_shared<std::promise<std::optional<RefreshedSource>>>();
    auto f = promise->get_future();
    refresher.refresh_url(k, expired, "HTTP 403",
                          [promise](std::optional<RefreshedSource> s) { promise->set_value(s); });
    EXPECT_TRUE(ready(f));
    return f.get();
  };
  const auto renewed = ask(key);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->uri, context->targets.at(key)->current.uri);
  EXPECT_NE(renewed->uri, expired);
  EXPECT_EQ(renewed->cache_key, key);
  EXPECT_FALSE(ask("unknown"));
}

TEST(NativeRefreshJellyfin, OnlyARefusalOfItsOwnStreamSignsInAgain) {
  JellyfinRig j;
  auto resolved = run(dispatch_operation(op::Resolve{JellyfinRig::film(), {}}, j.backend, j.credentials));
  ASSERT_TRUE(resolved.ok());
  Context context = resolved->refresh;
  ASSERT_NE(context, nullptr);
  const auto& target = *context->targets.at("key-m");
  const ResolvedSource old = target.current;
  const std::string old_token = *target.issued_token;
  const size_t sign_ins = j.sign_ins();

  struct Case {
    const char* name;
    std::string uri;
    std::string reason;
  };
  for (const auto& c : {Case{"forbidden", old.uri, "HTTP 403"}, Case{"a redirect", old.uri, "HTTP 302"},
                        Case{"not the current link", j.server.url("/Videos/x/stream"), "HTTP 401"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(renew(context, "key-m", c.uri, c.reason), std::nullopt);
  }
  EXPECT_EQ(j.sign_ins(), sign_ins);

  auto renewed = renew(context, "key-m", old.uri, "HTTP 401 Unauthorized");
  ASSERT_TRUE(renewed);
  EXPECT_EQ(j.sign_ins(), sign_ins + 1);
  EXPECT_EQ(renewed->uri, old.uri);
  EXPECT_EQ(renewed->cacheKey, "key-m");
  const std::string token = j.token_of(*renewed);
  EXPECT_NE(token, old_token);
  EXPECT_EQ(target.issued_token, token);
  EXPECT_EQ(target.current, old);
  // The next refusal is of the new token: another sign-in, another token.
  auto again = renew(context, "key-m", old.uri, "HTTP 401");
  ASSERT_TRUE(again);
  EXPECT_NE(j.token_of(*again), token);

  // Links off the server's origin or on a downgrade are never given a token.
  std::string other_port = j.server.url("/Videos/m/stream");
  other_port.replace(other_port.find(std::to_string(j.server.port())), std::to_string(j.server.port()).size(), "1");
  std::string https = j.server.url("/Videos/m/stream");
  https.replace(0, 4, "https");
  for (const std::string& uri : {other_port, https, std::string("not a url")}) {
    SCOPED_TRACE(uri);
    auto off = build_native_refresh(j.backend, j.credentials, {{RefreshTarget::MediaServer{source(uri, "k"), "t"}}});
    EXPECT_EQ(renew(off, "k", uri, "HTTP 401"), std::nullopt);
  }
  EXPECT_EQ(j.sign_ins(), sign_ins + 2);
}

TEST(NativeRefreshPlex, ARefusalRenewsOnlyWithAnotherToken) {
  auto plex = new_plex_backend(config_of("plex", "http://127.0.0.1:9/"), url_of("http://127.0.0.1:9/"),
                               RequestTransport{}, "dev");
  auto backend = std::make_shared<const SourceBackend>(plex);
  const std::string uri = "http://127.0.0.1:9/library/parts/1/2/file.mkv";
  struct Case {
    const char* name;
    std::optional<std::string> context_token;
    std::string reason;
    std::string uri;
    bool renewed;
  };
  const std::vector<Case> cases = {
      {"another token, forbidden", "B", "HTTP 403", uri, true},
      {"another token, unauthorised", "B", "HTTP 401", uri, true},
      {"the token refused", "A", "HTTP 403", uri, false},
      {"no token", std::nullopt, "HTTP 403", uri, false},
      {"a redirect", "B", "HTTP 302", uri, false},
      {"another server", "B", "HTTP 403", "http://127.0.0.1:10/library/parts/1/2/file.mkv", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteCredentials credentials;
    credentials.token = c.context_token;
    auto context = build_native_refresh(backend, credentials, {{RefreshTarget::MediaServer{source(c.uri, "k"), "A"}}});
    auto renewed = renew(context, "k", c.uri, c.reason);
    ASSERT_EQ(renewed.has_value(), c.renewed);
    if (!renewed) continue;
    EXPECT_EQ(renewed->uri, c.uri);
    EXPECT_EQ(renewed->cacheKey, "k");
    EXPECT_EQ(renewed->headers.at("X-Plex-Token"), "B");
    EXPECT_EQ(context->targets.at("k")->issued_token, "A");
  }
}

// Which kind renews which target after which answer.
TEST(NativeRefreshPairings, FileServersRenewAfterARedirectMediaServersNever) {
  AlistRig a;
  JellyfinRig j;
  auto plex = std::make_shared<const SourceBackend>(new_plex_backend(
      config_of("plex", "http://127.0.0.1:9/"), url_of("http://127.0.0.1:9/"), RequestTransport{}, "dev"));
  auto dav = std::make_shared<const SourceBackend>(
      new_webdav_backend("Srv-1", url_of("http://127.0.0.1:9/dav/"), RequestTransport{}));
  const auto entry = alist_file("/films/a.mkv");
  const std::string dav_uri = "http://127.0.0.1:9/dav/films/a.mkv";
  const std::string stream_uri = j.server.url("/Videos/m/stream");
  const std::string part_uri = "http://127.0.0.1:9/library/parts/1/2/file.mkv";
  RemoteCredentials plex_token;
  plex_token.token = "B";
  struct Case {
    const char* name;
    std::shared_ptr<const SourceBackend> backend;
    RefreshTarget target;
    RemoteCredentials credentials;
    std::string uri;
    bool after_302;
    bool after_401;
  };
  const std::vector<Case> cases = {
      {"WebDAV file",
       dav,
       {RefreshTarget::FileServer{source(dav_uri, "k"), entry}},
       password_of("u", "p"),
       dav_uri,
       true,
       true},
      {"AList file",
       a.backend,
       {RefreshTarget::FileServer{source("http://old/a", "k"), entry}},
       a.credentials,
       "http://old/a",
       true,
       true},
      {"Jellyfin stream",
       j.backend,
       {RefreshTarget::MediaServer{source(stream_uri, "k"), "t"}},
       j.credentials,
       stream_uri,
       false,
       true},
      {"Plex stream",
       plex,
       {RefreshTarget::MediaServer{source(part_uri, "k"), "A"}},
       plex_token,
       part_uri,
       false,
       true},
      {"file under Jellyfin",
       j.backend,
       {RefreshTarget::FileServer{source(stream_uri, "k"), entry}},
       j.credentials,
       stream_uri,
       false,
       false},
      {"file under Plex",
       plex,
       {RefreshTarget::FileServer{source(part_uri, "k"), entry}},
       plex_token,
       part_uri,
       false,
       false},
      {"stream under WebDAV",
       dav,
       {RefreshTarget::MediaServer{source(dav_uri, "k"), "t"}},
       password_of("u", "p"),
       dav_uri,
       false,
       false},
      {"stream under AList",
       a.backend,
       {RefreshTarget::MediaServer{source("http://old/a", "k"), "t"}},
       a.credentials,
       "http://old/a",
       false,
       false},
  };
  for (const auto& c : cases) {
    for (const std::string reason : {"HTTP 302", "HTTP 401"}) {
      SCOPED_TRACE(std::string(c.name) + " after " + reason);
      auto context = build_native_refresh(c.backend, c.credentials, {c.target});
      EXPECT_EQ(renew(context, "k", c.uri, reason).has_value(), reason == "HTTP 302" ? c.after_302 : c.after_401);
    }
  }
  // The WebDAV source is made afresh: the same link with the context's authorization.
  auto context = build_native_refresh(dav, password_of("u", "p"),
                                      {{RefreshTarget::FileServer{source(dav_uri, entry.stableCacheKey), entry}}});
  auto rebuilt = renew(context, entry.stableCacheKey, dav_uri, "HTTP 403");
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->uri, dav_uri);
  EXPECT_EQ(rebuilt->headers.at("Authorization"), "Basic " + base64_encode("u:p"));
  EXPECT_EQ(renew(context, entry.stableCacheKey, "http://127.0.0.1:9/dav/other.mkv", "HTTP 403"), std::nullopt);
}

}  // namespace native_refresh_test
}  // namespace
}  // namespace zandrel::remote
