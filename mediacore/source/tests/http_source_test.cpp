#include "zandrel/source/http_source.h"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <cstdlib>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

#include "common/test_ca.h"
#include "http_peer/http_peer.h"
#include "http_test_support.h"
#include "test_support.h"

using namespace zandrel;
using testing_support::HttpPeer;
using testing_support::PeerAnswer;
using testing_support::PeerRequest;
using testing_support::serve_bytes;

namespace {

std::string err(const SourceResult<SharedHttpSource>& r) { return r.ok() ? "opened" : source_error_text(r.error()); }
template <class T>
std::string err_of(const SourceResult<T>& r) {
  return r.ok() ? "ok" : source_error_text(r.error());
}

SourceResult<SharedHttpSource> open(const std::string& url, std::map<std::string, std::string> headers = {},
                                    std::optional<UrlRefreshHandle> refresh = std::nullopt) {
  return open_http_source(url, headers, std::move(refresh), CancelToken());
}

PeerAnswer answer(int status, std::string reason, std::vector<std::pair<std::string, std::string>> headers,
                  std::string body = "") {
  PeerAnswer a;
  a.status = status;
  a.reason = std::move(reason);
  a.headers = std::move(headers);
  a.body = std::move(body);
  return a;
}

using HttpProbeTest = HttpSettingsScope;

TEST_F(HttpProbeTest, EveryProbeAnswerGivesItsSourceOrText) {
  struct Case {
    std::string path;
    PeerAnswer answer;
    std::string error;  // "opened" for success
    std::optional<uint64_t> size;
    bool seekable;
  };
  PeerAnswer no_length = answer(200, "OK", {}, "abc");
  no_length.content_length = false;
  const std::vector<Case> cases = {
      {"/200", answer(200, "OK", {}, std::string(1000, 'x')), "opened", 1000, false},
      {"/200-nolength", no_length, "opened", std::nullopt, false},
      {"/206", answer(206, "Partial Content", {{"Content-Range", "bytes 0-0/5000"}}, "x"), "opened", 5000, true},
      {"/206-star", answer(206, "Partial Content", {{"Content-Range", "bytes 0-0/*"}}, "x"), "opened", std::nullopt,
       true},
      {"/206-span", answer(206, "Partial Content", {{"Content-Range", "bytes 0-99/5000"}}, std::string(100, 'x')),
       "invalid HTTP Range probe", std::nullopt, false},
      {"/206-bad", answer(206, "Partial Content", {{"Content-Range", "bytes 1-0/5000"}}, "x"),
       "invalid HTTP Content-Range", std::nullopt, false},
      {"/206-none", answer(206, "Partial Content", {}, "x"), "invalid HTTP Content-Range", std::nullopt, false},
      {"/416-empty", answer(416, "Range Not Satisfiable", {{"Content-Range", "bytes */0"}}), "opened", 0, true},
      {"/416-ten", answer(416, "Range Not Satisfiable", {{"Content-Range", "bytes */10"}}), "Range probe was rejected",
       std::nullopt, false},
      {"/416-none", answer(416, "Range Not Satisfiable", {}), "Range probe was rejected", std::nullopt, false},
      {"/404", answer(404, "Not Found", {}), "HTTP 404 Not Found", std::nullopt, false},
      {"/299", answer(299, "Whatever", {}), "HTTP 299 <unknown status code>", std::nullopt, false},
  };
  std::map<std::string, PeerAnswer> script;
  for (auto& c : cases) script[c.path] = c.answer;
  HttpPeer peer([&](const PeerRequest& r) { return script.at(r.target); });
  for (const auto& c : cases) {
    auto r = open(peer.url(c.path));
    ASSERT_EQ(err(r), c.error) << c.path;
    if (!r.ok()) continue;
    EXPECT_EQ(r.value()->size(), c.size) << c.path;
    EXPECT_EQ(r.value()->is_seekable(), c.seekable) << c.path;
  }
  auto first = peer.requests().front();
  EXPECT_EQ(first.header("range"), "bytes=0-0");
  EXPECT_EQ(first.header("accept-encoding"), "identity");
  EXPECT_EQ(first.header("accept"), "*/*");
  EXPECT_EQ(first.header("user-agent"), "") << "no User-Agent is added";
}

TEST_F(HttpProbeTest, AServerIgnoringRangeIsReadForwardFromTheProbesOwnAnswer) {
  const std::string data = pattern(300000);
  HttpPeer peer([&](const PeerRequest& r) { return serve_bytes(data, r, /*ignore_range=*/true); });
  auto s = open(peer.url("/file.bin"), {{"Range", "bytes=9-"}, {"Accept-Encoding", "gzip"}, {"X-Bytes", "\xc3\xa9"}});
  ASSERT_TRUE(s.ok()) << err(s);
  auto& src = *s.value();
  EXPECT_FALSE(src.is_seekable());
  EXPECT_EQ(src.size(), data.size());
  const size_t len = 70000;
  std::vector<uint8_t> buf(len);
  for (uint64_t off : {uint64_t{0}, uint64_t{len}, uint64_t{2 * len}}) {
    auto n = src.read_at(off, buf.data(), len);
    ASSERT_TRUE(n.ok()) << err_of(n);
    ASSERT_EQ(n.value(), len);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), data.substr(off, len)) << off;
  }
  EXPECT_EQ(peer.request_count(), 1u) << "reads at 0, len and 2 len continue the probe's answer";
  auto n = src.read_at(len / 2, buf.data(), len);
  ASSERT_TRUE(n.ok()) << err_of(n);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), data.substr(len / 2, len));
  EXPECT_EQ(peer.request_count(), 2u) << "an earlier offset starts the download again";
  n = src.read_at(data.size() - 10, buf.data(), len);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 10u) << "the body ends inside the read";
  auto req = peer.requests().front();
  EXPECT_EQ(req.header("range"), "bytes=0-0") << "the caller's Range is not sent";
  EXPECT_EQ(req.header("accept-encoding"), "identity");
  EXPECT_EQ(req.header("x-bytes"), "\xc3\xa9") << "bytes above 0x7F go as they are";
  // Both answers to their ends, the first one's rest dropped (what arrived of it counts).
  EXPECT_GE(src.network_bytes(), 3 * len + (data.size() - len / 2));
  EXPECT_LE(src.network_bytes(), 2 * data.size());
}

TEST_F(HttpProbeTest, RangedReadsAskForExactlyTheirBytes) {
  const std::string data = pattern(100000);
  HttpPeer peer([&](const PeerRequest& r) { return serve_bytes(data, r); });
  auto s = open(peer.url("/f"));
  ASSERT_TRUE(s.ok()) << err(s);
  auto& src = *s.value();
  std::vector<uint8_t> buf(4096);
  auto n = src.read_at(50000, buf.data(), buf.size());
  ASSERT_TRUE(n.ok()) << err_of(n);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), data.substr(50000, 4096));
  EXPECT_EQ(peer.requests().back().header("range"), "bytes=50000-54095");
  n = src.read_at(99000, buf.data(), buf.size());
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 1000u) << "the file ends inside the span";
  size_t before = peer.request_count();
  EXPECT_EQ(src.read_at(100000, buf.data(), 10).value(), 0u);
  EXPECT_EQ(src.read_at(5, buf.data(), 0).value(), 0u);
  EXPECT_EQ(peer.request_count(), before) << "nothing is asked at or past the end, or for nothing";
}

TEST_F(HttpProbeTest, ReadsGoingForwardShareOneAnswerForTheirRun) {
  const std::string data = pattern(1000000);
  std::optional<size_t> cut_runs;  // runs (answers up to the end) break after this many bytes
  HttpPeer peer([&](const PeerRequest& r) {
    PeerAnswer a = serve_bytes(data, r);
    const std::string range = r.header("range");
    if (cut_runs && range.size() > 7 && range.substr(range.size() - 7) == "-999999") a.cut_after = *cut_runs;
    return a;
  });
  auto s = open(peer.url("/f"));
  ASSERT_TRUE(s.ok()) << err(s);
  SharedHttpSource src = s.value();
  const size_t len = 100000;
  std::vector<uint8_t> buf(len);
  auto read = [&](uint64_t off) {
    auto n = src->read_at(off, buf.data(), len);
    if (!n.ok()) return "error: " + source_error_text(n.error());
    return std::string(buf.begin(), buf.begin() + static_cast<long>(n.value()));
  };
  auto last_range = [&] { return peer.requests().back().header("range"); };
  ASSERT_EQ(read(0), data.substr(0, len));
  EXPECT_EQ(last_range(), "bytes=0-99999") << "a first read asks for its own bytes";
  ASSERT_EQ(read(len), data.substr(len, len));
  EXPECT_EQ(last_range(), "bytes=100000-999999") << "a read going on from there asks for the run";
  const size_t after_run = peer.request_count();
  ASSERT_EQ(read(2 * len), data.substr(2 * len, len));
  ASSERT_EQ(read(3 * len), data.substr(3 * len, len));
  EXPECT_EQ(peer.request_count(), after_run) << "the run's answer serves the reads that follow";
  ASSERT_EQ(read(len / 2), data.substr(len / 2, len));
  EXPECT_EQ(last_range(), "bytes=50000-149999") << "a read elsewhere asks for exactly its bytes";
  ASSERT_EQ(read(4 * len), data.substr(4 * len, len));
  EXPECT_EQ(peer.request_count(), after_run + 1) << "and leaves the run to the reader going forward";

  // A run that breaks: the read asks again for what it still misses.
  cut_runs = 150000;
  auto t = open(peer.url("/f"));
  ASSERT_TRUE(t.ok()) << err(t);
  src = t.value();
  ASSERT_EQ(read(0), data.substr(0, len));
  ASSERT_EQ(read(len), data.substr(len, len));
  ASSERT_EQ(read(2 * len), data.substr(2 * len, len));
  EXPECT_EQ(last_range(), "bytes=250000-999999");
  EXPECT_EQ(delays(), std::vector<long>{}) << "the broken run costs no back-off";
}

TEST_F(HttpProbeTest, RangedReadFailuresRetryTheMissingBytesThenGiveUp) {
  const std::string data = pattern(5000);
  std::string mode = "short";
  HttpPeer peer([&](const PeerRequest& r) {
    PeerAnswer a = serve_bytes(data, r);
    if (r.header("range") == "bytes=0-0") return a;
    if (mode == "short") a.body.resize(100);  // a whole answer, shorter than its Content-Range
    if (mode == "cut") a.cut_after = 100;     // the connection closes inside the body
    if (mode == "200") a = answer(200, "OK", {}, data);
    if (mode == "total") a.headers = {{"Content-Range", "bytes 1000-1999/6000"}};
    if (mode == "shift") a.headers = {{"Content-Range", "bytes 1001-1999/5000"}};
    if (mode == "overrun") a.body += "surplus";
    return a;
  });
  auto s = open(peer.url("/f"));
  ASSERT_TRUE(s.ok()) << err(s);
  std::vector<uint8_t> buf(1000);
  auto n = s.value()->read_at(1000, buf.data(), 1000);
  EXPECT_EQ(err_of(n), "incomplete HTTP range after 400/1000 bytes: response ended early");
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[1].header("range"), "bytes=1000-1999");
  EXPECT_EQ(reqs[2].header("range"), "bytes=1100-1999") << "the next attempt asks only for what is missing";
  EXPECT_EQ(reqs[4].header("range"), "bytes=1300-1999");
  EXPECT_EQ(delays(), (std::vector<long>{150, 300, 600}));
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"cut", "incomplete HTTP range after 400/1000 bytes: HTTP connection closed before the body ended"},
      {"200", "expected HTTP 206, got 200 OK"},
      {"total", "unexpected HTTP Content-Range"},
      {"shift", "unexpected HTTP Content-Range"},
      {"overrun", "HTTP range body exceeds declared bounds"},
  };
  for (const auto& [m, text] : texts) {
    mode = m;
    EXPECT_EQ(err_of(s.value()->read_at(1000, buf.data(), 1000)), text) << m;
  }
}

TEST_F(HttpProbeTest, RedirectsAreFollowedByPolicy) {
  HttpPeer other([&](const PeerRequest& r) {
    if (r.target == "/back") return answer(302, "Found", {{"Location", "http://127.0.0.1:1/never"}});
    return serve_bytes("payload", r);
  });
  HttpPeer peer([&](const PeerRequest& r) {
    if (r.target == "/away") return answer(302, "Found", {{"Location", other.url("/x?sig=1")}});
    if (r.target.rfind("/hop/", 0) == 0) {
      int k = std::stoi(r.target.substr(5));
      if (k == 0) return serve_bytes("end", r);
      return answer(307, "Temporary Redirect", {{"Location", "/hop/" + std::to_string(k - 1)}});
    }
    if (r.target == "/file") return answer(302, "Found", {{"Location", "file:///etc/passwd"}});
    if (r.target == "/ftp")
      return answer(301, "Moved Permanently", {{"Location", "ftp://user:secret@127.0.0.1/x?token=t#f"}});
    if (r.target == "/bad") return answer(302, "Found", {{"Location", "http://[bad/x"}});
    return serve_bytes("local", r);
  });
  // Without credentials a cross-origin redirect is followed, with an origin-only Referer.
  auto s = open(peer.url("/away"));
  ASSERT_TRUE(s.ok()) << err(s);
  EXPECT_EQ(s.value()->effective_url().href(), other.url("/x?sig=1"));
  EXPECT_EQ(s.value()->target().url.href(), peer.url("/away")) << "the target keeps the URL given";
  EXPECT_EQ(other.requests().back().header("referer"), peer.url("/"));
  // With a credential header it is not: the 3xx reaches the caller and the other host sees nothing.
  size_t other_before = other.request_count();
  for (const char* name : {"Authorization", "x-emby-token"}) {
    auto c = open(peer.url("/away"), {{name, "secret"}});
    EXPECT_EQ(err(c), "HTTP 302 Found") << name;
  }
  EXPECT_EQ(other.request_count(), other_before);
  // Ten redirects are followed.
  auto ten = open(peer.url("/hop/10"));
  ASSERT_TRUE(ten.ok()) << err(ten);
  EXPECT_EQ(ten.value()->effective_url().href(), peer.url("/hop/0"));
  // A refused redirect cannot succeed on a retry: it fails at once and says so, naming the
  // target without its userinfo and query.
  struct Refusal {
    std::string path;
    std::string text;
    size_t requests;
  };
  const std::vector<Refusal> refusals = {
      {"/hop/11", "redirect refused: too many HTTP redirects: " + peer.url("/hop/0"), 11},
      {"/file", "redirect refused: unsupported HTTP redirect: file:///etc/passwd", 1},
      {"/ftp", "redirect refused: unsupported HTTP redirect: ftp://127.0.0.1/x", 1},
      {"/bad", "redirect refused: invalid HTTP redirect location", 1},
  };
  for (const auto& c : refusals) {
    size_t before = peer.request_count();
    EXPECT_EQ(err(open(peer.url(c.path))), c.text) << c.path;
    EXPECT_EQ(peer.request_count() - before, c.requests) << c.path << ": one attempt";
  }
  EXPECT_EQ(delays(), std::vector<long>{}) << "no back-off";
}

TEST_F(HttpProbeTest, HttpsIsVerifiedAndNeverRedirectedToHttp) {
  set_read_timeout(std::chrono::seconds(6));  // the handshakes count in, and may be slow here
  auto trusted = testing_support::TestCa::generate();
  auto untrusted = testing_support::TestCa::generate();
  http_trust_test_certificate(trusted.caCertificatePem);
  HttpPeer plain([&](const PeerRequest& r) { return serve_bytes("plain", r); });
  HttpPeer tls(
      [&](const PeerRequest& r) {
        if (r.target == "/down") return answer(302, "Found", {{"Location", plain.url("/x")}});
        return serve_bytes("secure", r);
      },
      std::make_pair(trusted.serverCertificatePem, trusted.serverKeyPem));
  HttpPeer stranger([&](const PeerRequest& r) { return serve_bytes("x", r); },
                    std::make_pair(untrusted.serverCertificatePem, untrusted.serverKeyPem));
  auto s = open(tls.url("/ok"));
  ASSERT_TRUE(s.ok()) << err(s);
  std::vector<uint8_t> buf(6);
  EXPECT_EQ(s.value()->read_at(0, buf.data(), 6).value(), 6u);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "secure");
  EXPECT_EQ(err(open(stranger.url("/x"))), "HTTP request failed") << "a certificate of an unknown CA";
  EXPECT_EQ(stranger.request_count(), 0u);
  for (const auto& headers : {std::map<std::string, std::string>{}, {{"Cookie", "c"}}}) {
    size_t before = tls.request_count();
    EXPECT_EQ(err(open(tls.url("/down"), headers)), "redirect refused: insecure HTTP redirect: " + plain.url("/x"));
    EXPECT_EQ(tls.request_count() - before, 1u) << "a refused redirect is not retried";
  }
  EXPECT_EQ(plain.request_count(), 0u);
}

TEST_F(HttpProbeTest, StalledHeadsAndBodiesTimeOutWhileSteadyBodiesDoNot) {
  const std::string data = pattern(20000);
  HttpPeer peer([&](const PeerRequest& r) {
    PeerAnswer a = serve_bytes(data, r);
    if (r.target == "/head") a.stall_head = true;
    if (r.target == "/body" && r.header("range") != "bytes=0-0") a.stall_after = 100;
    if (r.target == "/slow" && r.header("range") != "bytes=0-0") a.drip = {{2500, std::chrono::milliseconds(250)}};
    return a;
  });
  set_read_timeout(std::chrono::milliseconds(300));  // only the failure is awaited here
  EXPECT_EQ(err(open(peer.url("/head"))), "HTTP request timed out");
  set_read_timeout(std::chrono::milliseconds(1000));
  auto body = open(peer.url("/body"));
  ASSERT_TRUE(body.ok());
  std::vector<uint8_t> buf(data.size());
  EXPECT_EQ(err_of(body.value()->read_at(0, buf.data(), 1000)),
            "incomplete HTTP range after 400/1000 bytes: HTTP read timed out");
  // Eight pieces 250 ms apart: 1.75 s in all, longer than the time-out, each gap well inside it.
  set_read_timeout(std::chrono::milliseconds(1500));
  auto slow = open(peer.url("/slow"));
  ASSERT_TRUE(slow.ok());
  auto n = slow.value()->read_at(0, buf.data(), buf.size());
  ASSERT_TRUE(n.ok()) << err_of(n);
  EXPECT_EQ(n.value(), data.size());
}

// The one test on the real time-outs: a head that never comes fails after 6 s.
TEST(HttpClientTest, TheRealReadTimeOutIsSixSeconds) {
  HttpPeer peer([&](const PeerRequest&) {
    PeerAnswer a;
    a.stall_head = true;
    return a;
  });
  auto client = new_http_client(false);
  ASSERT_TRUE(client);
  auto start = std::chrono::steady_clock::now();
  auto r = client->get(*parse_url(peer.url("/")), HeaderMap(), CancelToken(), CancelToken());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->timeout);
  EXPECT_GE(took, std::chrono::seconds(6));
  EXPECT_LT(took, std::chrono::seconds(20));
}

HttpExchangeResult exchange(HttpClient& client, HttpRequest request, uint64_t limit) {
  std::promise<HttpExchangeResult> done;
  auto result = done.get_future();
  client.start(std::move(request), limit, [&done](HttpExchangeResult r) { done.set_value(std::move(r)); });
  return result.get();
}

// A client's own redirect rule judges the target as the server sent it, fragment included, on
// both roads; the request that follows carries no fragment.
TEST(HttpClientTest, TheRedirectRuleSeesTheFragmentAndNoRequestSendsIt) {
  HttpPeer peer([&](const PeerRequest& r) {
    if (r.target == "/from") return answer(302, "Found", {{"Location", "/to?q=1#frag"}});
    return serve_bytes("payload", r);
  });
  std::mutex m;
  std::vector<std::optional<std::string>> seen;
  HttpClientOptions options;
  options.use_proxy = false;
  options.redirect_rule = [&](const std::vector<Url>&, const Url& target) {
    std::lock_guard lock(m);
    seen.push_back(target.fragment);
    return true;
  };
  auto client = HttpClient::create(options);
  ASSERT_TRUE(client);
  const Url from = *parse_url(peer.url("/from"));
  auto sent = client->get(from, HeaderMap(), CancelToken(), CancelToken());
  ASSERT_TRUE(sent.response) << (sent.error ? sent.error->text : "");
  EXPECT_EQ(sent.response->status(), 200);
  HttpRequest request;
  request.url = from;
  const HttpExchangeResult exchanged = exchange(*client, request, 1 << 20);
  EXPECT_EQ(exchanged.status, 200);
  EXPECT_EQ(exchanged.body, "payload");
  EXPECT_FALSE(exchanged.url.fragment);
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"frag", "frag"}));
  std::vector<std::string> targets;
  for (const auto& r : peer.requests()) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/from", "/to?q=1", "/from", "/to?q=1"}));
}

// A request's own total time-out stands in for its client's, longer or shorter; silence alone
// cannot end these exchanges.
TEST_F(HttpProbeTest, ARequestsOwnTotalTimeOutReplacesTheClients) {
  set_read_timeout(std::chrono::minutes(10));
  const std::string data = pattern(5000);
  HttpPeer peer([&](const PeerRequest& r) {
    PeerAnswer a = answer(200, "OK", {}, data);
    if (r.target == "/stall") a.stall_head = true;
    // Five pieces 250 ms apart: at least a second in all.
    if (r.target == "/drip") a.drip = {{1000, std::chrono::milliseconds(250)}};
    return a;
  });
  struct Case {
    const char* target;
    std::optional<std::chrono::milliseconds> client_total;
    std::optional<std::chrono::milliseconds> request_total;
    bool times_out;
  };
  const std::vector<Case> cases = {
      {"/drip", std::chrono::milliseconds(200), std::nullopt, true},
      {"/drip", std::chrono::milliseconds(200), std::chrono::minutes(5), false},
      {"/stall", std::nullopt, std::chrono::milliseconds(300), true},
  };
  for (const Case& c : cases) {
    HttpClientOptions o;
    o.total_timeout = c.client_total;
    auto client = HttpClient::create(o);
    ASSERT_TRUE(client);
    HttpRequest request{"GET", *parse_url(peer.url(c.target)), {}, std::nullopt};
    request.total_timeout = c.request_total;
    const HttpExchangeResult r = exchange(*client, std::move(request), 1u << 20);
    if (c.times_out) {
      ASSERT_TRUE(r.error) << c.target;
      EXPECT_TRUE(r.error->timeout) << r.error->text;
    } else {
      ASSERT_FALSE(r.error) << r.error->text;
      EXPECT_EQ(r.body, data);
    }
  }
}

// Asked to, an exchange reads no body but a 2xx one: any other answer comes back at its head,
// however large its body, and the connection it came on is closed.
TEST_F(HttpProbeTest, OnlyASuccessfulAnswersBodyIsReadWhenAsked) {
  const std::string large(3u << 20, 'e');
  struct Case {
    int status;
    std::string body;
    bool chunked;
    bool only_success;
    std::string expected_body;
    bool too_large;
    bool closes;
  };
  const std::vector<Case> cases = {
      {500, large, false, true, "", false, true},   {500, large, true, true, "", false, true},
      {302, "moved", false, true, "", false, true}, {200, "fine", false, true, "fine", false, false},
      {500, large, false, false, "", true, true},   {404, "missing", false, false, "missing", false, false},
  };
  for (const Case& c : cases) {
    HttpPeer peer([&](const PeerRequest&) {
      PeerAnswer a = answer(c.status, "Reason", {{"Location", "/next"}}, c.body);
      if (c.chunked) a.chunked = 64 * 1024;
      return a;
    });
    auto client = HttpClient::create(HttpClientOptions{});
    ASSERT_TRUE(client);
    HttpRequest request{"POST", *parse_url(peer.url("/ask")), {}, std::string("{}")};
    request.body_only_on_success = c.only_success;
    const HttpExchangeResult r = exchange(*client, std::move(request), 1u << 20);
    const std::string name = std::to_string(c.status) + (c.only_success ? " asked" : " not asked");
    EXPECT_EQ(r.status, c.status) << name;
    EXPECT_TRUE(r.answered) << name;
    EXPECT_FALSE(r.error) << name << ": " << r.error->text;
    EXPECT_EQ(r.too_large, c.too_large) << name;
    EXPECT_EQ(r.body, c.expected_body) << name;
    if (c.closes) {
      EXPECT_TRUE(peer.wait_connections_ended(1)) << name;
    }
    EXPECT_EQ(peer.request_count(), 1u) << name;
  }
}

// Waits until the answer has received at least `bytes` of the body: the client announces each
// change of its byte count. The test's own time limit bounds a body that never comes.
void wait_received(const std::atomic<uint64_t>& received, uint64_t bytes) {
  for (uint64_t now = received.load(); now < bytes; now = received.load()) received.wait(now);
}

struct OpenAnswer {
  std::shared_ptr<HttpClient> client;
  std::shared_ptr<std::atomic<uint64_t>> received = std::make_shared<std::atomic<uint64_t>>(0);
  ResponsePtr response;
};
OpenAnswer get_answer(const std::string& url) {
  OpenAnswer o;
  o.client = new_http_client(false);
  EXPECT_TRUE(o.client);
  auto sent = o.client->get(*parse_url(url), HeaderMap(), CancelToken(), CancelToken(), o.received);
  EXPECT_TRUE(sent.response) << (sent.error ? sent.error->text : "cancelled");
  o.response = std::move(sent.response);
  return o;
}

// A read takes the held bytes first and has the rest placed straight into its buffer behind
// them; reads of odd sizes across the held pieces' edges, after the transfer paused at its limit
// of held bytes, and past the end, still give the body in order.
TEST_F(HttpProbeTest, ReadsGiveTheBodyInOrderWhetherItWasHeldOrPlacedStraight) {
  const std::string data = pattern((10u << 20) + 17, 4);
  HttpPeer peer([&](const PeerRequest&) { return answer(200, "OK", {}, data); });
  auto o = get_answer(peer.url("/big"));
  ASSERT_TRUE(o.response);
  struct Step {
    size_t len;
    enum { Now, Held, Paused } before;
  };
  const std::vector<Step> steps = {
      {1, Step::Now},      {262143, Step::Held},           {3, Step::Held},
      {262147, Step::Now}, {(5u << 20) + 1, Step::Paused}, {999999, Step::Held},
      {4, Step::Now},      {(3u << 20) + 5, Step::Held},   {1u << 20, Step::Now},
  };
  size_t at = 0;
  std::vector<uint8_t> buf;
  for (const auto& step : steps) {
    if (step.before == Step::Held) {
      // No read waits between steps: whatever came past the bytes taken is held.
      wait_received(*o.received, at + 1);
      ASSERT_TRUE(o.response->has_surplus()) << at;
    } else if (step.before == Step::Paused) {
      // The transfer stops short of 4 MiB held for its reader.
      wait_received(*o.received, at + (4u << 20) - (256u << 10));
    }
    buf.assign(step.len, 0);
    size_t got = 0;
    while (got < step.len) {
      auto piece = o.response->read(buf.data() + got, step.len - got, CancelToken(), CancelToken());
      ASSERT_FALSE(piece.error) << piece.error->text;
      ASSERT_FALSE(piece.cancelled);
      if (piece.bytes == 0) break;
      got += piece.bytes;
    }
    const size_t want = std::min(step.len, data.size() - at);
    ASSERT_EQ(got, want) << "read at " << at;
    ASSERT_EQ(std::memcmp(buf.data(), data.data() + at, got), 0) << "read of " << step.len << " at " << at;
    at += got;
  }
  EXPECT_EQ(at, data.size());
  auto end = o.response->read(buf.data(), buf.size(), CancelToken(), CancelToken());
  EXPECT_EQ(end.bytes, 0u);
  EXPECT_FALSE(end.error);
  EXPECT_FALSE(end.cancelled);
}

// A read waiting with its room offered to the I/O thread ends at once when its token fires, and
// nothing is written into its buffer afterwards although the body goes on arriving; the answer
// is then dropped with its transfer still running.
TEST_F(HttpProbeTest, ACancelledReadGivesUpItsRoomBeforeItReturns) {
  const std::string data = pattern(400000, 6);
  HttpPeer peer([&](const PeerRequest&) {
    PeerAnswer a = answer(200, "OK", {}, data);
    a.drip = {{1000, std::chrono::milliseconds(10)}};
    return a;
  });
  auto o = get_answer(peer.url("/drip"));
  ASSERT_TRUE(o.response);
  std::vector<uint8_t> buf(data.size(), 0);
  CancelToken token;
  auto reading =
      std::async(std::launch::async, [&] { return o.response->read(buf.data(), buf.size(), token, CancelToken()); });
  wait_received(*o.received, 5000);
  token.cancel();
  auto piece = reading.get();
  EXPECT_TRUE(piece.cancelled);
  std::fill(buf.begin(), buf.end(), uint8_t{0xEE});
  const uint64_t at_cancel = o.received->load();
  wait_received(*o.received, at_cancel + 5000);  // the body goes on
  EXPECT_TRUE(o.response->has_surplus()) << "what came after is held, not placed";
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t c) { return c == 0xEE; }))
      << "the I/O thread wrote into a room given up";
  o.response.reset();
}

TEST_F(HttpProbeTest, ProxiesComeFromTheEnvironmentInEitherCase) {
  HttpPeer proxy([&](const PeerRequest& r) { return serve_bytes("via proxy", r); });
  HttpPeer direct([&](const PeerRequest& r) { return serve_bytes("direct", r); });
  for (const char* var : {"HTTP_PROXY", "http_proxy", "ALL_PROXY"}) {
    ::setenv(var, proxy.url("").c_str(), 1);
    auto s = open("http://media.invalid/a.bin");
    ::unsetenv(var);
    ASSERT_TRUE(s.ok()) << var << ": " << err(s);
    EXPECT_EQ(proxy.requests().back().target, "http://media.invalid/a.bin") << var;
  }
  ::setenv("HTTP_PROXY", proxy.url("").c_str(), 1);
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  size_t before = proxy.request_count();
  auto s = open(direct.url("/d"));
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("NO_PROXY");
  ASSERT_TRUE(s.ok()) << err(s);
  EXPECT_EQ(proxy.request_count(), before);
  EXPECT_EQ(direct.request_count(), 1u);
}

// ---- the request sender ----------------------------------------------------------------------

using HttpSenderTest = HttpSettingsScope;

uint16_t refused_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();  // closed again when `a` goes: nothing listens there
}

TEST_F(HttpSenderTest, RefusedConnectionsAreTriedFourTimes) {
  auto r = open("http://127.0.0.1:" + std::to_string(refused_port()) + "/x");
  EXPECT_EQ(err(r), "HTTP request failed");
  EXPECT_EQ(delays(), (std::vector<long>{150, 300, 600}));
}

TEST_F(HttpSenderTest, OverloadAnswersWaitForRetryAfter) {
  std::string retry = "2";
  int answered = 0;
  HttpPeer peer([&](const PeerRequest& r) {
    if (answered++ == 0) return answer(503, "Service Unavailable", {{"Retry-After", retry}});
    return serve_bytes("x", r);
  });
  for (const char* value : {"2", "120", "soon"}) {
    retry = value;
    answered = 0;
    ASSERT_TRUE(open(peer.url("/")).ok()) << value;
  }
  EXPECT_EQ(delays(), (std::vector<long>{2000, 30000, 150}));
  HttpPeer busy([&](const PeerRequest&) { return answer(503, "Service Unavailable", {}); });
  EXPECT_EQ(err(open(busy.url("/"))), "HTTP 503 Service Unavailable");
  EXPECT_EQ(busy.request_count(), 4u);
  HttpPeer missing([&](const PeerRequest&) { return answer(404, "Not Found", {}); });
  EXPECT_EQ(err(open(missing.url("/"))), "HTTP 404 Not Found");
  EXPECT_EQ(missing.request_count(), 1u) << "a 404 is not retried";
}

class ScriptedRefresher final : public UrlRefresher {
 public:
  std::function<std::optional<RefreshedSource>()> answer;
  std::mutex m;
  std::vector<std::vector<std::string>> calls;
  void refresh_url(const std::string& key, const std::string& uri, const std::string& reason,
                   std::function<void(std::optional<RefreshedSource>)> done) override {
    {
      std::lock_guard lock(m);
      calls.push_back({key, uri, reason});
    }
    auto a = answer ? answer() : std::nullopt;
    std::thread([done, a] { done(a); }).detach();  // answered later, on another thread
  }
  size_t count() {
    std::lock_guard lock(m);
    return calls.size();
  }
};

TEST_F(HttpSenderTest, A401AsksTheProviderOnceAndASecond401ReachesTheCaller) {
  HttpPeer peer([&](const PeerRequest&) { return answer(401, "Unauthorized", {}); });
  auto provider = std::make_shared<ScriptedRefresher>();
  provider->answer = [&] { return RefreshedSource{peer.url("/fresh"), {}, std::nullopt}; };
  auto r = open(peer.url("/old?sig=1"), {}, UrlRefreshHandle{"asset-1", provider});
  EXPECT_EQ(err(r), "HTTP 401 Unauthorized");
  ASSERT_EQ(provider->count(), 1u);
  EXPECT_EQ(provider->calls[0], (std::vector<std::string>{"asset-1", peer.url("/old?sig=1"), "HTTP 401 Unauthorized"}));
  EXPECT_EQ(peer.requests().back().target, "/fresh");
  provider->answer = [] { return std::nullopt; };
  EXPECT_EQ(err(open(peer.url("/old"), {}, UrlRefreshHandle{"k", provider})),
            "HTTP 401 Unauthorized: URL refresh declined");
}

TEST_F(HttpSenderTest, TwoReadsOnOneExpiredUrlMakeOneRefresh) {
  const std::string data = pattern(10000);
  std::atomic<bool> expired{false};
  std::mutex m;
  std::condition_variable cv;
  int old_hits = 0;
  HttpPeer peer([&](const PeerRequest& r) {
    if (r.target == "/old" && expired) {
      // Both reads meet the expired URL before either is answered.
      std::unique_lock lock(m);
      ++old_hits;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return old_hits >= 2; });
      return answer(403, "Forbidden", {});
    }
    return serve_bytes(data, r);
  });
  auto provider = std::make_shared<ScriptedRefresher>();
  provider->answer = [&] { return RefreshedSource{peer.url("/new"), {}, std::nullopt}; };
  auto s = open(peer.url("/old"), {}, UrlRefreshHandle{"k", provider});
  ASSERT_TRUE(s.ok()) << err(s);
  expired = true;
  auto read = [&](uint64_t off) {
    std::vector<uint8_t> buf(1000);
    auto n = s.value()->read_at(off, buf.data(), buf.size());
    return n.ok() ? std::string(buf.begin(), buf.end()) : source_error_text(n.error());
  };
  auto a = std::async(std::launch::async, read, 0);
  auto b = std::async(std::launch::async, read, 5000);
  EXPECT_EQ(a.get(), data.substr(0, 1000));
  EXPECT_EQ(b.get(), data.substr(5000, 1000));
  EXPECT_EQ(provider->count(), 1u);
  EXPECT_EQ(s.value()->target().generation, 1u);
}

// Holds every refresh until released, when each gets no replacement.
class HeldRefresher final : public UrlRefresher {
 public:
  void refresh_url(const std::string&, const std::string&, const std::string&,
                   std::function<void(std::optional<RefreshedSource>)> done) override {
    std::lock_guard lock(m_);
    held_.push_back(std::move(done));
    cv_.notify_all();
  }
  bool wait_calls(size_t n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return held_.size() >= n; });
  }
  void release() {
    std::vector<std::function<void(std::optional<RefreshedSource>)>> held;
    {
      std::lock_guard lock(m_);
      held.swap(held_);
    }
    for (auto& done : held) done(std::nullopt);
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::function<void(std::optional<RefreshedSource>)>> held_;
};

// A refresher that does not answer holds up no cancelled reader: a read waiting for it ends when
// its own token or the source's is cancelled, and a manifest resource opened meanwhile, which
// waits for the refreshed target, ends with its caller's token.
TEST_F(HttpSenderTest, AWaitForARefreshEndsWithEitherToken) {
  const std::string data = pattern(10000);
  std::atomic<bool> expired{false};
  HttpPeer peer([&](const PeerRequest& r) { return expired ? answer(403, "Forbidden", {}) : serve_bytes(data, r); });
  auto provider = std::make_shared<HeldRefresher>();
  for (const bool source_token : {false, true}) {
    SCOPED_TRACE(source_token ? "the source's token" : "the read's token");
    expired = false;
    auto s = open(peer.url("/old"), {}, UrlRefreshHandle{"k", provider});
    ASSERT_TRUE(s.ok()) << err(s);
    expired = true;
    CancelToken read_token;
    auto read = std::async(std::launch::async, [&] {
      std::vector<uint8_t> buf(100);
      return err_of(s.value()->read_at_with_token(0, buf.data(), buf.size(), read_token));
    });
    ASSERT_TRUE(provider->wait_calls(1));
    CancelToken gone;
    gone.cancel();
    auto related = std::async(std::launch::async, [&] {
      return err(open_manifest_resource(*s.value(), peer.url("/seg.ts"), std::nullopt, CancelToken(), gone));
    });
    EXPECT_EQ(related.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    if (source_token) {
      s.value()->cancel();
    } else {
      read_token.cancel();
    }
    EXPECT_EQ(read.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    provider->release();  // lets a read that missed its cancel go
    EXPECT_EQ(read.get(), "source read cancelled");
    EXPECT_EQ(related.get(), "source read cancelled");
  }
}

TEST_F(HttpSenderTest, RefreshesKeepHttpsAndDropCredentialsAcrossOrigins) {
  set_read_timeout(std::chrono::seconds(6));
  auto ca = testing_support::TestCa::generate();
  http_trust_test_certificate(ca.caCertificatePem);
  HttpPeer plain([&](const PeerRequest& r) { return serve_bytes("plain", r); });
  HttpPeer other([&](const PeerRequest& r) { return serve_bytes("other", r); });
  HttpPeer tls([&](const PeerRequest&) { return answer(403, "Forbidden", {}); },
               std::make_pair(ca.serverCertificatePem, ca.serverKeyPem));
  auto provider = std::make_shared<ScriptedRefresher>();
  provider->answer = [&] { return RefreshedSource{plain.url("/x"), {}, std::nullopt}; };
  EXPECT_EQ(err(open(tls.url("/s"), {}, UrlRefreshHandle{"k", provider})), "insecure refreshed URL");
  EXPECT_EQ(plain.request_count(), 0u);

  HttpPeer expiring([&](const PeerRequest& r) {
    if (r.target == "/old") return answer(403, "Forbidden", {});
    return serve_bytes("same", r);
  });
  // Another origin: the provider's credentials are dropped. The same origin keeps them.
  const std::map<std::string, std::string> creds = {{"Authorization", "Bearer t"}, {"Cookie", "c=1"}, {"X-K", "v"}};
  provider->answer = [&] { return RefreshedSource{other.url("/moved"), creds, std::nullopt}; };
  ASSERT_TRUE(open(expiring.url("/old"), {}, UrlRefreshHandle{"k", provider}).ok());
  auto seen = other.requests().back();
  EXPECT_EQ(seen.header("authorization"), "");
  EXPECT_EQ(seen.header("cookie"), "");
  EXPECT_EQ(seen.header("x-k"), "v");
  provider->answer = [&] { return RefreshedSource{expiring.url("/new"), creds, std::nullopt}; };
  ASSERT_TRUE(open(expiring.url("/old"), {}, UrlRefreshHandle{"k", provider}).ok());
  EXPECT_EQ(expiring.requests().back().header("authorization"), "Bearer t");
  EXPECT_EQ(expiring.requests().back().header("cookie"), "c=1");
  // http may be refreshed to https.
  provider->answer = [&] { return RefreshedSource{tls.url("/up"), {}, std::nullopt}; };
  EXPECT_EQ(err(open(expiring.url("/old"), {}, UrlRefreshHandle{"k", provider})), "HTTP 403 Forbidden");
  EXPECT_EQ(tls.requests().back().target, "/up");
}

TEST_F(HttpSenderTest, ACancelledTokenEndsAWaitingRequestAndTeardownIsSafe) {
  HttpPeer peer([&](const PeerRequest&) {
    PeerAnswer a;
    a.stall_head = true;
    return a;
  });
  set_read_timeout(std::chrono::seconds(60));
  CancelToken token;
  auto opening =
      std::async(std::launch::async, [&] { return open_http_source(peer.url("/"), {}, std::nullopt, token); });
  ASSERT_TRUE(peer.wait_requests(1));
  token.cancel();
  auto r = opening.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());
}

}  // namespace
