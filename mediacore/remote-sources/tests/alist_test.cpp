// The AList client against the loopback fake (natively through libcurl), and a sample through
// a host transport: paging, folder passwords, unsafe paths, refusals and the one re-sign-in,
// sessions kept per user, file links and signed download paths, and a call dropped mid-way.
#include "zandrel/remote_sources/alist.h"

#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/worker_future.h"
#include "fake_alist/fake_alist_server.h"
#include "zandrel/remote_sources/paths.h"
#include "zandrel/shared/io_runtime.h"

namespace zandrel::remote {
namespace {
namespace alist_test {

using testing_support::AlistNode;
using testing_support::FakeAlistServer;
using testing_support::FakeRequest;
using testing_support::ReplyGate;
using testing_support::ReplyScript;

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

std::shared_ptr<AlistBackend> backend_for(const std::string& base, RequestTransport transport) {
  RemoteServerConfig config;
  config.id = "Srv-1";
  config.baseUrl = base;
  config.allowInsecureHttp = true;
  config.kind = "alist";
  auto url = parse_url(base);
  EXPECT_TRUE(url) << base;
  return new_alist_backend(config, url ? *url : Url{}, std::move(transport));
}

RemoteCredentials user(const std::string& name, const std::string& password) {
  RemoteCredentials c;
  c.username = name;
  c.password = password;
  return c;
}

RemoteCredentials token_only(const std::string& token) {
  RemoteCredentials c;
  c.token = token;
  return c;
}

RemoteMediaEntry file(const std::string& path) {
  return file_entry("Srv-1", path.substr(path.rfind('/') + 1), path, false, 10);
}

// A fake with the users ann and bob, the token "t0" accepted, and a backend natively on it. No
// stray request may reach the fake.
struct Rig {
  explicit Rig(FakeAlistServer::Options o = {}) : server(o) {
    server.add_user("ann", "pw");
    server.add_user("bob", "pw2");
    server.add_token("t0");
    auto native = build_sources_http_client();
    EXPECT_TRUE(native.ok());
    backend = backend_for(server.base_url(), *native);
  }
  ~Rig() { EXPECT_TRUE(server.unexpected_requests().empty()); }

  std::vector<FakeRequest> lists() const { return server.requests(FakeAlistServer::kList); }
  std::vector<FakeRequest> logins() const { return server.requests(FakeAlistServer::kLogin); }
  Outcome<std::vector<RemoteMediaEntry>> list(const std::string& path, RemoteCredentials c) {
    return run(alist_list(backend, path, std::move(c)));
  }
  Outcome<ResolvedSource> resolve(const std::string& path, RemoteCredentials c, bool refresh = false) {
    return run(resolve_file_source(backend, file(path), std::move(c), refresh));
  }

  FakeAlistServer server;
  std::shared_ptr<AlistBackend> backend;
};

void add_folder(FakeAlistServer& s, const std::string& path, int files) {
  s.add_node({.path = path, .is_dir = true});
  for (int i = 0; i < files; ++i) s.add_node({.path = path + "/f" + std::to_string(i)});
}

std::vector<int> pages_asked(const std::vector<FakeRequest>& lists) {
  std::vector<int> pages;
  for (const auto& r : lists) pages.push_back(FakeAlistServer::body_of(r)["page"].get<int>());
  return pages;
}

// Pages end with the total, with a short page, or with a page that adds nothing.
TEST(AlistListing, PagesUntilTheEnd) {
  struct Case {
    const char* name;
    int files;
    ReplyScript script;
    std::vector<int> pages;
    size_t entries;
  };
  const std::vector<Case> cases = {
      {"total", 2500, {.times = 0}, {1, 2, 3}, 2500},
      {"no total, a short third page", 2500, {.omit_total = true, .times = 0}, {1, 2, 3}, 2500},
      {"the same page again", 3000, {.ignore_start = true, .omit_total = true, .times = 0}, {1, 2}, 1000},
      {"a total reached early", 2500, {.total = 1000, .times = 0}, {1}, 1000},
      {"an empty folder", 0, {.times = 0}, {1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    add_folder(rig.server, "/big", c.files);
    rig.server.script(FakeAlistServer::kList, c.script);
    auto got = rig.list("/big", token_only("t0"));
    ASSERT_TRUE(got.ok()) << to_string(got.error());
    EXPECT_EQ(got->size(), c.entries);
    EXPECT_EQ(pages_asked(rig.lists()), c.pages);
    EXPECT_EQ(rig.lists()[0].body, R"({"page":1,"password":null,"path":"/big","per_page":1000,"refresh":false})");
    EXPECT_EQ(rig.lists()[0].header("authorization"), "t0");
    if (c.entries == 2500) {
      // Sorted in natural order, whatever the pages' order.
      EXPECT_EQ(got->front().path, "/big/f0");
      EXPECT_EQ((*got)[2].name, "f2");
      EXPECT_EQ(got->back().name, "f2499");
      EXPECT_EQ(got->back().stableCacheKey, "zandrel-src:srv-1:/big/f2499:0");
    }
  }
}

// Names that are empty, hold a slash, are dot pieces or come twice are skipped; a page that
// adds nothing ends the listing even when it is full.
TEST(AlistListing, SkipsUnfitNames) {
  Rig rig;
  rig.server.add_node({.path = "/f", .is_dir = true});
  const std::vector<std::string> names = {"dup", "dup", ".", "..", "a/b", "", "Ok.mkv"};
  for (size_t i = 0; i < names.size(); ++i)
    rig.server.add_node({.path = "/f/n" + std::to_string(i), .size = 5, .listed_name = names[i]});
  rig.server.add_node({.path = "/f/sub", .is_dir = true});
  auto got = rig.list("/f", token_only("t0"));
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].name, "dup");
  EXPECT_EQ((*got)[0].sizeBytes, 5);
  EXPECT_EQ((*got)[1].name, "Ok.mkv");
  EXPECT_EQ((*got)[1].mediaKind, RemoteMediaKind::video);
  EXPECT_EQ((*got)[2].path, "/f/sub");
  EXPECT_TRUE((*got)[2].isDirectory);

  Rig dots;
  dots.server.add_node({.path = "/d", .is_dir = true});
  for (int i = 0; i < 1001; ++i) dots.server.add_node({.path = "/d/" + std::to_string(i), .listed_name = "."});
  auto none = dots.list("/d", token_only("t0"));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(pages_asked(dots.lists()), std::vector<int>{1});
}

// The password is looked up under the normalised path only: the folder's for a listing, the
// file's own for a file.
TEST(AlistListing, FolderPasswordsByTheExactPath) {
  Rig rig;
  rig.server.add_node({.path = "/a", .is_dir = true, .password = "pa"});
  rig.server.add_node({.path = "/a/b", .is_dir = true, .password = "pb"});
  rig.server.add_node({.path = "/a/b/c.mkv", .data = "0123456789", .password = "pc"});
  RemoteCredentials c = token_only("t0");
  c.folderPasswords = {{"/", "root"}, {"/a", "pa"}, {"/a/b", "pb"}, {"/a/b/c.mkv", "pc"}};

  auto got = rig.list("a//b/", c);
  ASSERT_TRUE(got.ok()) << to_string(got.error());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().path, "/a/b/c.mkv");
  EXPECT_EQ(rig.lists()[0].body, R"({"page":1,"password":"pb","path":"/a/b","per_page":1000,"refresh":false})");
  ASSERT_TRUE(rig.list("", c).ok());
  EXPECT_EQ(FakeAlistServer::body_of(rig.lists()[1])["password"], "root");
  ASSERT_TRUE(rig.resolve("/a/b/c.mkv", c).ok());
  EXPECT_EQ(rig.server.requests(FakeAlistServer::kGet)[0].body,
            R"({"password":"pc","path":"/a/b/c.mkv","refresh":false})");

  // A password stored for /a is not tried for /a/b: the server refuses, and with no user name
  // there is no sign-in.
  c.folderPasswords = {{"/a", "pa"}};
  auto refused = rig.list("/a/b", c);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, SourcesErrorKind::Unauthorized);
  EXPECT_EQ(FakeAlistServer::body_of(rig.lists().back())["password"], nullptr);
  EXPECT_TRUE(rig.logins().empty());
}

TEST(AlistListing, UnsafePathsSendNothing) {
  Rig rig;
  for (const char* path : {"/x/../y", "a\\b", "./a", "/a/.."}) {
    auto listed = rig.list(path, token_only("t0"));
    ASSERT_FALSE(listed.ok()) << path;
    EXPECT_EQ(listed.error().kind, SourcesErrorKind::InvalidPath) << path;
    RemoteMediaEntry e = file("/m/a.mkv");
    e.path = path;
    auto resolved = run(resolve_file_source(rig.backend, e, token_only("t0")));
    ASSERT_FALSE(resolved.ok()) << path;
    EXPECT_EQ(resolved.error().kind, SourcesErrorKind::InvalidPath) << path;
  }
  EXPECT_EQ(rig.server.request_count(), 0u);
}

// Refusals and failures of one listing page, with credentials that cannot sign in.
TEST(AlistListing, FailuresEndTheListing) {
  struct Case {
    const char* name;
    ReplyScript script;
    SourcesBridgeError want;
  };
  const std::vector<Case> cases = {
      {"code 500", {.code = 500}, SourcesBridgeError::http(500)},
      {"HTTP 500", {.status = 500}, SourcesBridgeError::http(500)},
      {"HTTP 404", {.status = 404}, SourcesBridgeError::http(404)},
      {"HTTP 403", {.status = 403}, SourcesBridgeError::of(SourcesErrorKind::Unauthorized)},
      {"code 403", {.code = 403}, SourcesBridgeError::of(SourcesErrorKind::Unauthorized)},
      {"not JSON", {.body = "<html>"}, SourcesBridgeError::of(SourcesErrorKind::InvalidResponse)},
      {"no data",
       {.body = R"({"code":200,"message":"success"})"},
       SourcesBridgeError::of(SourcesErrorKind::InvalidResponse)},
      {"a bad entry",
       {.body = R"({"code":200,"data":{"content":[{"name":"a","is_dir":0}]}})"},
       SourcesBridgeError::of(SourcesErrorKind::InvalidResponse)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    add_folder(rig.server, "/f", 1500);
    // The second page fails: what the first gave is dropped.
    rig.server.script(FakeAlistServer::kList, {});
    rig.server.script(FakeAlistServer::kList, c.script);
    auto got = rig.list("/f", token_only("t0"));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.want) << to_string(got.error());
    EXPECT_EQ(rig.lists().size(), 2u);
    EXPECT_TRUE(rig.logins().empty());
  }
}

// A refusal signs in once and repeats the request once; the repeat's outcome stands.
TEST(AlistSession, OneSignInAndOneRepeat) {
  Rig rig;
  add_folder(rig.server, "/f", 2);
  rig.server.set_next_token("tok-a");
  // No token yet: refused by code, signed in, repeated with the new token.
  auto got = rig.list("/f", user("ann", "pw"));
  ASSERT_TRUE(got.ok()) << to_string(got.error());
  EXPECT_EQ(got->size(), 2u);
  ASSERT_EQ(rig.lists().size(), 2u);
  EXPECT_FALSE(rig.lists()[0].headers.count("authorization"));
  EXPECT_EQ(rig.lists()[1].header("authorization"), "tok-a");
  ASSERT_EQ(rig.logins().size(), 1u);
  EXPECT_EQ(rig.logins()[0].body, R"({"password":"pw","username":"ann"})");
  EXPECT_FALSE(rig.logins()[0].headers.count("authorization"));
  EXPECT_EQ(rig.logins()[0].header("content-type"), "application/json");

  // HTTP 401 twice: one sign-in (the stored token was refused), and the second refusal stands.
  rig.server.script(FakeAlistServer::kList, {.status = 401, .times = 2});
  auto refused = rig.list("/f", user("ann", "pw"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, SourcesErrorKind::Unauthorized);
  EXPECT_EQ(rig.logins().size(), 2u);
  EXPECT_EQ(rig.lists().size(), 4u);

  // No user name: no sign-in at all. An empty token is still sent, as an empty value.
  RemoteCredentials no_user = token_only("");
  no_user.password = "pw";
  auto unsigned_in = rig.list("/f", no_user);
  ASSERT_FALSE(unsigned_in.ok());
  EXPECT_EQ(unsigned_in.error().kind, SourcesErrorKind::Unauthorized);
  EXPECT_EQ(rig.logins().size(), 2u);
  ASSERT_EQ(rig.lists().back().headers.count("authorization"), 1u);
  EXPECT_EQ(rig.lists().back().header("authorization"), "");

  // A sign-in that the server refuses, or that gives an empty token.
  auto wrong = rig.list("/f", user("ann", "nope"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), SourcesBridgeError::http(400));
  rig.server.script(FakeAlistServer::kLogin, {.body = R"({"code":200,"data":{"token":""}})"});
  auto empty = rig.list("/f", user("bob", "pw2"));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind, SourcesErrorKind::InvalidResponse);
}

// The stored token serves only the user name and password that made it.
TEST(AlistSession, KeptPerUser) {
  Rig rig;
  add_folder(rig.server, "/f", 1);
  rig.server.set_next_token("tok-ann");
  ASSERT_TRUE(rig.list("/f", user("ann", "pw")).ok());

  // The same pair with another token goes with the session's token.
  RemoteCredentials ann = user("ann", "pw");
  ann.token = "t0";
  ASSERT_TRUE(rig.list("/f", ann).ok());
  EXPECT_EQ(rig.lists().back().header("authorization"), "tok-ann");
  EXPECT_EQ(rig.logins().size(), 1u);

  // Another user neither borrows it nor is refused for it: bob signs in as himself.
  rig.server.set_next_token("tok-bob");
  ASSERT_TRUE(rig.list("/f", user("bob", "pw2")).ok());
  const auto lists = rig.lists();
  EXPECT_FALSE(lists[lists.size() - 2].headers.count("authorization"));
  EXPECT_EQ(lists.back().header("authorization"), "tok-bob");
  ASSERT_EQ(rig.logins().size(), 2u);
  EXPECT_EQ(FakeAlistServer::body_of(rig.logins()[1])["username"], "bob");

  // Ann's password changed: her old session no longer serves her.
  ASSERT_FALSE(rig.list("/f", user("ann", "old")).ok());
  EXPECT_EQ(rig.lists().back().headers.count("authorization"), 0u);
}

// Two requests refused at once with the same token sign in once; both repeat with its token.
TEST(AlistSession, ABurstOfRefusalsSignsInOnce) {
  Rig rig;
  add_folder(rig.server, "/f", 1);
  auto gate = std::make_shared<ReplyGate>();
  rig.server.script(FakeAlistServer::kList, {.hold = gate, .times = 2, .code = 401});
  RemoteCredentials c = user("ann", "pw");
  c.token = "expired";
  auto a = testing_support::spawn_future(runtime().executor(), alist_list(rig.backend, "/f", c));
  auto b = testing_support::spawn_future(runtime().executor(), alist_list(rig.backend, "/f", c));
  ASSERT_TRUE(gate->wait_held(2));
  gate->release();
  ASSERT_TRUE(ready(a) && ready(b));
  EXPECT_TRUE(a.get().ok());
  EXPECT_TRUE(b.get().ok());
  EXPECT_EQ(rig.logins().size(), 1u);
  const auto lists = rig.lists();
  ASSERT_EQ(lists.size(), 4u);
  EXPECT_EQ(lists[0].header("authorization"), "expired");
  EXPECT_EQ(lists[1].header("authorization"), "expired");
  EXPECT_EQ(lists[2].header("authorization"), lists[3].header("authorization"));
  EXPECT_NE(lists[2].header("authorization"), "expired");
}

// A listing dropped while its sign-in waits for the server ends, and leaves the session free.
TEST(AlistSession, ADroppedSignInLeavesTheSessionFree) {
  Rig rig;
  add_folder(rig.server, "/f", 1);
  auto gate = std::make_shared<ReplyGate>();
  rig.server.script(FakeAlistServer::kLogin, {.hold = gate});
  asio::cancellation_signal cancel;
  auto dropped = testing_support::spawn_future(runtime().executor(), alist_list(rig.backend, "/f", user("ann", "pw")),
                                               cancel.slot());
  ASSERT_TRUE(gate->wait_held());
  asio::post(runtime().executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(ready(dropped));
  try {
    EXPECT_FALSE(dropped.get().ok());
  } catch (const std::exception&) {
    // The coroutine ended at its wait.
  }
  gate->release();
  auto later = rig.list("/f", user("ann", "pw"));
  ASSERT_TRUE(later.ok()) << to_string(later.error());
  EXPECT_FALSE(rig.backend->session_lock.try_lock() == std::nullopt);
}

// The file's link or the signed download path, checked, with its headers less Authorization.
TEST(AlistResolve, LinksAndSignedPaths) {
  Rig rig;
  const std::string origin = rig.server.base_url();
  rig.server.add_node({.path = "/movies/a b.mkv",
                       .data = "0123456789",
                       .url = "https://cdn.example/other",
                       .header = nlohmann::ordered_json{{"authorization", "leak"}, {"Referer", "r"}}});
  rig.server.add_node({.path = "/movies/direct.mkv", .raw_url = std::nullopt, .url = "HTTPS://Cdn.Example/d/x.mkv"});
  rig.server.add_node({.path = "/movies/plain.mkv", .raw_url = "http://cdn.example/p.mkv"});
  rig.server.add_node({.path = "/movies/user.mkv", .raw_url = "https://u@cdn.example/p.mkv"});
  rig.server.add_node({.path = "/movies/relative.mkv", .raw_url = "/d/relative.mkv"});
  rig.server.add_node({.path = "/movies/nosign.mkv", .sign = false});
  rig.server.set_next_sign("s:1=");

  auto signed_path = rig.resolve("/movies/a b.mkv", token_only("t0"));
  ASSERT_TRUE(signed_path.ok()) << to_string(signed_path.error());
  EXPECT_EQ(signed_path->uri, origin + "/d/movies/a%20b.mkv?sign=s%3A1%3D");
  EXPECT_EQ(signed_path->headers, (HeaderPairs{{"Referer", "r"}}));
  EXPECT_EQ(signed_path->cacheKey, file("/movies/a b.mkv").stableCacheKey);
  EXPECT_EQ(rig.server.requests(FakeAlistServer::kGet)[0].body,
            R"({"password":null,"path":"/movies/a b.mkv","refresh":false})");
  // The fake serves it by that sign, ranges honoured.
  auto url = parse_url(signed_path->uri);
  ASSERT_TRUE(url);
  SourceRequest fetch{*url, std::nullopt, "GET", {}};
  fetch.headers.set("range", "bytes=3-5");
  auto bytes = send_request_blocking(std::move(fetch), rig.backend->transport);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->status, 206);
  EXPECT_EQ(bytes->body, "345");

  auto direct = rig.resolve("/movies/direct.mkv", token_only("t0"), true);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(direct->uri, "https://cdn.example/d/x.mkv");
  EXPECT_TRUE(direct->headers.empty());
  EXPECT_EQ(FakeAlistServer::body_of(rig.server.requests(FakeAlistServer::kGet)[1])["refresh"], true);

  // The fake's base is plain http, so a plain http link passes here.
  auto plain = rig.resolve("/movies/plain.mkv", token_only("t0"));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->uri, "http://cdn.example/p.mkv");

  for (const char* path : {"/movies/user.mkv", "/movies/relative.mkv", "/movies/nosign.mkv"}) {
    auto bad = rig.resolve(path, token_only("t0"));
    ASSERT_FALSE(bad.ok()) << path;
    EXPECT_EQ(bad.error().kind, SourcesErrorKind::InvalidResponse) << path;
  }
}

// Headers the player could not send fail the resolve; a tab inside a value is fine.
TEST(AlistResolve, HeadersThePlayerCannotSendAreRefused) {
  const struct {
    const char* what;
    nlohmann::ordered_json header;
    bool ok;
  } rows[] = {
      {"a tab in a value", {{"User-Agent", "a\tb"}}, true},
      {"a space in a name", {{"User Agent", "x"}}, false},
      {"an empty name", {{"", "x"}}, false},
      {"CR LF in a value", {{"Referer", "r\r\nX-Injected: 1"}}, false},
      {"a control byte in a value", {{"Referer", "r\x01"}}, false},
      {"DEL in a value", {{"Referer", "r\x7F"}}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Rig rig;
    rig.server.add_node({.path = "/movies/h.mkv", .header = row.header});
    auto got = rig.resolve("/movies/h.mkv", token_only("t0"));
    ASSERT_EQ(got.ok(), row.ok);
    if (!row.ok) {
      EXPECT_EQ(got.error().kind, SourcesErrorKind::InvalidResponse);
    }
  }
}

// A host that answers every request with the next scripted body, keeping what it was sent.
class ScriptedHost : public HostTransport {
 public:
  void send(SourceRequest request, SendCompletion complete) override {
    std::string body;
    {
      std::lock_guard lock(m_);
      sent.push_back(request);
      body = bodies.empty() ? std::string() : bodies.front();
      if (!bodies.empty()) bodies.erase(bodies.begin());
    }
    complete(SourceResponse{std::move(body), 200});
  }
  std::vector<std::string> bodies;
  std::vector<SourceRequest> sent;

 private:
  std::mutex m_;
};

// Through the host, for a server at an https address: a plain http link is refused, the signed
// path keeps the base's path, and neither the token nor a refused link's query reaches a cause.
TEST(AlistResolve, ThroughTheHostForAnHttpsServer) {
  auto host = std::make_shared<ScriptedHost>();
  auto transport = build_sources_http_client(host);
  ASSERT_TRUE(transport.ok());
  auto backend = backend_for("https://files.example/al/", *transport);
  host->bodies = {
      R"({"code":200,"data":{"raw_url":"http://cdn.example/x?sign=SECRET"}})",
      R"({"code":200,"data":{"raw_url":"","sign":"abc","header":{"AUTHORIZATION":"x"}}})",
  };
  auto refused = run(resolve_file_source(backend, file("/m/x.mkv"), token_only("tok-secret")));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, SourcesErrorKind::InvalidResponse);
  EXPECT_EQ(refused.error().cause.find("SECRET"), std::string::npos) << refused.error().cause;
  EXPECT_EQ(refused.error().cause.find("tok-secret"), std::string::npos);

  auto signed_path = run(resolve_file_source(backend, file("/m/x.mkv"), token_only("tok-secret")));
  ASSERT_TRUE(signed_path.ok()) << to_string(signed_path.error());
  EXPECT_EQ(signed_path->uri, "https://files.example/al/d/m/x.mkv?sign=abc");
  EXPECT_TRUE(signed_path->headers.empty());

  ASSERT_EQ(host->sent.size(), 2u);
  const SourceRequest& sent = host->sent[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url.href(), "https://files.example/al/api/fs/get");
  EXPECT_EQ(sent.body, R"({"password":null,"path":"/m/x.mkv","refresh":false})");
  EXPECT_EQ(sent.headers.get("authorization"), "tok-secret");
  // The token is a sensitive entry: hidden wherever the request is written out.
  EXPECT_EQ(sent.headers.debug_text().find("tok-secret"), std::string::npos);
}

}  // namespace alist_test
}  // namespace
}  // namespace zandrel::remote
