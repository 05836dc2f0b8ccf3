// The host request queue and record on a context the test drives itself (every step runs when
// the test says so), and the take/put/cancel race on two threads.
#include "zandrel/shared/host_request_queue.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace zandrel {
namespace {

using std::chrono::seconds;

struct Taken {
  bool done = false;
  std::error_code ec;
  std::optional<int> item;
};

struct Driven {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);

  // Runs every handler that is ready.
  void settle() { io.poll(); }
  // Runs handlers until `done` holds; false when nothing became ready for 10 s.
  template <class Pred>
  bool run_until(Pred done) {
    while (!done()) {
      if (io.run_one_for(seconds(10)) == 0) return false;
    }
    return true;
  }

  template <class T>
  void put(const typename HostRequestQueue<T>::Sender& s, T item, std::optional<std::error_code>& out) {
    s.async_put(std::move(item), asio::bind_executor(io, [&out](std::error_code ec) { out = ec; }));
  }
  void take(HostRequestQueue<int>& q, Taken& out, asio::cancellation_signal* cancel = nullptr) {
    auto h = asio::bind_executor(io, [&out](std::error_code ec, std::optional<int> item) {
      out.done = true;
      out.ec = ec;
      out.item = item;
    });
    if (cancel) {
      q.async_take(asio::bind_cancellation_slot(cancel->slot(), std::move(h)));
    } else {
      q.async_take(std::move(h));
    }
  }
  std::optional<int> take_now(HostRequestQueue<int>& q) {
    Taken t;
    take(q, t);
    settle();
    return t.item;
  }
};

TEST(HostRequestQueue, EightFitTheNinthWaitsAndOneTakeLetsItIn) {
  Driven d;
  HostRequestQueue<int> q;
  auto s = q.sender();
  std::optional<std::error_code> put[9];
  for (int i = 0; i < 9; ++i) d.put(s, i + 1, put[i]);
  d.settle();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(put[i], std::error_code()) << i;
  EXPECT_FALSE(put[8]) << "the ninth waits for room";
  EXPECT_EQ(q.size(), 8u);

  EXPECT_EQ(d.take_now(q), 1);
  EXPECT_EQ(put[8], std::error_code()) << "one take lets the ninth in";
  EXPECT_EQ(q.size(), 8u);
  for (int want = 2; want <= 9; ++want) EXPECT_EQ(d.take_now(q), want);
  EXPECT_EQ(q.size(), 0u);
}

// Two takes waiting on an empty queue: the first to come gets the first entry, the other keeps
// waiting for the next, or yields none once the queue closes.
TEST(HostRequestQueue, WaitingTakesAreServedInArrivalOrder) {
  for (const bool then_close : {false, true}) {
    SCOPED_TRACE(then_close ? "then closed" : "then a second entry");
    Driven d;
    HostRequestQueue<int> q;
    Taken first, second;
    d.take(q, first);
    d.take(q, second);
    std::optional<std::error_code> put;
    d.put(q.sender(), 7, put);
    d.settle();
    EXPECT_TRUE(first.done);
    EXPECT_EQ(first.item, 7);
    EXPECT_FALSE(second.done);
    if (then_close) {
      q.close();
      d.settle();
      EXPECT_TRUE(second.done);
      EXPECT_FALSE(second.ec);
      EXPECT_FALSE(second.item);
    } else {
      d.put(q.sender(), 8, put);
      d.settle();
      EXPECT_EQ(second.item, 8);
    }
    EXPECT_EQ(q.size(), 0u);
  }
}

TEST(HostRequestQueue, CloseWakesEveryWaiterAndDrainsNothing) {
  Driven d;
  std::vector<std::weak_ptr<int>> queued;
  std::optional<std::error_code> waiting_put, late_put;
  {
    HostRequestQueue<std::shared_ptr<int>> q;
    auto s = q.sender();
    std::optional<std::error_code> put[8];
    for (int i = 0; i < 8; ++i) {
      auto item = std::make_shared<int>(i);
      queued.push_back(item);
      d.put(s, item, put[i]);
    }
    d.put(s, std::make_shared<int>(8), waiting_put);
    d.settle();
    EXPECT_FALSE(waiting_put);
    EXPECT_FALSE(q.close_signal().is_cancelled());

    q.close();
    d.settle();
    EXPECT_EQ(waiting_put, std::error_code(asio::error::shut_down));
    EXPECT_TRUE(q.close_signal().is_cancelled());
    EXPECT_TRUE(s.closed());
    d.put(s, std::make_shared<int>(9), late_put);
    d.settle();
    EXPECT_EQ(late_put, std::error_code(asio::error::shut_down)) << "a put fails at once once closed";
    bool taken = false;
    std::optional<std::shared_ptr<int>> got;
    q.async_take(asio::bind_executor(d.io, [&](std::error_code, std::optional<std::shared_ptr<int>> item) {
      taken = true;
      got = item;
    }));
    d.settle();
    EXPECT_TRUE(taken);
    EXPECT_FALSE(got) << "no entry, even with eight queued";
    EXPECT_EQ(q.size(), 8u);
    for (const auto& w : queued) EXPECT_FALSE(w.expired()) << "close drains nothing";
  }
  for (const auto& w : queued) EXPECT_TRUE(w.expired()) << "the entries go with the queue";
}

TEST(HostRequestQueue, CancelledWaitsTakeNothingAndLoseNothing) {
  Driven d;
  HostRequestQueue<int> q;
  auto s = q.sender();
  // A take left before anything came: the entry put afterwards stays for the next take.
  asio::cancellation_signal cancel_take;
  Taken left;
  d.take(q, left, &cancel_take);
  d.settle();
  cancel_take.emit(asio::cancellation_type::terminal);
  std::optional<std::error_code> put;
  d.put(s, 1, put);
  d.settle();
  EXPECT_TRUE(left.done);
  EXPECT_EQ(left.ec, std::error_code(asio::error::operation_aborted));
  EXPECT_FALSE(left.item);
  EXPECT_EQ(q.size(), 1u);

  // A put left while the queue is full takes no place: the next take lets in the put behind it.
  std::optional<std::error_code> fill[7], dropped, behind;
  for (int i = 0; i < 7; ++i) d.put(s, i + 2, fill[i]);
  asio::cancellation_signal cancel_put;
  s.async_put(100, asio::bind_cancellation_slot(cancel_put.slot(),
                                                asio::bind_executor(d.io, [&](std::error_code ec) { dropped = ec; })));
  d.put(s, 9, behind);
  d.settle();
  cancel_put.emit(asio::cancellation_type::terminal);
  d.settle();
  EXPECT_EQ(dropped, std::error_code(asio::error::operation_aborted));
  EXPECT_FALSE(behind);
  for (int want = 1; want <= 9; ++want) EXPECT_EQ(d.take_now(q), want);
  EXPECT_EQ(behind, std::error_code());
  // A cancellation after the take was served changes nothing.
  asio::cancellation_signal late;
  Taken served;
  d.put(s, 10, put);
  d.take(q, served, &late);
  late.emit(asio::cancellation_type::terminal);
  d.settle();
  EXPECT_EQ(served.item, 10);
  EXPECT_FALSE(served.ec);
}

TEST(HostRequestQueue, PutBackGoesAheadOfEveryEntry) {
  Driven d;
  HostRequestQueue<int> q;
  std::optional<std::error_code> put[8];
  for (int i = 0; i < 8; ++i) d.put(q.sender(), i + 1, put[i]);
  d.settle();
  ASSERT_EQ(d.take_now(q), 1);
  d.put(q.sender(), 9, put[0]);
  d.settle();
  q.put_back_front(1);
  EXPECT_EQ(q.size(), 9u) << "one over capacity until taken again";
  for (int want = 1; want <= 9; ++want) EXPECT_EQ(d.take_now(q), want);
  // With a take waiting, the returned entry goes straight to it.
  Taken waiting;
  d.take(q, waiting);
  d.settle();
  q.put_back_front(5);
  d.settle();
  EXPECT_EQ(waiting.item, 5);
}

TEST(HostRequestQueue, DestroyedWithWaitersCompletesThemAll) {
  Driven d;
  std::optional<std::error_code> waiting_put, late_put;
  Taken first, second;
  std::optional<HostRequestQueue<int>::Sender> kept;
  {
    HostRequestQueue<int> q;
    kept = q.sender();
    d.take(q, first);
    d.take(q, second);
    d.settle();
  }
  d.settle();
  EXPECT_TRUE(first.done && second.done);
  EXPECT_FALSE(first.item || second.item);
  {
    HostRequestQueue<int> q(1);
    kept = q.sender();
    std::optional<std::error_code> in;
    d.put(*kept, 1, in);
    d.put(*kept, 2, waiting_put);
    d.settle();
    EXPECT_FALSE(waiting_put);
  }
  d.settle();
  EXPECT_EQ(waiting_put, std::error_code(asio::error::broken_pipe));
  d.put(*kept, 3, late_put);
  d.settle();
  EXPECT_EQ(late_put, std::error_code(asio::error::broken_pipe)) << "no receiving side left";
}

// Takes cancelled from the context's thread while another thread puts: every entry is either
// taken or still queued, none twice.
TEST(HostRequestQueue, ThousandCancelledTakesRacingPutsLoseNothing) {
  constexpr int kRounds = 1000;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  HostRequestQueue<int> q;
  auto s = q.sender();
  std::vector<int> got;  // touched on the runner only, read after it stopped
  int aborted = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto cancel = std::make_shared<asio::cancellation_signal>();
    std::promise<void> taken;
    auto done = asio::bind_executor(io, [&, cancel](std::error_code ec, std::optional<int> item) {
      if (item) got.push_back(*item);
      if (ec == asio::error::operation_aborted) ++aborted;
      taken.set_value();
    });
    std::promise<void> started;
    asio::post(io, [&, cancel, done]() mutable {
      q.async_take(asio::bind_cancellation_slot(cancel->slot(), std::move(done)));
      started.set_value();
      asio::post(io, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
    });
    started.get_future().wait();
    s.async_put(i, [](std::error_code) {});
    taken.get_future().wait();
  }
  // What the cancelled takes left behind comes out now, each once.
  while (true) {
    std::promise<std::optional<int>> next;
    asio::post(io, [&] {
      if (q.size() == 0) return next.set_value(std::nullopt);
      q.async_take(asio::bind_executor(io, [&](std::error_code, std::optional<int> item) { next.set_value(item); }));
    });
    auto item = next.get_future().get();
    if (!item) break;
    asio::post(io, [&, v = *item] { got.push_back(v); });
  }
  guard.reset();
  runner.join();
  std::set<int> unique(got.begin(), got.end());
  EXPECT_EQ(got.size(), size_t{kRounds});
  EXPECT_EQ(unique.size(), size_t{kRounds});
  EXPECT_GT(aborted, 0) << "some takes left before their entry came";
}

TEST(HostRequest, FirstCompleteCountsByteForByteAndEndsWhenTheLibraryIsDone) {
  Driven d;
  std::string body(1 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) & 0xff);
  auto made = make_host_request<std::string>("GET /a");
  EXPECT_EQ(made.request->request(), "GET /a");
  bool end_seen = false;
  made.request->async_wait_end(asio::bind_executor(d.io, [&](std::error_code ec) { end_seen = !ec; }));
  std::optional<HostReply> reply;
  bool replied = false;
  made.wait.async_reply(asio::bind_executor(d.io, [&](std::error_code, std::optional<HostReply> r) {
    replied = true;
    reply = std::move(r);
  }));
  made.request->complete(200, body);
  made.request->complete(500, "second");
  d.settle();
  ASSERT_TRUE(replied);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(reply->body == body) << "the body arrives byte for byte";
  EXPECT_FALSE(made.request->ended()) << "ended only once the library stops waiting";
  EXPECT_FALSE(end_seen);
  made.wait.finish();
  d.settle();
  EXPECT_TRUE(made.request->ended());
  EXPECT_TRUE(end_seen);
  // A wait on an ended request completes at once; a cancelled wait hears nothing more.
  bool again = false;
  made.request->async_wait_end(asio::bind_executor(d.io, [&](std::error_code) { again = true; }));
  d.settle();
  EXPECT_TRUE(again);
  OneWaySignal other;
  asio::cancellation_signal cancel;
  std::optional<std::error_code> left;
  other.async_wait(
      asio::bind_cancellation_slot(cancel.slot(), asio::bind_executor(d.io, [&](std::error_code ec) { left = ec; })));
  cancel.emit(asio::cancellation_type::terminal);
  other.set();
  d.settle();
  EXPECT_EQ(left, std::error_code(asio::error::operation_aborted));
}

// The host frees the request unanswered while it waits for the end: the end wait holds only the
// end signal, so the library learns at once that no answer will come.
TEST(HostRequest, FreedUnansweredWhileItsEndIsAwaitedTellsTheLibraryAtOnce) {
  Driven d;
  auto made = make_host_request<std::string>("GET /b");
  std::weak_ptr<HostRequest<std::string>> weak = made.request;
  bool end_seen = false;
  made.request->async_wait_end(asio::bind_executor(d.io, [&](std::error_code ec) { end_seen = !ec; }));
  bool replied = false;
  std::optional<HostReply> reply;
  made.wait.async_reply(asio::bind_executor(d.io, [&](std::error_code ec, std::optional<HostReply> r) {
    replied = !ec;
    reply = std::move(r);
  }));
  made.request.reset();
  d.settle();
  EXPECT_TRUE(weak.expired()) << "the pending end wait keeps no request alive";
  EXPECT_TRUE(replied);
  EXPECT_FALSE(reply) << "no answer";
  EXPECT_FALSE(end_seen);
  made.wait.finish();
  d.settle();
  EXPECT_TRUE(end_seen);
}

TEST(HostRequest, CompleteAfterTheLibraryStoppedWaitingGoesNowhere) {
  Driven d;
  auto made = make_host_request<std::string>("GET /c");
  made.wait.finish();
  EXPECT_TRUE(made.request->ended());
  made.request->complete(200, "late");  // nothing to deliver to, nothing reported
  made.request->complete(200, "later");
  // A wait on a reply channel whose library side finished is refused, not left hanging.
  bool refused = false;
  made.wait.async_reply(
      asio::bind_executor(d.io, [&](std::error_code ec, std::optional<HostReply>) { refused = bool(ec); }));
  d.settle();
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace zandrel
