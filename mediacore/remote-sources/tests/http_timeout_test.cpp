// The real time-outs of the sources client (8 s of silence, 12 s a request) and of the host
// route (12 s), once each, against scripted servers on 127.0.0.1.
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>

#include "http_peer/http_peer.h"
#include "zandrel/remote_sources/http.h"

namespace zandrel::remote {
namespace {

using testing_support::HttpPeer;
using testing_support::PeerAnswer;
using testing_support::PeerRequest;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

SourceRequest get(const std::string& url) {
  SourceRequest r;
  r.url = *parse_url(url);
  return r;
}

// A host that never answers; it completes what it kept only when told to, late.
class SilentHost : public HostTransport {
 public:
  void send(SourceRequest, SendCompletion complete) override {
    std::lock_guard lock(m_);
    kept_.push_back(std::move(complete));
    cv_.notify_all();
  }
  void complete_late() {
    std::vector<SendCompletion> left;
    {
      std::lock_guard lock(m_);
      left.swap(kept_);
    }
    for (auto& c : left) c(SourceResponse{"late", 200});
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<SendCompletion> kept_;
};

TEST(SourcesTimeouts, SilenceAndTrickleEndTheRequest) {
  HttpPeer peer([](const PeerRequest& r) {
    PeerAnswer a;
    if (r.target == "/silent") a.stall_head = true;
    if (r.target == "/trickle") {
      a.body = std::string(60, 't');
      a.drip = std::make_pair(size_t{1}, milliseconds(400));  // 24 s in all, never 8 s quiet
    }
    return a;
  });
  auto transport = build_sources_http_client();
  ASSERT_TRUE(transport.ok());
  struct Case {
    const char* path;
    milliseconds at_least;
    milliseconds below;
  } cases[] = {{"/silent", milliseconds(7800), milliseconds(11500)},
               {"/trickle", milliseconds(11800), milliseconds(16000)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto start = Clock::now();
    auto r = send_request_blocking(get(peer.url(c.path)), *transport);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, SourcesErrorKind::Unavailable);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
  }
}

TEST(SourcesTimeouts, SilentHostEndsAfterTwelveSecondsAndItsLateAnswerIsDropped) {
  auto host = std::make_shared<SilentHost>();
  auto transport = build_sources_http_client(host);
  ASSERT_TRUE(transport.ok());
  std::promise<Outcome<SourceResponse>> result;
  std::atomic<int> calls{0};
  const auto start = Clock::now();
  send_request(get("http://127.0.0.1:9/never"), *transport, [&](Outcome<SourceResponse> r) {
    if (calls.fetch_add(1) == 0) result.set_value(std::move(r));
  });
  auto r = result.get_future().get();
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, SourcesErrorKind::Unavailable);
  EXPECT_GE(took, milliseconds(11800));
  EXPECT_LT(took, milliseconds(16000));
  host->complete_late();
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace zandrel::remote
