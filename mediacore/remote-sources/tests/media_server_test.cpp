// The Jellyfin/Emby backend core against the loopback fakes of the servers through the native
// client: authorization, URLs, the request's judgement of a status, sign-in with its one
// session per backend and the re-login rule; the item mapping as tables.
#include "zandrel/remote_sources/media_server.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_media_servers/fake_media_servers.h"
#include "zandrel/shared/io_runtime.h"

// The mapping tables spell out only the members each case sets.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif

namespace zandrel::remote {
namespace {
namespace media_server_test {

using testing_support::FakeJellyfinServer;
using testing_support::FakeRequest;
using testing_support::JellyfinItem;
using testing_support::ReplyGate;
using Kind = SourcesErrorKind;

IoRuntime& runtime() {
  auto rt = shared_io_runtime();
  return *std::get<IoRuntime*>(rt);
}

// Completes a promise on the worker itself: asio::use_future would hand the result over through
// the system executor's thread, which process exit may take down under a worker still posting.
template <class T>
auto into_promise(std::shared_ptr<std::promise<T>> p) {
  return [p](std::exception_ptr e, T value) {
    if (e) {
      p->set_exception(e);
    } else {
      p->set_value(std::move(value));
    }
  };
}

template <class T>
std::future<T> start(asio::io_context::executor_type ex, Task<T> task, asio::cancellation_slot slot = {}) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(slot, into_promise(p)));
  return f;
}

template <class T>
T run(Task<T> task) {
  return start(runtime().executor(), std::move(task)).get();
}

// A task started with a cancellation slot: its future, and a way to drop it from its own
// executor (cancellation signals are not thread-safe).
template <class T>
struct Dropable {
  asio::io_context::executor_type ex = runtime().executor();
  std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
  std::future<T> result;
  explicit Dropable(Task<T> task) : result(start(ex, std::move(task), signal->slot())) {}
  void drop() {
    asio::post(ex, [s = signal] { s->emit(asio::cancellation_type::terminal); });
  }
};

// Dropped operations end with Cancelled or with the abort their wait threw.
template <class T>
bool ended_dropped(std::future<Outcome<T>>& f) {
  try {
    auto r = f.get();
    return !r.ok() && r.error().kind == Kind::Cancelled;
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  }
}

RequestTransport native_transport(std::shared_ptr<HostTransport> host = nullptr) {
  auto t = build_sources_http_client(std::move(host));
  EXPECT_TRUE(t.ok());
  return t.ok() ? *t : RequestTransport{};
}

std::shared_ptr<MediaServerBackend> backend_at(const std::string& base, const std::string& kind,
                                               std::optional<std::string> config_user = std::nullopt,
                                               RequestTransport transport = native_transport()) {
  RemoteServerConfig c;
  c.id = "srv";
  c.kind = kind;
  c.baseUrl = base;
  c.allowInsecureHttp = true;
  c.username = std::move(config_user);
  auto url = parse_url(base);
  EXPECT_TRUE(url) << base;
  return new_media_server_backend(std::move(c), url.value_or(Url{}), std::move(transport), "d1");
}

RemoteCredentials password(std::string user, std::string pw) {
  RemoteCredentials c;
  c.username = std::move(user);
  c.password = std::move(pw);
  return c;
}

RemoteCredentials token_only(std::string token, std::optional<std::string> user_id = std::nullopt,
                             std::optional<std::string> user = std::nullopt) {
  RemoteCredentials c;
  c.token = std::move(token);
  c.mediaServerUserId = std::move(user_id);
  c.username = std::move(user);
  return c;
}

Url url_of(const MediaServerBackend& b, const std::vector<std::string>& segments, const QueryPairs& q = {}) {
  auto u = build_url_with_query(b, segments, q);
  EXPECT_TRUE(u.ok()) << to_string(u.error());
  return u.ok() ? *u : Url{};
}

std::string header_value(const HeaderMap& h, const char* name) { return h.get(name).value_or("<none>"); }

// ---- authorization and URLs ----

TEST(MediaServerAuthorization, SchemeByExactKindAndTokensFitForAHeader) {
  const std::string client = R"(Client="Zandrel", Device="Zandrel", DeviceId="d1", Version="0.2")";
  struct Case {
    std::string kind;
    std::optional<std::string> token;
    std::string authorization;
    std::string emby_token;
  };
  const Case cases[] = {
      {"emby", std::nullopt, "Emby " + client, "<none>"},
      {"emby", "tok-1", "Emby " + client, "tok-1"},
      {"jellyfin", std::nullopt, "MediaBrowser " + client, "<none>"},
      {"jellyfin", "tok-1", "MediaBrowser " + client + R"(, Token="tok-1")", "<none>"},
      {"Jellyfin", "tok-1", "Emby " + client, "tok-1"},
      {"jellyfin", "!~aZ09-._:/+=", "MediaBrowser " + client + R"(, Token="!~aZ09-._:/+=")", "<none>"},
  };
  for (const auto& c : cases) {
    auto b = backend_at("http://127.0.0.1:1", c.kind);
    auto h = media_server_auth_headers(*b, c.token);
    ASSERT_TRUE(h.ok()) << c.kind;
    EXPECT_EQ(header_value(*h, "authorization"), c.authorization) << c.kind;
    EXPECT_EQ(header_value(*h, "x-emby-token"), c.emby_token) << c.kind;
    // Neither the token nor the header that carries it reaches a log.
    if (c.token) {
      EXPECT_EQ(h->debug_text().find(*c.token), std::string::npos) << c.kind;
    }
  }
  for (const std::string bad : {"", "a b", "a\"b", "a,b", "a\\b", "a\x7f", "a\tb", "caf\xc3\xa9"}) {
    for (const char* kind : {"jellyfin", "emby"}) {
      auto h = media_server_auth_headers(*backend_at("http://127.0.0.1:1", kind), bad);
      ASSERT_FALSE(h.ok()) << bad;
      EXPECT_EQ(h.error().kind, Kind::Unauthorized) << bad;
      if (!bad.empty()) {
        EXPECT_EQ(h.error().cause.find(bad), std::string::npos) << bad;
      }
    }
  }
}

TEST(MediaServerBackendState, DeviceIdKeepsAsciiLettersDigitsAndHyphens) {
  RemoteServerConfig c;
  c.kind = "emby";
  auto b = new_media_server_backend(c, *parse_url("http://127.0.0.1:1/"), {}, "My TV #2_\xc3\xa9t\xc3\xa9-Box.local");
  EXPECT_EQ(b->device_id, "MyTV2t-Boxlocal");
  EXPECT_FALSE(b->session);
  EXPECT_TRUE(b->known_folders.empty());
  EXPECT_FALSE(b->jellyfin());
}

TEST(MediaServerUrls, SegmentsEncodedPairsFormEncodedInOrder) {
  auto b = backend_at("http://127.0.0.1:1/jf/", "jellyfin");
  EXPECT_EQ(url_of(*b, {"Users", "AuthenticateByName"}).href(), "http://127.0.0.1:1/jf/Users/AuthenticateByName");
  EXPECT_EQ(url_of(*b, {"Items", "a b?#%"}, {{"userId", "u 1"}, {"Fields", "A,B&C=D"}, {"e", "\xc3\xa9*~"}}).href(),
            "http://127.0.0.1:1/jf/Items/a%20b%3F%23%25?userId=u+1&Fields=A%2CB%26C%3DD&e=%C3%A9*%7E");
  // Only ASCII letters, digits and "*-._" stay as they are; "+" is no space.
  EXPECT_EQ(url_of(*b, {"Items"}, {{"a-b._", "x+y/%~!'()"}}).href(),
            "http://127.0.0.1:1/jf/Items?a-b._=x%2By%2F%25%7E%21%27%28%29");
  EXPECT_FALSE(url_of(*b, {"Items"}).query);
  for (const std::string bad : {"", "a/b", "..", ".", "a\\b"}) {
    auto u = build_url_with_query(*b, {"Items", bad});
    ASSERT_FALSE(u.ok()) << bad;
    EXPECT_EQ(u.error().kind, Kind::InvalidPath) << bad;
  }
}

// ---- the request ----

class MediaServerSend : public ::testing::TestWithParam<std::string> {
 protected:
  MediaServerSend() : fake(options()), backend(backend_at(fake.base_url(), GetParam())) {
    fake.add_user({"u1", "u", "p"});
    fake.add_token("t", "u1");
  }
  FakeJellyfinServer::Options options() const {
    FakeJellyfinServer::Options o;
    o.kind = GetParam();
    return o;
  }
  Outcome<std::string> send(const std::vector<std::string>& segments, std::string method,
                            std::optional<std::string> token, std::optional<json::Value> body = {}) {
    return run(
        media_server_send(url_of(*backend, segments), std::move(method), backend, std::move(token), std::move(body)));
  }
  FakeJellyfinServer fake;
  std::shared_ptr<MediaServerBackend> backend;
};

TEST_P(MediaServerSend, JudgesTheStatusAndCarriesBodyAndTokenInTheKindsForm) {
  auto users = send({"Users"}, "GET", "t");
  ASSERT_TRUE(users.ok()) << to_string(users.error());
  EXPECT_EQ(nlohmann::json::parse(*users)[0]["Id"], "u1");
  const FakeRequest get = fake.requests().back();
  EXPECT_EQ(get.header("content-type"), "");
  EXPECT_EQ(get.body, "");
  auto [scheme, params] = FakeJellyfinServer::authorization(get);
  EXPECT_EQ(scheme, GetParam() == "jellyfin" ? "MediaBrowser" : "Emby");
  EXPECT_EQ(params["DeviceId"], "d1");
  EXPECT_EQ(GetParam() == "jellyfin" ? params["Token"] : get.header("x-emby-token"), "t");

  auto body = json::Value::object({{"b", json::Value::string("2")}, {"a", json::Value::number("1")}});
  fake.script(FakeJellyfinServer::kSignIn, {.status = 204});
  auto empty = send({"Users", "AuthenticateByName"}, "POST", "t", body);
  ASSERT_TRUE(empty.ok()) << to_string(empty.error());
  EXPECT_EQ(*empty, "");
  const FakeRequest post = fake.requests().back();
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.header("content-type"), "application/json");
  EXPECT_EQ(post.body, R"({"a":1,"b":"2"})");

  struct Refusal {
    int status;
    SourcesBridgeError want;
  };
  for (const auto& [status, want] :
       {Refusal{401, SourcesBridgeError::of(Kind::Unauthorized)}, Refusal{403, SourcesBridgeError::http(403)},
        Refusal{302, SourcesBridgeError::http(302)}, Refusal{500, SourcesBridgeError::http(500)}}) {
    fake.script(FakeJellyfinServer::kUsers, {.status = status});
    auto r = send({"Users"}, "GET", "t");
    ASSERT_FALSE(r.ok()) << status;
    EXPECT_EQ(r.error(), want) << status;
  }
  // A token the server does not know is its 401.
  EXPECT_EQ(send({"Users"}, "GET", "nope").error(), SourcesBridgeError::of(Kind::Unauthorized));

  const size_t sent = fake.request_count();
  EXPECT_EQ(send({"Users"}, "GET", "").error(), SourcesBridgeError::of(Kind::Unauthorized));
  EXPECT_EQ(send({"Users"}, "GET", "a,b").error(), SourcesBridgeError::of(Kind::Unauthorized));
  EXPECT_EQ(fake.request_count(), sent);
  EXPECT_TRUE(fake.unexpected_requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, MediaServerSend, ::testing::Values("jellyfin", "emby"));

// ---- sign-in and session ----

class MediaServerSignIn : public ::testing::Test {
 protected:
  MediaServerSignIn() : fake(emby()) {
    fake.add_user({"u1", "u", "p"});
    fake.add_user({"u2", "ALICE", "pa"});
    fake.add_user({"u3", "alice", "pa2"});
    JellyfinItem film;
    film.id = "m1";
    film.name = "Film";
    film.type = "Movie";
    fake.add_item(film);
  }
  static FakeJellyfinServer::Options emby() {
    FakeJellyfinServer::Options o;
    o.kind = "emby";
    return o;
  }
  std::shared_ptr<MediaServerBackend> backend(std::optional<std::string> config_user = std::nullopt) {
    return backend_at(fake.base_url(), "emby", std::move(config_user));
  }
  static Outcome<MediaServerSession> sign_in(std::shared_ptr<MediaServerBackend> b, RemoteCredentials c,
                                             std::optional<std::string> stale = std::nullopt) {
    return run(media_server_sign_in(std::move(b), std::move(c), std::move(stale)));
  }
  // Emby's item route carries the session's user id in its path.
  static RequestFromSession item_request(std::shared_ptr<MediaServerBackend> b) {
    return [b](const MediaServerSession& s) -> Outcome<MediaServerRequest> {
      auto u = build_url_with_query(*b, {"Users", s.user_id, "Items", "m1"});
      if (!u) return u.error();
      return MediaServerRequest{*u, "GET", std::nullopt};
    };
  }
  size_t sign_ins() const { return fake.requests(FakeJellyfinServer::kSignIn).size(); }
  FakeJellyfinServer fake;
};

TEST_F(MediaServerSignIn, PasswordSignsInOnceWithTheSortedBodyAndTheConfiguredUserWins) {
  auto b = backend();
  auto first = sign_in(b, password("u", "p"));
  ASSERT_TRUE(first.ok()) << to_string(first.error());
  ASSERT_EQ(sign_ins(), 1u);
  const FakeRequest post = fake.requests(FakeJellyfinServer::kSignIn)[0];
  EXPECT_EQ(post.body, R"({"Pw":"p","Username":"u"})");
  EXPECT_EQ(post.header("x-emby-token"), "");
  EXPECT_EQ(*first, (MediaServerSession{fake.tokens().back(), "u1", true}));

  auto again = sign_in(b, password("u", "p"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(fake.request_count(), 1u);

  auto configured = backend("u");
  auto won = sign_in(configured, password("someone-else", "p"));
  ASSERT_TRUE(won.ok()) << to_string(won.error());
  EXPECT_EQ(fake.requests().back().body, R"({"Pw":"p","Username":"u"})");
  // The configured name also picks the user a token alone stands for.
  fake.add_token("tk", "u1");
  auto picked = sign_in(backend("Alice"), token_only("tk", std::nullopt, "u"));
  ASSERT_TRUE(picked.ok()) << to_string(picked.error());
  EXPECT_EQ(picked->user_id, "u2");
}

TEST_F(MediaServerSignIn, StoredTokenAndUserIdServeUntilRefusedThenPasswordRenews) {
  fake.add_token("stored", "u1");
  auto b = backend();
  RemoteCredentials c = password("u", "p");
  c.token = "stored";
  c.mediaServerUserId = "u1";
  auto s = sign_in(b, c);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, (MediaServerSession{"stored", "u1", true}));
  EXPECT_EQ(fake.request_count(), 0u);

  auto item = run(authorised_send(b, c, item_request(b)));
  ASSERT_TRUE(item.ok()) << to_string(item.error());
  EXPECT_EQ(sign_ins(), 0u);

  fake.expire_token("stored");
  item = run(authorised_send(b, c, item_request(b)));
  ASSERT_TRUE(item.ok()) << to_string(item.error());
  EXPECT_EQ(nlohmann::json::parse(*item)["Id"], "m1");
  EXPECT_EQ(sign_ins(), 1u);  // although the credentials still hold the stored token
  const auto log = fake.requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1].status, 401);
  EXPECT_EQ(log[3].header("x-emby-token"), b->session->token);
  EXPECT_NE(b->session->token, "stored");

  // A second refusal after the renewal stands; there is no third attempt.
  fake.expire_all_tokens();
  const size_t before = fake.request_count();
  fake.script(FakeJellyfinServer::kItem, {.status = 401, .times = 2});
  EXPECT_EQ(run(authorised_send(b, c, item_request(b))).error(), SourcesBridgeError::of(Kind::Unauthorized));
  EXPECT_EQ(fake.request_count(), before + 3);
}

// Whatever the renewal yields stands, and a request that cannot be built is not sent.
TEST_F(MediaServerSignIn, RenewalFailuresAndUnbuildableRequestsStand) {
  // An empty stored token is no token: the password signs in.
  RemoteCredentials empty = password("u", "p");
  empty.token = "";
  empty.mediaServerUserId = "u1";
  auto b = backend();
  auto s = sign_in(b, empty);
  ASSERT_TRUE(s.ok()) << to_string(s.error());
  EXPECT_EQ(sign_ins(), 1u);
  EXPECT_EQ(*s, (MediaServerSession{fake.tokens().back(), "u1", true}));

  // A user id that cannot be a path segment: nothing is sent.
  auto unbuildable = run(authorised_send(backend(), token_only("tk", "a/b"), item_request(b)));
  EXPECT_EQ(unbuildable.error(), SourcesBridgeError::of(Kind::InvalidPath));
  EXPECT_EQ(fake.request_count(), 1u);

  fake.add_token("stored", "u1");
  RemoteCredentials c = password("u", "p");
  c.token = "stored";
  c.mediaServerUserId = "u1";
  fake.expire_token("stored");
  fake.script(FakeJellyfinServer::kSignIn, {.status = 500});
  auto failed = backend();
  EXPECT_EQ(run(authorised_send(failed, c, item_request(failed))).error(), SourcesBridgeError::http(500));
  EXPECT_EQ(fake.request_count(), 3u);  // the refused item and the renewal

  // The renewed session's user id cannot be built into the path: no second request.
  fake.add_user({"x/y", "v", "pv"});
  RemoteCredentials v = password("v", "pv");
  v.token = "stored";
  v.mediaServerUserId = "u1";
  auto renewed = backend();
  EXPECT_EQ(run(authorised_send(renewed, v, item_request(renewed))).error(), SourcesBridgeError::of(Kind::InvalidPath));
  ASSERT_EQ(fake.request_count(), 5u);
  EXPECT_EQ(fake.requests().back().route, FakeJellyfinServer::kSignIn);
}

TEST_F(MediaServerSignIn, TokenAloneIsNeverRenewed) {
  fake.add_token("tk", "u1");
  auto b = backend();
  auto s = sign_in(b, token_only("tk", "u1"));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, (MediaServerSession{"tk", "u1", false}));
  EXPECT_EQ(sign_in(b, token_only("tk", "u1"), "tk").error(), SourcesBridgeError::of(Kind::Unauthorized));

  fake.expire_token("tk");
  EXPECT_EQ(run(authorised_send(b, token_only("tk", "u1"), item_request(b))).error(),
            SourcesBridgeError::of(Kind::Unauthorized));
  EXPECT_EQ(fake.request_count(), 1u);  // the refused request only

  for (auto c : {RemoteCredentials{}, token_only(""), password("u", "p")}) {
    c.password.reset();
    auto none = sign_in(backend(), c);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().kind, Kind::Unauthorized);
  }
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(MediaServerSignIn, TokenAlonePicksItsUserFromTheList) {
  fake.add_token("tk", "u1");
  using testing_support::JellyfinUser;
  struct Case {
    const char* what;
    std::vector<JellyfinUser> users;
    std::optional<std::string> name;
    std::optional<std::string> picked;  // none: SelectMediaServerUser
  };
  const Case cases[] = {
      {"one nameless user", {{"x1", std::nullopt, ""}}, std::nullopt, "x1"},
      {"two users", {{"x1", "a", ""}, {"x2", "b", ""}}, std::nullopt, std::nullopt},
      {"no users", {}, std::nullopt, std::nullopt},
      {"name in another case", {{"x0", std::nullopt, ""}, {"x1", "ALICE", ""}, {"x2", "alice", ""}}, "Alice", "x1"},
      {"full lower-casing", {{"x1", "\xc3\x89LODIE", ""}}, "\xc3\xa9lodie", "x1"},
      {"no such name", {{"x1", "bob", ""}}, "Alice", std::nullopt},
      {"a name picks among several", {{"x1", "a", ""}, {"x2", "b", ""}}, "B", "x2"},
  };
  for (const auto& c : cases) {
    FakeJellyfinServer one(emby());
    for (const auto& u : c.users) one.add_user(u);
    one.add_token("tk", "x1");
    auto b = backend_at(one.base_url(), "emby");
    auto s = run(media_server_sign_in(b, token_only("tk", std::nullopt, c.name)));
    ASSERT_EQ(one.requests(FakeJellyfinServer::kUsers).size(), 1u) << c.what;
    EXPECT_EQ(one.requests()[0].header("x-emby-token"), "tk") << c.what;
    if (c.picked) {
      ASSERT_TRUE(s.ok()) << c.what << ": " << to_string(s.error());
      EXPECT_EQ(*s, (MediaServerSession{"tk", *c.picked, false})) << c.what;
    } else {
      ASSERT_FALSE(s.ok()) << c.what;
      EXPECT_EQ(s.error().kind, Kind::SelectMediaServerUser) << c.what;
      EXPECT_FALSE(b->session) << c.what;
    }
  }
}

TEST_F(MediaServerSignIn, IssuedTokenUnfitForTheHeaderIsRefusedAndNotStored) {
  auto b = backend();
  for (const std::string bad : {"has space", "quo\"te", "com,ma", "back\\slash"}) {
    fake.set_next_token(bad);
    auto s = sign_in(b, password("u", "p"));
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.error().kind, Kind::Unauthorized) << bad;
    EXPECT_EQ(s.error().cause.find(bad), std::string::npos) << bad;  // no token in a log
    EXPECT_FALSE(b->session) << bad;
  }
  EXPECT_EQ(sign_ins(), 4u);
}

// The stored session serves only a call that holds what it was made from.
TEST_F(MediaServerSignIn, AnotherTokenOrAnotherUserSignsInAfresh) {
  fake.add_token("A", "u1");
  fake.add_token("B", "u2");
  auto b = backend();
  auto a = sign_in(b, token_only("A", "u1"));
  ASSERT_TRUE(a.ok()) << to_string(a.error());
  EXPECT_EQ(*a, (MediaServerSession{"A", "u1", false}));
  // The same token told of another user: that user, still without a request.
  auto other_user = sign_in(b, token_only("A", "u2"));
  ASSERT_TRUE(other_user.ok()) << to_string(other_user.error());
  EXPECT_EQ(*other_user, (MediaServerSession{"A", "u2", false}));
  EXPECT_EQ(fake.request_count(), 0u);
  // Token B without a user id: the user list is read with B, not A's session reused.
  FakeJellyfinServer single(emby());
  single.add_user({"s1", std::nullopt, ""});
  single.add_token("A", "s1");
  single.add_token("B", "s1");
  auto sb = backend_at(single.base_url(), "emby");
  ASSERT_TRUE(run(media_server_sign_in(sb, token_only("A"))).ok());
  auto second = run(media_server_sign_in(sb, token_only("B")));
  ASSERT_TRUE(second.ok()) << to_string(second.error());
  EXPECT_EQ(second->token, "B");
  ASSERT_EQ(single.requests().size(), 2u);
  EXPECT_EQ(single.requests()[1].header("x-emby-token"), "B");
  // And the same token again is served from the slot.
  ASSERT_TRUE(run(media_server_sign_in(sb, token_only("B"))).ok());
  EXPECT_EQ(single.requests().size(), 2u);

  // Token B with a user id replaces A's session; a stale A no longer stops B.
  auto with_id = sign_in(b, token_only("B", "u2"), "A");
  ASSERT_TRUE(with_id.ok()) << to_string(with_id.error());
  EXPECT_EQ(*with_id, (MediaServerSession{"B", "u2", false}));
  EXPECT_EQ(sign_in(b, token_only("B", "u2"), "B").error(), SourcesBridgeError::of(Kind::Unauthorized));

  // User a, then user b: b gets a session of its own, never a's token with b's name.
  auto users = backend();
  auto ua = sign_in(users, password("u", "p"));
  auto ub = sign_in(users, password("alice", "pa2"));
  ASSERT_TRUE(ua.ok() && ub.ok());
  EXPECT_EQ(ua->user_id, "u1");
  EXPECT_EQ(ub->user_id, "u3");
  EXPECT_NE(ub->token, ua->token);
  auto posts = fake.requests(FakeJellyfinServer::kSignIn);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].body, R"({"Pw":"pa2","Username":"alice"})");
  auto item = run(authorised_send(users, password("alice", "pa2"), item_request(users)));
  ASSERT_TRUE(item.ok()) << to_string(item.error());
  EXPECT_EQ(fake.requests().back().segments[1], "u3");
}

TEST_F(MediaServerSignIn, ConcurrentRefusalsOfOneTokenSignInOnce) {
  auto b = backend();
  const auto c = password("u", "p");
  ASSERT_TRUE(sign_in(b, c).ok());
  fake.expire_all_tokens();
  auto gate = std::make_shared<ReplyGate>();
  fake.script(FakeJellyfinServer::kItem, {.hold = gate, .times = 3});
  std::vector<std::future<Outcome<std::string>>> ops;
  for (int i = 0; i < 3; ++i) ops.push_back(start(runtime().executor(), authorised_send(b, c, item_request(b))));
  ASSERT_TRUE(gate->wait_held(3));
  gate->release();
  for (auto& op : ops) {
    auto r = op.get();
    ASSERT_TRUE(r.ok()) << to_string(r.error());
  }
  EXPECT_EQ(sign_ins(), 2u);  // the first sign-in and one renewal
  EXPECT_EQ(fake.requests(FakeJellyfinServer::kItem).size(), 6u);
}

TEST_F(MediaServerSignIn, DroppingAnOperationInsideOrBehindASlowSignInFreesTheLock) {
  auto b = backend();
  const auto c = password("u", "p");
  auto gate = std::make_shared<ReplyGate>();
  fake.script(FakeJellyfinServer::kSignIn, {.hold = gate});
  Dropable<Outcome<MediaServerSession>> holder(media_server_sign_in(b, c));
  ASSERT_TRUE(gate->wait_held(1));
  Dropable<Outcome<MediaServerSession>> waiter(media_server_sign_in(b, c));
  waiter.drop();
  EXPECT_TRUE(ended_dropped(waiter.result));
  holder.drop();
  EXPECT_TRUE(ended_dropped(holder.result));
  EXPECT_FALSE(b->session);

  // The lock is free: the next sign-in sends its own request while the first answer is held.
  auto next = sign_in(b, c);
  ASSERT_TRUE(next.ok()) << to_string(next.error());
  EXPECT_EQ(sign_ins(), 2u);
  gate->release();
}

// One sign-in through the host's transport: the host gets the prepared request and answers it.
TEST(MediaServerHostTransport, SignInAndItsRequestGoThroughTheHost) {
  class ScriptedHost : public HostTransport {
   public:
    void send(SourceRequest r, SendCompletion complete) override {
      {
        std::lock_guard lock(m);
        seen.push_back(r);
      }
      SourceResponse a{R"({"AccessToken":"host-token","User":{"Id":"hu","Name":"u"}})", 200};
      if (r.url.path != "/Users/AuthenticateByName")
        a = r.headers.get("x-emby-token") == "host-token" ? SourceResponse{"[]", 200} : SourceResponse{"", 401};
      complete(a);
    }
    std::mutex m;
    std::vector<SourceRequest> seen;
  };
  auto host = std::make_shared<ScriptedHost>();
  auto b = backend_at("http://127.0.0.1:1", "emby", std::nullopt, native_transport(host));
  auto r = run(authorised_send(b, password("u", "p"), [b](const MediaServerSession&) -> Outcome<MediaServerRequest> {
    return MediaServerRequest{url_of(*b, {"Users"})};
  }));
  ASSERT_TRUE(r.ok()) << to_string(r.error());
  EXPECT_EQ(*r, "[]");
  std::lock_guard lock(host->m);
  ASSERT_EQ(host->seen.size(), 2u);
  EXPECT_EQ(host->seen[0].method, "POST");
  EXPECT_EQ(host->seen[0].body, R"({"Pw":"p","Username":"u"})");
  EXPECT_EQ(host->seen[0].headers.get("content-type"), "application/json");
  EXPECT_FALSE(host->seen[0].headers.has("x-emby-token"));
  EXPECT_EQ(host->seen[1].method, "GET");
  EXPECT_FALSE(host->seen[1].body);
}

// ---- item mapping ----

// The fields every mapped item has: a video or a directory with its id, name, path and kind.
RemoteMediaEntry mapped_entry(const char* id, const char* name, const char* path, RemoteItemKind kind, bool directory) {
  RemoteMediaEntry e;
  e.id = id;
  e.name = name;
  e.path = path;
  e.isDirectory = directory;
  e.mediaKind = directory ? RemoteMediaKind::directory : RemoteMediaKind::video;
  e.stableCacheKey = std::string("zandrel-src:srv:/") + id + ":-";
  e.serverItemId = id;
  e.itemKind = kind;
  return e;
}
template <class F>
RemoteMediaEntry with_fields(RemoteMediaEntry e, F&& change) {
  change(e);
  return e;
}

TEST(MediaServerMapping, ItemsBecomeEntries) {
  const auto tags = [](std::vector<std::string> v) { return std::optional<std::vector<std::string>>(std::move(v)); };
  struct Case {
    const char* what;
    MediaServerItem item;
    std::string parent;
    bool library;
    RemoteMediaEntry want;
  };
  const Case cases[] = {
      {"episode",
       {.id = "E",
        .name = "Pilot",
        .type = "Episode",
        .overview = "o",
        .productionyear = 2020,
        .communityrating = 7.5,
        .parentindexnumber = 2,
        .indexnumber = 5,
        .seriesid = "S",
        .seasonid = "T",
        .runtimeticks = 10000 * 42 + 9999,
        .userdata = UserData{.playbackpositionticks = 25000,
                             .played = true,
                             .lastplayeddate = "2024-01-02T03:04:05.678Z",
                             .unplayeditemcount = 1},
        .imagetags = ImageTags{"p"},
        .backdropimagetags = tags({"b"})},
       "/S/T",
       false,
       {.id = "E",
        .name = "Pilot",
        .path = "/S/T/E",
        .mediaKind = RemoteMediaKind::video,
        .stableCacheKey = "zandrel-src:srv:/E:-",
        .serverItemId = "E",
        .itemKind = RemoteItemKind::episode,
        .serverSeriesId = "S",
        .serverSeasonId = "T",
        .overview = "o",
        .year = 2020,
        .rating = 7.5,
        .seasonNumber = 2,
        .episodeNumber = 5,
        .unplayedEpisodeCount = 1,
        .durationMs = 42,
        .resumePositionMs = 2,
        .played = true,
        .progressUpdatedAt = 1704164645678,
        .primaryImagePath = "/Items/E/Images/Primary",
        .backdropImagePath = "/Items/E/Images/Backdrop"}},
      {"movie of under a millisecond, no name, empty backdrops",
       {.id = "M",
        .type = "movie",
        .runtimeticks = 9999,
        .userdata = UserData{.lastplayeddate = "yesterday"},
        .imagetags = ImageTags{},
        .backdropimagetags = tags({})},
       "/",
       false,
       with_fields(mapped_entry("M", "M", "/M", RemoteItemKind::movie, false), [](auto& e) { e.durationMs = 0; })},
      {"negative ticks, index of a movie unused",
       {.id = "M", .name = "m", .type = "MOVIE", .indexnumber = 4, .runtimeticks = -50000},
       "",
       false,
       with_fields(mapped_entry("M", "m", "/M", RemoteItemKind::movie, false), [](auto& e) { e.durationMs = 0; })},
      {"season numbered by its index",
       {.id = "T", .name = "Season 3", .type = "Season", .indexnumber = 3, .recursiveitemcount = 99, .childcount = 10},
       "a//S/",
       false,
       with_fields(mapped_entry("T", "Season 3", "/a/S/T", RemoteItemKind::season, true),
                   [](auto& e) {
                     e.seasonNumber = 3;
                     e.episodeCount = 10;
                   })},
      {"series counts all its episodes",
       {.id = "S", .name = "Show", .type = "Series", .recursiveitemcount = 30, .childcount = 2},
       "/",
       false,
       with_fields(mapped_entry("S", "Show", "/S", RemoteItemKind::series, true),
                   [](auto& e) { e.episodeCount = 30; })},
      {"unknown type is a folder directory",
       {.id = "F", .name = "f", .type = "BoxSet"},
       "/",
       false,
       mapped_entry("F", "f", "/F", RemoteItemKind::folder, true)},
      {"isfolder false wins over the kind",
       {.id = "V", .name = "v", .isfolder = false},
       "/",
       false,
       mapped_entry("V", "v", "/V", RemoteItemKind::folder, false)},
      {"a view is a library; isfolder true makes even a movie a directory",
       {.id = "L", .name = "Films", .type = "Movie", .isfolder = true},
       "/",
       true,
       mapped_entry("L", "Films", "/L", RemoteItemKind::library, true)},
      {"library without isfolder is a directory",
       {.id = "L", .name = "Films", .type = "episode"},
       "/",
       true,
       mapped_entry("L", "Films", "/L", RemoteItemKind::library, true)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(media_server_entry_from_item(c.item, "SrV", c.parent, c.library), c.want) << c.what;
    if (!c.library) {
      EXPECT_EQ(media_server_item_kind(c.item), *c.want.itemKind) << c.what;
    }
  }
  for (const char* type : {"movie", "Movie", "series", "SEASON", "episode"})
    EXPECT_NE(media_server_item_kind({.id = "x", .type = type}), RemoteItemKind::folder) << type;
  for (const std::optional<std::string>& type : {std::optional<std::string>(), std::optional<std::string>("Folder"),
                                                 std::optional<std::string>("movies"), std::optional<std::string>("")})
    EXPECT_EQ(media_server_item_kind({.id = "x", .type = type}), RemoteItemKind::folder);
}

TEST(MediaServerMapping, VirtualPathsFromSeriesAndSeason) {
  struct Case {
    std::optional<std::string> series, season;
    std::string path;
  };
  const Case cases[] = {{std::nullopt, std::nullopt, "/"},
                        {"S", std::nullopt, "/S"},
                        {std::nullopt, "T", "/T"},
                        {"S", "T", "/S/T"},
                        {"/S/", "T", "/S/T"}};
  for (const auto& c : cases) {
    MediaServerItem it{.id = "E", .seriesid = c.series, .seasonid = c.season};
    EXPECT_EQ(item_virtual_path(it), c.path);
    EXPECT_EQ(media_server_entry_from_item(it, "srv", item_virtual_path(it), false).path,
              c.path == "/" ? "/E" : c.path + "/E");
  }
}

TEST(MediaServerMapping, SubtitleFormatsOfExternalStreams) {
  struct Case {
    std::optional<std::string> type, codec;
    std::optional<bool> external;
    int64_t index;
    std::optional<std::string> format;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {"Subtitle", "SubRip", true, 0, "srt"},
      {"subtitle", "srt", true, 3, "srt"},
      {"SUBTITLE", "text", true, 1, "srt"},
      {"Subtitle", "mov_text", true, 1, "srt"},
      {"Subtitle", "vtt", true, 1, "vtt"},
      {"Subtitle", "WebVTT", true, 1, "vtt"},
      {"Subtitle", "ass", true, 1, "ass"},
      {"Subtitle", "ssa", true, 1, "ssa"},
      {"Subtitle", "sup", true, 1, "sup"},
      {"Subtitle", "PGSSUB", true, 1, "sup"},
      {"Subtitle", "hdmv_pgs_subtitle", true, 1, "sup"},
      {"Subtitle", "SubRip", false, 0, none},
      {"Subtitle", "SubRip", std::nullopt, 0, none},
      {"Subtitle", "SubRip", true, -1, none},
      {"Audio", "srt", true, 0, none},
      {std::nullopt, "srt", true, 0, none},
      {"Subtitle", std::nullopt, true, 0, none},
      {"Subtitle", "", true, 0, none},
      {"Subtitle", "dvdsub", true, 0, none},
      {"Subtitles", "srt", true, 0, none},
  };
  for (const auto& c : cases) {
    MediaServerStream s{.type = c.type, .codec = c.codec, .isexternal = c.external, .index = c.index};
    EXPECT_EQ(subtitle_format_for_codec(s), c.format) << c.type.value_or("-") << " " << c.codec.value_or("-");
  }
}

}  // namespace media_server_test
}  // namespace
}  // namespace zandrel::remote
