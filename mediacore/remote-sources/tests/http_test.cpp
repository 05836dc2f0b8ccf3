// The request helper, the sources client and the limited body read against scripted servers on
// 127.0.0.1 that record every request.
#include "zandrel/remote_sources/http.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <latch>

#include "common/test_ca.h"
#include "http_peer/http_peer.h"
#include "zandrel/shared/io_runtime.h"

namespace zandrel::remote {
namespace {
namespace http_test {

using testing_support::HttpPeer;
using testing_support::PeerAnswer;
using testing_support::PeerRequest;
using Kind = SourcesErrorKind;

Url url_of(const std::string& text) {
  auto u = parse_url(text);
  EXPECT_TRUE(u) << text;
  return u ? *u : Url{};
}

SourceRequest get(const std::string& url, HeaderMap headers = {}) {
  SourceRequest r;
  r.url = url_of(url);
  r.headers = std::move(headers);
  return r;
}

RequestTransport sources_transport(std::shared_ptr<HostTransport> host = nullptr) {
  auto t = build_sources_http_client(std::move(host));
  EXPECT_TRUE(t.ok());
  return t.ok() ? *t : RequestTransport{};
}

// A native client whose silence time-out is short, for stalls without the real 8 s.
RequestTransport quick_transport() {
  HttpClientOptions o;
  o.read_timeout = std::chrono::milliseconds(300);
  return RequestTransport{HttpClient::create(o), nullptr};
}

const std::string& big_body(size_t size) {
  static std::map<size_t, std::string> bodies;
  static std::mutex m;
  std::lock_guard lock(m);
  auto& b = bodies[size];
  if (b.size() != size) {
    b.resize(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<char>('a' + i % 23);
  }
  return b;
}

// Answers /size/N with N bytes, anything else with "ok".
PeerAnswer sized(const PeerRequest& r) {
  PeerAnswer a;
  if (r.target.rfind("/size/", 0) == 0) {
    a.body = big_body(std::stoull(r.target.substr(6)));
  } else {
    a.body = "ok";
  }
  return a;
}

// The host's side as a test double: forwards each request over loopback by another client,
// or keeps it without an answer (`silent`), completing what it kept when it goes.
class ForwardingHost : public HostTransport {
 public:
  explicit ForwardingHost(bool silent = false) : silent_(silent) {
    HttpClientOptions o;
    client_ = HttpClient::create(o);
  }
  ~ForwardingHost() override {
    std::vector<SendCompletion> left;
    {
      std::lock_guard lock(m_);
      left.swap(kept_);
    }
    for (auto& c : left) c(SourcesBridgeError::of(SourcesErrorKind::Unavailable, "transport closed"));
  }
  void send(SourceRequest request, SendCompletion complete) override {
    {
      std::lock_guard lock(m_);
      seen_.push_back(request.headers);
      seen_cv_.notify_all();
      if (silent_) {
        kept_.push_back(std::move(complete));
        return;
      }
    }
    HttpRequest r{request.method, request.url, request.headers, request.body};
    client_->start(std::move(r), 64u << 20, [complete](HttpExchangeResult res) {
      if (!res.ok()) {
        complete(SourcesBridgeError::of(SourcesErrorKind::Unavailable));
        return;
      }
      complete(SourceResponse{std::move(res.body), static_cast<uint16_t>(res.status)});
    });
  }
  // Completes what it kept, late.
  void complete_kept(const Outcome<SourceResponse>& response) {
    std::vector<SendCompletion> left;
    {
      std::lock_guard lock(m_);
      left.swap(kept_);
    }
    for (auto& c : left) c(response);
  }
  std::vector<HeaderMap> seen() const {
    std::lock_guard lock(m_);
    return seen_;
  }
  void wait_seen(size_t n) const {
    std::unique_lock lock(m_);
    seen_cv_.wait(lock, [&] { return seen_.size() >= n; });
  }

 private:
  bool silent_;
  std::shared_ptr<HttpClient> client_;
  mutable std::mutex m_;
  mutable std::condition_variable seen_cv_;
  std::vector<HeaderMap> seen_;
  std::vector<SendCompletion> kept_;
};

// ---- the request helper --------------------------------------------------------------------

// A caller that runs its own io_context: the call keeps it busy until the completion has run
// there, on both routes and for the limited read.
TEST(SendRequest, CompletesOnTheCallersOwnContextAndKeepsItBusyUntilThen) {
  HttpPeer peer(sized);
  auto host = std::make_shared<ForwardingHost>();
  const RequestTransport routes[] = {sources_transport(), sources_transport(host)};
  for (int route = 0; route < 3; ++route) {
    SCOPED_TRACE(route);
    asio::io_context ctx;
    std::optional<std::string> body;
    std::thread::id ran_on;
    auto note = [&](std::string b) {
      body = std::move(b);
      ran_on = std::this_thread::get_id();
    };
    if (route < 2) {
      send_request(get(peer.url("/ok")), routes[route],
                   asio::bind_executor(ctx, [&](Outcome<SourceResponse> r) { note(r.ok() ? r->body : "failed"); }));
    } else {
      read_body_limited(routes[0].client, HttpRequest{"GET", url_of(peer.url("/ok")), {}, {}}, 100,
                        asio::bind_executor(ctx, [&](LimitedResponse r) { note(r.body); }));
    }
    ctx.run();
    EXPECT_EQ(body, "ok") << "the context ran out of work before the answer";
    if (!body) {  // let the late completion find the context alive
      auto keep = asio::make_work_guard(ctx);
      ctx.restart();
      while (!body) ctx.run_one();
    }
    EXPECT_EQ(ran_on, std::this_thread::get_id());
  }
}

TEST(SendRequest, BodyCapHoldsOnBothRoutes) {
  HttpPeer peer(sized);
  auto host = std::make_shared<ForwardingHost>();
  const RequestTransport routes[] = {sources_transport(), sources_transport(host)};
  struct Case {
    size_t size;
    bool whole;
  } cases[] = {{MAX_RESPONSE_BYTES, true}, {MAX_RESPONSE_BYTES + 1, false}};
  for (const auto& route : routes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(route.host ? "host " : "native ") + std::to_string(c.size));
      auto r = send_request_blocking(get(peer.url("/size/" + std::to_string(c.size))), route);
      if (c.whole) {
        ASSERT_TRUE(r.ok()) << to_string(r.error());
        EXPECT_EQ(r->status, 200);
        EXPECT_TRUE(r->body == big_body(c.size));
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, Kind::InvalidResponse);
      }
    }
  }
}

TEST(SendRequest, HeaderValuesAreCheckedByteByByteOnTheNativeRouteOnly) {
  HttpPeer peer(sized);
  auto native = sources_transport();
  struct Case {
    std::string value;
    bool sent;
  } cases[] = {{"a\tb", true},  {"na\xc3\xafve \xe6\x97\xa5", true}, {"a\rb", false},
               {"a\nb", false}, {std::string("a\0b", 3), false},     {"a\x7f", false}};
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value));
    HeaderMap h;
    h.set("x-value", c.value);
    auto r = send_request_blocking(get(peer.url("/v"), h), native);
    if (c.sent) {
      ASSERT_TRUE(r.ok()) << to_string(r.error());
      ++sent;
      EXPECT_EQ(peer.requests().back().header("x-value"), c.value);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, Kind::InvalidConfiguration);
    }
    // A refused value reaches nobody: the server has only the requests that were sent.
    EXPECT_EQ(peer.request_count(), sent);
  }
  // The host gets the map unchecked.
  auto host = std::make_shared<ForwardingHost>(/*silent=*/true);
  auto routed = sources_transport(host);
  HeaderMap h;
  h.set("x-value", "a\r\nb");
  std::promise<Outcome<SourceResponse>> done;
  send_request(get(peer.url("/v"), h), routed, [&](Outcome<SourceResponse> r) { done.set_value(std::move(r)); });
  host->complete_kept(SourceResponse{"late", 200});
  EXPECT_EQ(done.get_future().get()->body, "late");
  ASSERT_EQ(host->seen().size(), 1u);
  EXPECT_EQ(host->seen()[0].get("x-value"), "a\r\nb");
}

TEST(SendRequest, BadHeaderNameIsUnavailableAndNothingIsSent) {
  HttpPeer peer(sized);
  auto native = sources_transport();
  for (const char* name : {"bad name", "colon:", "", "quote\""}) {
    SCOPED_TRACE(name);
    HeaderMap h;
    h.set("x-fine", "1");
    h.set(name, "v");
    auto r = send_request_blocking(get(peer.url("/n"), h), native);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::Unavailable);
  }
  // Refused before a connection is opened, not by the server.
  EXPECT_EQ(peer.connections(), 0u);
  ASSERT_TRUE(send_request_blocking(get(peer.url("/n")), native).ok());
  EXPECT_EQ(peer.request_count(), 1u);
}

TEST(SendRequest, HostCompletionsWithoutStatusAreUnavailableAndFailuresPassUnchanged) {
  struct Case {
    Outcome<SourceResponse> given;
    Outcome<SourceResponse> expected;
  } cases[] = {
      {SourceResponse{"dropped", 0}, SourcesBridgeError::of(Kind::Unavailable)},
      {SourcesBridgeError::of(Kind::Unauthorized), SourcesBridgeError::of(Kind::Unauthorized)},
      {SourcesBridgeError::http(502), SourcesBridgeError::http(502)},
      {SourceResponse{"", 204}, SourceResponse{"", 204}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.ok() ? std::to_string(c.given->status) : to_string(c.given.error()));
    auto host = std::make_shared<ForwardingHost>(/*silent=*/true);
    std::promise<Outcome<SourceResponse>> done;
    send_request(get("http://127.0.0.1:9/h"), sources_transport(host),
                 [&](Outcome<SourceResponse> r) { done.set_value(std::move(r)); });
    host->wait_seen(1);
    host->complete_kept(c.given);
    auto r = done.get_future().get();
    ASSERT_EQ(r.ok(), c.expected.ok());
    if (r.ok()) {
      EXPECT_EQ(r->status, c.expected->status);
      EXPECT_EQ(r->body, c.expected->body);
    } else {
      EXPECT_EQ(r.error().kind, c.expected.error().kind);
      // The host's own failures pass unchanged.
      if (!c.given.ok()) {
        EXPECT_EQ(r.error(), c.given.error());
      }
    }
  }
}

TEST(SendRequest, StatusIsKeptAndCheckStatusJudgesIt) {
  HttpPeer peer([](const PeerRequest&) {
    PeerAnswer a;
    a.status = 404;
    a.reason = "Not Found";
    a.body = "missing";
    return a;
  });
  auto r = send_request_blocking(get(peer.url("/x")), sources_transport());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "missing");
  EXPECT_EQ(check_status(*r).error(), SourcesBridgeError::http(404));

  struct Case {
    uint16_t status;
    std::optional<SourcesBridgeError> error;
  } cases[] = {{200, std::nullopt},
               {299, std::nullopt},
               {301, SourcesBridgeError::http(301)},
               {401, SourcesBridgeError::of(Kind::Unauthorized)},
               {403, SourcesBridgeError::of(Kind::Unauthorized)},
               {500, SourcesBridgeError::http(500)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto checked = check_status(SourceResponse{"body", c.status});
    if (!c.error) {
      ASSERT_TRUE(checked.ok());
      EXPECT_EQ(*checked, "body");
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error(), *c.error);
    }
  }
}

TEST(SendRequest, TransportFailuresAreUnavailable) {
  uint16_t closed_port = 0;
  {
    HttpPeer gone(sized);
    closed_port = gone.port();
  }
  HttpPeer peer([](const PeerRequest& r) {
    PeerAnswer a;
    a.body = std::string(100000, 'x');
    if (r.target == "/stall") a.stall_head = true;
    if (r.target == "/stall-body") a.stall_after = 1000;
    if (r.target == "/cut") a.cut_after = 1000;
    return a;
  });
  auto quick = quick_transport();
  const std::string urls[] = {"http://127.0.0.1:" + std::to_string(closed_port) + "/x", peer.url("/stall"),
                              peer.url("/stall-body"), peer.url("/cut")};
  for (const auto& u : urls) {
    SCOPED_TRACE(u);
    auto r = send_request_blocking(get(u), quick);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::Unavailable);
  }
}

TEST(BuildRequest, JsonBodyIsCompactSortedAndTypedAsJson) {
  HttpPeer peer(sized);
  auto native = sources_transport();
  using json::Value;
  struct Case {
    Value body;
    std::string text;
  } cases[] = {
      {Value::object(), "{}"},
      {Value::object({{"b", Value::number("1")}, {"a", Value::string("x")}}), R"({"a":"x","b":1})"},
      {Value::array({Value::object({{"z", Value::null()}, {"\xc3\xa9", Value::boolean(true)}, {"Z", Value::array()}})}),
       "[{\"Z\":[],\"z\":null,\"\xc3\xa9\":true}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    HeaderMap h;
    h.set("Content-Type", "text/plain");
    h.set("x-after", "1");
    auto built = build_request(url_of(peer.url("/j")), "POST", h, &c.body);
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(built->body, c.text);
    EXPECT_EQ(built->headers.get("content-type"), "application/json");
    EXPECT_EQ(std::count_if(built->headers.entries().begin(), built->headers.entries().end(),
                            [](const HeaderMap::Entry& e) { return e.name == "content-type"; }),
              1);
    ASSERT_TRUE(send_request_blocking(std::move(*built), native).ok());
    EXPECT_EQ(peer.requests().back().body, c.text);
    EXPECT_EQ(peer.requests().back().header("content-type"), "application/json");
  }
  // Without a body the map stays as it was.
  HeaderMap h;
  h.set("content-type", "text/plain");
  auto plain = build_request(url_of(peer.url("/j")), "GET", h);
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->body);
  EXPECT_EQ(plain->headers.get("content-type"), "text/plain");
  // Text that is not UTF-8 cannot be written.
  Value bad = Value::object({{"k", Value::string("\xff")}});
  auto refused = build_request(url_of(peer.url("/j")), "POST", {}, &bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, Kind::InvalidConfiguration);
}

TEST(SendRequest, WireCarriesMethodBodyAndHeadersAsGiven) {
  HttpPeer peer(sized);
  SourceRequest r = get(peer.url("/dav/"));
  r.method = "PROPFIND";
  const std::string payload(1536 * 1024, 'p');  // over the size at which curl asks for 100-continue
  r.body = payload;
  r.headers.set("Depth", "1");
  r.headers.set("Authorization", "Bearer secret", true);
  r.headers.set("X-Third", "3");
  r.headers.set("Content-Type", "application/xml");
  auto sent = send_request_blocking(std::move(r), sources_transport());
  ASSERT_TRUE(sent.ok()) << to_string(sent.error()) << " " << sent.error().cause;
  auto got = peer.requests().back();
  EXPECT_EQ(got.method, "PROPFIND");
  EXPECT_TRUE(got.body == payload);
  std::vector<std::string> ours;
  for (const auto& line : got.header_lines) {
    std::string name = line.substr(0, line.find(':'));
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name == "depth" || name == "authorization" || name == "x-third" || name == "content-type") ours.push_back(name);
    EXPECT_NE(name, "expect");
    EXPECT_NE(name, "accept-encoding");
    EXPECT_NE(name, "referer");
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"depth", "authorization", "x-third", "content-type"}));
  EXPECT_EQ(got.header("authorization"), "Bearer secret");
}

// ---- the sources client ----------------------------------------------------------------------

// Redirects /hop/N to /hop/N+1 while N < last, then answers "end"; /to?<url> redirects there.
PeerAnswer redirects(const PeerRequest& r, int last) {
  PeerAnswer a;
  if (r.target.rfind("/hop/", 0) == 0) {
    int n = std::stoi(r.target.substr(5));
    if (n < last) {
      a.status = 302;
      a.reason = "Found";
      a.headers.push_back({"Location", "/hop/" + std::to_string(n + 1)});
      return a;
    }
    a.body = "end";
    return a;
  }
  if (r.target.rfind("/to?", 0) == 0) {
    a.status = 301;
    a.reason = "Moved Permanently";
    a.headers.push_back({"Location", r.target.substr(4)});
    return a;
  }
  a.body = "here " + r.method + " " + r.body;
  return a;
}

TEST(SourcesClient, RedirectsStayOnTheFirstOrigin) {
  HttpPeer peer([](const PeerRequest& r) { return redirects(r, 0); });
  HttpPeer other(sized);
  const std::string port = std::to_string(peer.port());
  struct Case {
    std::string target;
    bool followed;
  } cases[] = {
      {"/here", true},
      {"http://127.0.0.1:" + port + "/here", true},
      {"http://localhost:" + port + "/here", false},
      {other.url("/here"), false},
      {"http://user@127.0.0.1:" + port + "/here", false},
      {"http://user:pw@127.0.0.1:" + port + "/here", false},
      {"https://127.0.0.1:" + port + "/here", false},
  };
  auto transport = sources_transport();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = send_request_blocking(get(peer.url("/to?" + c.target)), transport);
    ASSERT_TRUE(r.ok()) << to_string(r.error());
    EXPECT_EQ(r->status, c.followed ? 200 : 301);
  }
  EXPECT_EQ(other.request_count(), 0u);
  for (const auto& req : peer.requests()) EXPECT_EQ(req.header("referer"), "");
}

TEST(SourcesClient, HttpsNeverRedirectsToHttp) {
  auto ca = testing_support::TestCa::generate();
  http_trust_test_certificate(ca.caCertificatePem);
  HttpPeer plain(sized);
  HttpPeer tls([&](const PeerRequest& r) { return redirects(r, 0); },
               std::make_pair(ca.serverCertificatePem, ca.serverKeyPem));
  auto transport = sources_transport();
  const std::string secure_target = tls.url("/here");
  auto same = send_request_blocking(get(tls.url("/to?" + secure_target)), transport);
  ASSERT_TRUE(same.ok()) << to_string(same.error());
  EXPECT_EQ(same->status, 200);
  auto down = send_request_blocking(get(tls.url("/to?" + plain.url("/here"))), transport);
  ASSERT_TRUE(down.ok()) << to_string(down.error());
  EXPECT_EQ(down->status, 301);
  EXPECT_EQ(plain.request_count(), 0u);
}

TEST(SourcesClient, NineRedirectsAreFollowedAndTheTenthComesBack) {
  struct Case {
    int redirects;
    uint16_t status;
    size_t requests;
  } cases[] = {{9, 200, 10}, {10, 302, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirects);
    HttpPeer peer([last = c.redirects](const PeerRequest& r) { return redirects(r, last); });
    auto r = send_request_blocking(get(peer.url("/hop/0")), sources_transport());
    ASSERT_TRUE(r.ok()) << to_string(r.error());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(peer.request_count(), c.requests);
  }
}

TEST(SourcesClient, RedirectMethodsGoAsBrowsersSendThem) {
  struct Case {
    int status;
    std::string method;
    std::string then;
    bool body_kept;
  } cases[] = {{303, "POST", "GET", false}, {303, "PUT", "GET", false},  {302, "POST", "GET", false},
               {301, "POST", "GET", false}, {302, "PUT", "PUT", true},   {307, "POST", "POST", true},
               {308, "PUT", "PUT", true},   {303, "HEAD", "HEAD", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    HttpPeer peer([status = c.status](const PeerRequest& r) {
      PeerAnswer a;
      if (r.target == "/first") {
        a.status = status;
        a.reason = "Redirect";
        a.headers.push_back({"Location", "/second"});
      }
      return a;
    });
    SourceRequest r = get(peer.url("/first"));
    r.method = c.method;
    if (c.method != "HEAD") {
      r.body = "payload";
      r.headers.set("content-type", "text/plain");
    }
    auto sent = send_request_blocking(std::move(r), sources_transport());
    ASSERT_TRUE(sent.ok()) << to_string(sent.error());
    EXPECT_EQ(sent->status, 200);
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, c.then);
    EXPECT_EQ(reqs[1].body, c.body_kept ? "payload" : "");
    EXPECT_EQ(reqs[1].header("content-type"), c.body_kept ? "text/plain" : "");
  }
}

// ---- the limited body read ------------------------------------------------------------------

TEST(ReadBodyLimited, TheLimitHoldsBeforeAndWhileReading) {
  constexpr uint64_t kLimit = 2u << 20;
  uint16_t closed_port = 0;
  {
    HttpPeer gone(sized);
    closed_port = gone.port();
  }
  HttpPeer peer([](const PeerRequest& r) {
    PeerAnswer a;
    const std::string& t = r.target;
    if (t == "/declared-over") {
      a.body = big_body(kLimit + 1);
      a.stall_after = 0;  // the head only: any wait for the body would end in a time-out
    } else if (t == "/chunked-over") {
      a.body = big_body(kLimit + 1);
      a.chunked = 64 * 1024 + 3;
    } else if (t == "/chunked-exact") {
      a.body = big_body(kLimit);
      a.chunked = 64 * 1024 + 3;
    } else if (t == "/exact") {
      a.body = big_body(kLimit);
    } else if (t == "/cut") {
      a.body = big_body(1000);
      a.cut_after = 10;
    }
    return a;
  });
  auto client = sources_transport().client;
  struct Case {
    std::string url;
    BodyFailure failure;
    size_t size;
  } cases[] = {
      {peer.url("/declared-over"), BodyFailure::TooLarge, 0},
      {peer.url("/chunked-over"), BodyFailure::TooLarge, 0},
      {peer.url("/chunked-exact"), BodyFailure::None, kLimit},
      {peer.url("/exact"), BodyFailure::None, kLimit},
      {peer.url("/empty"), BodyFailure::None, 0},
      {peer.url("/cut"), BodyFailure::Read, 0},
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/", BodyFailure::Send, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto start = std::chrono::steady_clock::now();
    auto r = read_body_limited_blocking(client, HttpRequest{"GET", url_of(c.url), {}, {}}, kLimit);
    EXPECT_EQ(static_cast<int>(r.failure), static_cast<int>(c.failure));
    EXPECT_EQ(r.body.size(), c.size);
    if (c.size > 0) {
      EXPECT_TRUE(r.body == big_body(c.size));
    }
    // The stalled body is never waited for: the call ends well before the 8 s of silence.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  }
}

// ---- teardown with work in flight ------------------------------------------------------------

// Emits a cancellation on the handler's own strand, as asio wants it.
struct AsyncCall {
  asio::strand<asio::io_context::executor_type> strand{
      asio::make_strand(std::get<IoRuntime*>(shared_io_runtime())->context())};
  asio::cancellation_signal signal;
  std::promise<Outcome<SourceResponse>> result;
  std::atomic<int> calls{0};

  void start(SourceRequest r, const RequestTransport& t) {
    auto handler = [this](Outcome<SourceResponse> o) {
      if (calls.fetch_add(1) == 0) result.set_value(std::move(o));
    };
    asio::post(strand, [this, r = std::move(r), t, handler]() mutable {
      send_request(std::move(r), t, asio::bind_executor(strand, asio::bind_cancellation_slot(signal.slot(), handler)));
    });
  }
  void cancel() {
    asio::post(strand, [this] { signal.emit(asio::cancellation_type::all); });
  }
  Outcome<SourceResponse> get() { return result.get_future().get(); }
};

TEST(Teardown, CancellingWhileTheHeadIsAwaitedOrTheBodyStreams) {
  HttpPeer peer([](const PeerRequest& r) {
    PeerAnswer a;
    if (r.target == "/head") a.stall_head = true;
    if (r.target == "/body") {
      a.body = std::string(1 << 20, 'b');
      a.drip = std::make_pair(size_t{4096}, std::chrono::milliseconds(20));
    }
    return a;
  });
  auto transport = sources_transport();
  for (const char* path : {"/head", "/body"}) {
    SCOPED_TRACE(path);
    const size_t before = peer.request_count();
    const size_t ended = peer.connections_ended();
    AsyncCall call;
    call.start(get(peer.url(path)), transport);
    ASSERT_TRUE(peer.wait_requests(before + 1));
    call.cancel();
    auto r = call.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::Cancelled);
    // The streaming body is dropped with its connection: the server's next write fails. (A
    // stalled head waits for the peer's end, not for a write.)
    if (std::string(path) == "/body") {
      EXPECT_TRUE(peer.wait_connections_ended(ended + 1, std::chrono::seconds(10)));
    }
  }
  // The blocking form drops the exchange when its token fires.
  CancelToken cancel;
  const size_t before = peer.request_count();
  std::thread canceller([&] {
    peer.wait_requests(before + 1);
    cancel.cancel();
  });
  auto r = send_request_blocking(get(peer.url("/head")), transport, cancel);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::Cancelled);
  // The client goes on serving.
  EXPECT_TRUE(send_request_blocking(get(peer.url("/ok")), transport).ok());
}

TEST(Teardown, ClientOrHostGoneWhileARequestIsOut) {
  std::latch release(1);
  HttpPeer peer([&](const PeerRequest&) {
    release.wait();
    PeerAnswer a;
    a.body = "after";
    return a;
  });
  AsyncCall native;
  {
    auto transport = sources_transport();
    native.start(get(peer.url("/x")), transport);
  }  // the only handles to the client go here
  ASSERT_TRUE(peer.wait_requests(1));
  release.count_down();
  auto r = native.get();
  ASSERT_TRUE(r.ok()) << to_string(r.error());
  EXPECT_EQ(r->body, "after");

  // A host that closes cuts its request off; one that completes after a cancel reaches nobody.
  AsyncCall closed, late;
  auto host = std::make_shared<ForwardingHost>(/*silent=*/true);
  {
    auto routed = sources_transport(host);
    closed.start(get(peer.url("/y")), routed);
  }
  host->wait_seen(1);
  host.reset();
  auto c = closed.get();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind, Kind::Unavailable);

  auto keeper = std::make_shared<ForwardingHost>(/*silent=*/true);
  late.start(get(peer.url("/z")), sources_transport(keeper));
  keeper->wait_seen(1);
  late.cancel();
  EXPECT_EQ(late.get().error().kind, Kind::Cancelled);
  keeper->complete_kept(SourceResponse{"too late", 200});
  EXPECT_EQ(late.calls.load(), 1);
}

}  // namespace http_test
}  // namespace
}  // namespace zandrel::remote
