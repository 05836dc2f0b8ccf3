// One attempt of a translation request over the library's own client (a loopback peer) and over
// a host's road, and the views the host reads of a request.
#include <arpa/inet.h>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <variant>
#include <vector>

#include "common/worker_future.h"
#include "http_peer/http_peer.h"
#include "zandrel/ai_subtitles_ffi/translation.h"
#include "zandrel/shared/io_runtime.h"
#include "zandrel/source/http_client.h"

namespace zandrel::ai_subtitles_ffi {
namespace {

using testing_support::HttpPeer;
using testing_support::PeerAnswer;
using testing_support::PeerRequest;
using EngineError = ::zandrel::AiBridgeError;
using Kind = EngineError::Kind;

IoRuntime& runtime() {
  auto rt = shared_io_runtime();
  EXPECT_TRUE(std::holds_alternative<IoRuntime*>(rt));
  return *std::get<IoRuntime*>(rt);
}

Translator translator_for(const std::string& endpoint, std::shared_ptr<AiHostTransport> host = nullptr) {
  TranslationEndpointConfig c;
  c.endpoint = endpoint;
  c.model = "gpt";
  c.headers = {{"X-Org", "acme"}};
  c.timeout_ms = 30000;
  auto t = new_translator(std::move(c), std::move(host));
  EXPECT_TRUE(std::holds_alternative<Translator>(t));
  return std::get<Translator>(std::move(t));
}

PreparedRequest prepared(const Translator& t, uint64_t timeout_ms = 30000, std::string body = R"({"model":"gpt"})") {
  PreparedRequest r;
  r.headers = std::get<HeaderMap>(translation_request_headers(t, std::string("sk-test")));
  r.url = t.url;
  r.body = std::move(body);
  r.timeout = attempt_timeout(timeout_ms);
  return r;
}

asio::awaitable<AttemptResult> attempt_task(Translator t, PreparedRequest r) {
  co_return co_await perform_attempt(t, std::move(r), asio::use_awaitable);
}

// The attempt awaited by a coroutine on the shared runtime.
AttemptResult attempt(const Translator& t, PreparedRequest r) {
  return testing_support::spawn_future(runtime().executor(), attempt_task(t, std::move(r))).get();
}

std::string show(const AttemptResult& r) {
  if (const auto* a = std::get_if<AttemptAnswer>(&r))
    return "answer " + std::to_string(a->status) + ", " + std::to_string(a->body.size()) + " bytes";
  const auto& e = std::get<EngineError>(r);
  switch (e.kind) {
    case Kind::InvalidConfiguration:
      return "InvalidConfiguration";
    case Kind::InvalidResponse:
      return "InvalidResponse";
    case Kind::Http:
      return "Http " + std::to_string(e.status);
    case Kind::Unavailable:
      return "Unavailable";
    case Kind::Cancelled:
      return "Cancelled";
  }
  return "?";
}

// The client's own time-outs out of reach, so that only a request's time-out can end it.
class LongClientTimeOuts {
 public:
  LongClientTimeOuts() : saved_(http_settings()) {
    HttpSettings s = saved_;
    s.connect_timeout = std::chrono::minutes(10);
    s.read_timeout = std::chrono::minutes(10);
    set_http_settings(s);
  }
  ~LongClientTimeOuts() { set_http_settings(saved_); }

 private:
  HttpSettings saved_;
};

PeerAnswer answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  PeerAnswer a;
  a.status = status;
  a.reason = "Reason";
  a.body = std::move(body);
  a.headers = std::move(headers);
  return a;
}

PeerAnswer chunked(PeerAnswer a) {
  a.chunked = 64 * 1024;
  return a;
}

TEST(AttemptTest, TheLibraryRoadReadsOnlyWhatTheAttemptTakes) {
  struct Case {
    const char* name;
    PeerAnswer answer;
    uint64_t timeout_ms;
    std::string expected;
  };
  const std::string exact(kMaxAttemptBody, 'x');
  const std::string over(kMaxAttemptBody + 1, 'x');
  const std::string error_body(3u << 20, 'e');
  PeerAnswer stalled;
  stalled.stall_head = true;
  PeerAnswer cut = answer(200, std::string(5000, 'c'));
  cut.cut_after = 1000;
  const std::vector<Case> cases = {
      {"redirect", answer(302, "", {{"Location", "/elsewhere"}}), 30000, "answer 302, 0 bytes"},
      {"exact", answer(200, exact), 30000, "answer 200, 2097152 bytes"},
      {"exact-chunked", chunked(answer(200, exact)), 30000, "answer 200, 2097152 bytes"},
      {"over", answer(200, over), 30000, "InvalidResponse"},
      {"over-chunked", chunked(answer(200, over)), 30000, "InvalidResponse"},
      {"error-body", answer(500, error_body), 30000, "answer 500, 0 bytes"},
      {"error-body-chunked", chunked(answer(500, error_body)), 30000, "answer 500, 0 bytes"},
      {"created", answer(201, "{}"), 30000, "answer 201, 2 bytes"},
      // The request's own time-out ends a server that never answers.
      {"silent", stalled, 200, "Http 408"},
      {"cut", cut, 30000, "Unavailable"},
  };
  std::map<std::string, PeerAnswer> by_target;
  for (const Case& c : cases) by_target["/" + std::string(c.name)] = c.answer;
  HttpPeer peer([&](const PeerRequest& r) {
    auto it = by_target.find(r.target);
    return it == by_target.end() ? answer(200, "followed") : it->second;
  });
  const LongClientTimeOuts long_time_outs;
  for (const Case& c : cases) {
    const Translator t = translator_for(peer.url("/" + std::string(c.name)));
    const AttemptResult r = attempt(t, prepared(t, c.timeout_ms));
    EXPECT_EQ(show(r), c.expected) << c.name;
    if (std::string(c.name) == "exact") {
      EXPECT_EQ(std::get<AttemptAnswer>(r).body, exact);
    }
  }
  for (const PeerRequest& r : peer.requests()) EXPECT_NE(r.target, "/elsewhere") << "a redirect was followed";
  EXPECT_EQ(peer.request_count(), cases.size());
}

TEST(AttemptTest, ARefusedConnectionIsUnavailable) {
  // A port that was just bound and let go, without listening: nothing accepts there.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const Translator t = translator_for("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1/chat");
  EXPECT_EQ(show(attempt(t, prepared(t))), "Unavailable");
  ::close(fd);
}

TEST(AttemptTest, TheRequestArrivesAsPrepared) {
  HttpPeer peer([](const PeerRequest&) { return answer(200, R"({"ok":true})"); });
  const Translator t = translator_for(peer.url("/v1/chat?api-version=2"));
  const std::string body = "{\"text\":\"J\xC3\xBCrgen \\n\",\"n\":1}";
  PreparedRequest r = prepared(t, 30000, body);
  r.headers.add("x-trace", "one");
  const AttemptResult got = attempt(t, r);
  ASSERT_EQ(show(got), "answer 200, 11 bytes");
  EXPECT_EQ(std::get<AttemptAnswer>(got).body, R"({"ok":true})");
  ASSERT_EQ(peer.request_count(), 1u);
  const PeerRequest seen = peer.requests()[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/chat?api-version=2");
  EXPECT_EQ(seen.body, body);
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_EQ(seen.header("x-org"), "acme");
  EXPECT_EQ(seen.header("authorization"), "Bearer sk-test");
  EXPECT_EQ(seen.header("x-trace"), "one");
  EXPECT_EQ(seen.header("content-length"), std::to_string(body.size()));
  EXPECT_FALSE(seen.headers.count("expect"));
}

TEST(AttemptTest, ACancelledAttemptEndsAtOnceAndClosesItsConnection) {
  // A body that would take 100 s to drip out.
  PeerAnswer slow = answer(200, std::string(1000, 's'));
  slow.drip = {{1, std::chrono::milliseconds(100)}};
  HttpPeer peer([&](const PeerRequest&) { return slow; });
  auto t = std::make_unique<Translator>(translator_for(peer.url("/v1/chat")));
  PreparedRequest r = prepared(*t, 300000);

  // Started, cancelled and completed on one worker's executor, as a coroutine's would be.
  auto ex = runtime().executor();
  asio::cancellation_signal cancel;
  std::promise<AttemptResult> done;
  asio::post(ex, [&] {
    perform_attempt(*t, std::move(r),
                    asio::bind_cancellation_slot(cancel.slot(), asio::bind_executor(ex, [&](AttemptResult res) {
                                                   done.set_value(std::move(res));
                                                 })));
  });
  ASSERT_TRUE(peer.wait_requests(1));
  // The attempt holds what it needs: the translator may go meanwhile.
  std::promise<void> gone;
  asio::post(ex, [&] {
    t.reset();
    gone.set_value();
  });
  gone.get_future().get();
  asio::post(ex, [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(show(done.get_future().get()), "Cancelled");
  EXPECT_TRUE(peer.wait_connections_ended(1));
}

// The host's side as a test double: answers each request at once with the answer it was given,
// or keeps it unanswered until abandoned (answering Unavailable if it goes first).
class ScriptedHost final : public AiHostTransport {
 public:
  explicit ScriptedHost(std::optional<AttemptResult> answer) : answer_(std::move(answer)) {}
  ~ScriptedHost() override {
    AiSendCompletion left;
    {
      std::lock_guard lock(m_);
      left = std::move(kept_);
    }
    if (left) left(EngineError{Kind::Unavailable});
  }
  AiSendAbandon send(PreparedRequest request, AiSendCompletion complete) override {
    {
      std::lock_guard lock(m_);
      requests_.push_back(std::move(request));
      cv_.notify_all();
      if (!answer_) kept_ = std::move(complete);
    }
    if (answer_) {
      complete(*answer_);
      return {};
    }
    return [this] {
      std::lock_guard lock(m_);
      ++abandons_;
      cv_.notify_all();
    };
  }
  std::vector<PreparedRequest> requests() const {
    std::lock_guard lock(m_);
    return requests_;
  }
  void wait_requests(size_t n) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return requests_.size() >= n; });
  }
  void wait_abandoned() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return abandons_ > 0; });
  }

 private:
  std::optional<AttemptResult> answer_;
  AiSendCompletion kept_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<PreparedRequest> requests_;
  int abandons_ = 0;
};

TEST(AttemptTest, TheHostRoadGivesTheHostsResultUnchanged) {
  HttpPeer peer([](const PeerRequest&) { return answer(200, "library"); });
  const std::string large(3u << 20, 'h');  // no limit on this road
  const std::vector<AttemptResult> answers = {
      AttemptAnswer{503, "busy"},
      AttemptAnswer{200, large},
      AttemptAnswer{302, ""},
      EngineError{Kind::Unavailable},
  };
  for (const AttemptResult& a : answers) {
    auto host = std::make_shared<ScriptedHost>(a);
    const Translator t = translator_for(peer.url("/v1/chat"), host);
    const PreparedRequest r = prepared(t, 10);
    const AttemptResult got = attempt(t, r);
    EXPECT_TRUE(got == a) << show(got) << " for " << show(a);
    ASSERT_EQ(host->requests().size(), 1u);
    EXPECT_EQ(request_body(host->requests()[0]), request_body(r));
    EXPECT_EQ(request_headers(host->requests()[0]), request_headers(r));
    EXPECT_DOUBLE_EQ(request_timeout_seconds(host->requests()[0]), 0.05);
  }
  EXPECT_EQ(peer.request_count(), 0u);
}

TEST(AttemptTest, ACancelledHostAttemptAbandonsTheExchange) {
  auto host = std::make_shared<ScriptedHost>(std::nullopt);
  const Translator t = translator_for("https://api.example.test/v1/chat", host);
  auto ex = runtime().executor();
  asio::cancellation_signal cancel;
  std::promise<AttemptResult> done;
  asio::post(ex, [&] {
    perform_attempt(t, prepared(t),
                    asio::bind_cancellation_slot(cancel.slot(), asio::bind_executor(ex, [&](AttemptResult res) {
                                                   done.set_value(std::move(res));
                                                 })));
  });
  host->wait_requests(1);
  asio::post(ex, [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(show(done.get_future().get()), "Cancelled");
  host->wait_abandoned();
}

TEST(AttemptViewsTest, HeadersKeepOnlyVisibleAsciiAndTab) {
  struct Case {
    const char* name;
    std::string value;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"x-plain", "plain value", true}, {"x-tab", "a\tb", true},   {"x-empty", "", true},
      {"x-edges", " ~", true},          {"x-del", "a\x7F", false}, {"x-high", "J\xC3\xBCrgen", false},
      {"x-byte80", "\x80", false},      {"x-cr", "a\rb", false},   {"x-unit", "a\x1F", false},
  };
  PreparedRequest r;
  std::map<std::string, std::string> expected;
  for (const Case& c : cases) {
    r.headers.add(c.name, c.value);
    if (c.kept) expected[c.name] = c.value;
  }
  // Of several values of one name, the last one kept wins.
  r.headers.add("X-Repeated", "first");
  r.headers.add("x-repeated", "second");
  r.headers.add("x-repeated", "third\x80");
  expected["x-repeated"] = "second";
  EXPECT_EQ(request_headers(r), expected);
}

TEST(AttemptViewsTest, TimeoutSecondsFollowTheAttemptTimeOut) {
  struct Case {
    uint64_t timeout_ms;
    double seconds;
  };
  const std::vector<Case> cases = {
      {0, 0.05}, {10, 0.05}, {49, 0.05}, {50, 0.05}, {51, 0.051}, {1500, 1.5}, {30000, 30.0},
  };
  for (const Case& c : cases) {
    PreparedRequest r;
    r.timeout = attempt_timeout(c.timeout_ms);
    EXPECT_DOUBLE_EQ(request_timeout_seconds(r), c.seconds) << c.timeout_ms;
  }
  EXPECT_DOUBLE_EQ(timeout_seconds(RequestTimeout{3, 250000000}), 3.25);
}

TEST(AttemptViewsTest, UriIsTheNormalisedUrlAndBodyACopy) {
  const Translator t = translator_for("HTTPS://API.Example.TEST:443/v1/../chat/completions?q=a b");
  PreparedRequest r = prepared(t, 30000, std::string("{\"a\":\"\x00\xFF\"}", 10));
  EXPECT_EQ(request_uri(r), "https://api.example.test/chat/completions?q=a%20b");
  const std::vector<uint8_t> body = request_body(r);
  EXPECT_EQ(std::string(body.begin(), body.end()), r.body);
  r.body.clear();
  EXPECT_EQ(body.size(), 10u);
}

}  // namespace
}  // namespace zandrel::ai_subtitles_ffi
