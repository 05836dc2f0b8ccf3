// The task of a cancellable operation: the work's result unchanged, Cancelled as soon as the
// token is set (the work's wait dropped), never started under a token already set, and a
// failing work as Unavailable; on the real runtime and, for a stalled exchange, a loopback peer.

#include "zandrel/remote_sources_ffi/cancellable.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "http_peer/http_peer.h"
#include "zandrel/remote_sources/http.h"
#include "zandrel/shared/url.h"

namespace {
namespace cancellable_test {

using namespace std::chrono_literals;
using zandrel::CancelToken;
using zandrel::remote::Outcome;
using zandrel::remote::SourcesBridgeError;
using zandrel::remote_sources_ffi::run_cancellable;
using Kind = zandrel::remote::SourcesErrorKind;

// The task's result, once.
template <class T>
struct Result {
  std::promise<Outcome<T>> promise;
  std::future<Outcome<T>> future = promise.get_future();
  std::function<void(Outcome<T>)> done() {
    return [this](Outcome<T> r) { promise.set_value(std::move(r)); };
  }
  Outcome<T> get() {
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return future.get();
  }
};

Kind kind_of(const Outcome<int>& r) { return r.ok() ? Kind{} : r.error().kind; }

// A work that waits on a timer that never fires by itself, telling how its wait ended.
struct Waiting {
  std::promise<void> started_promise, ended_promise;
  std::future<void> started = started_promise.get_future(), ended = ended_promise.get_future();
  zandrel::remote_sources_ffi::CancellableWork<int> work() {
    return [this]() -> asio::awaitable<Outcome<int>> {
      asio::steady_timer t(co_await asio::this_coro::executor, 1h);
      started_promise.set_value();
      std::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      ended_promise.set_value();
      co_return 7;
    };
  }
};

TEST(RunCancellable, TheWorksResultPassesUnchangedAndAFailingWorkIsUnavailable) {
  CancelToken token;
  Result<int> value, error, thrown;
  run_cancellable<int>(
      token, [] { return []() -> asio::awaitable<Outcome<int>> { co_return 42; }(); }, value.done());
  run_cancellable<int>(
      token, [] { return []() -> asio::awaitable<Outcome<int>> { co_return SourcesBridgeError::http(404); }(); },
      error.done());
  run_cancellable<int>(
      token,
      [] {
        return []() -> asio::awaitable<Outcome<int>> {
          throw std::runtime_error("fault in the work");
          co_return 0;
        }();
      },
      thrown.done());
  auto v = value.get();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 42);
  EXPECT_EQ(error.get().error(), SourcesBridgeError::http(404));
  EXPECT_EQ(kind_of(thrown.get()), Kind::Unavailable);
  token.cancel();
  EXPECT_TRUE(v.ok()) << "a cancellation after the end changes nothing delivered";
}

TEST(RunCancellable, ATokenAlreadySetNeverStartsTheWork) {
  CancelToken token;
  token.cancel();
  std::atomic<bool> made{false};
  Result<int> r;
  run_cancellable<int>(
      token,
      [&] {
        made = true;
        return []() -> asio::awaitable<Outcome<int>> { co_return 1; }();
      },
      r.done());
  EXPECT_EQ(kind_of(r.get()), Kind::Cancelled);
  EXPECT_FALSE(made);
}

// The token is looked at first: a work whose result is in as the token is set ends Cancelled,
// whichever of the two reaches the task first. Many rounds, so that both orders come up.
TEST(RunCancellable, AResultThatArrivesAsTheTokenIsSetIsCancelled) {
  constexpr int kRounds = 200;
  std::vector<std::unique_ptr<Result<int>>> results;
  for (int i = 0; i < kRounds; ++i) {
    CancelToken token;
    results.push_back(std::make_unique<Result<int>>());
    run_cancellable<int>(
        token,
        [token]() mutable {
          return [](CancelToken t) -> asio::awaitable<Outcome<int>> {
            t.cancel();
            co_return 42;
          }(token);
        },
        results.back()->done());
  }
  for (int i = 0; i < kRounds; ++i) EXPECT_EQ(kind_of(results[static_cast<size_t>(i)]->get()), Kind::Cancelled) << i;
}

TEST(RunCancellable, OneCancelEndsEveryTaskHoldingTheTokenAndDropsTheirWaits) {
  CancelToken token;
  Waiting a, b;
  Result<int> ra, rb;
  run_cancellable<int>(token, a.work(), ra.done());
  run_cancellable<int>(token.clone(), b.work(), rb.done());
  ASSERT_EQ(a.started.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(b.started.wait_for(60s), std::future_status::ready);
  token.cancel();
  EXPECT_EQ(kind_of(ra.get()), Kind::Cancelled);
  EXPECT_EQ(kind_of(rb.get()), Kind::Cancelled);
  // The works' waits ended through the cancellation, not by their hour-long timers.
  EXPECT_EQ(a.ended.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(b.ended.wait_for(60s), std::future_status::ready);
}

TEST(RunCancellable, AStalledExchangeEndsAtTheCancelWhileTheServerStillSends) {
  // A body that trickles for hours: the server's next write after the drop fails.
  testing_support::HttpPeer peer([](const testing_support::PeerRequest&) {
    testing_support::PeerAnswer a;
    a.body.assign(8 << 20, 'x');
    a.drip = std::make_pair(size_t{16}, std::chrono::milliseconds(20));
    return a;
  });
  auto transport = zandrel::remote::build_sources_http_client();
  ASSERT_TRUE(transport.ok());
  zandrel::remote::SourceRequest request;
  request.url = *zandrel::parse_url(peer.url("/stall"));
  CancelToken token;
  Result<zandrel::remote::SourceResponse> r;
  run_cancellable<zandrel::remote::SourceResponse>(
      token,
      [&]() -> asio::awaitable<Outcome<zandrel::remote::SourceResponse>> {
        return zandrel::remote::send_request(request, *transport, asio::use_awaitable);
      },
      r.done());
  ASSERT_TRUE(peer.wait_requests(1));
  token.cancel();
  const auto got = r.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, Kind::Cancelled);
  EXPECT_TRUE(peer.wait_connections_ended(1)) << "the dropped exchange closed its connection";
}

}  // namespace cancellable_test
}  // namespace
