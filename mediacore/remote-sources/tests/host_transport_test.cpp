// The host's HTTP road of a sources client. Most tests run the exchanges and the host's calls on
// a context the test drives itself, with a short deadline given to the transport, so each step
// happens when the test says; the last ones put the host and the callers on threads of their own
// over the shared runtime.
#include "zandrel/remote_sources/host_transport.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <thread>

#include "zandrel/shared/io_runtime.h"

namespace zandrel::remote {
namespace {
namespace host_transport_test {

using Kind = SourcesErrorKind;
using Request = std::shared_ptr<SourcesHostRequest>;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

SourceRequest numbered(int i) {
  SourceRequest r;
  r.url = *parse_url("http://127.0.0.1:9/r" + std::to_string(i));
  return r;
}
std::string path_of(const Request& r) { return r->request().url.path; }

struct Sent {
  bool done = false;
  Outcome<SourceResponse> result;
};

struct Taken {
  bool done = false;
  std::optional<Request> request;
};

struct Rig {
  explicit Rig(milliseconds deadline)
      : transport(new_host_transport(HostTransportOptions{deadline, io.get_executor()})) {}

  // Whatever is still pending ends with the transport before the context goes.
  ~Rig() {
    transport.reset();
    io.poll();
  }

  HostAbandon send(int i, Sent& out) {
    return transport->start(numbered(i), [&out](Outcome<SourceResponse> r) {
      out.done = true;
      out.result = std::move(r);
    });
  }
  void take(Taken& out) {
    transport->async_next_request(asio::bind_executor(io, [&out](std::error_code, std::optional<Request> r) {
      out.done = true;
      out.request = std::move(r);
    }));
  }
  std::optional<Request> take_now() {
    Taken t;
    take(t);
    settle();
    EXPECT_TRUE(t.done);
    return t.request;
  }
  void settle() { io.poll(); }
  // Runs handlers until `done` holds; false when nothing became ready for 20 s.
  template <class Pred>
  bool run_until(Pred done) {
    while (!done()) {
      if (io.run_one_for(seconds(20)) == 0) return false;
    }
    return true;
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::shared_ptr<SourcesHostTransport> transport;
};

bool unavailable(const Sent& s) { return s.done && !s.result.ok() && s.result.error().kind == Kind::Unavailable; }

// Nine at once and a host that takes none: eight queued, the ninth waits for a permit, all nine
// give up at the deadline, and the eight queued reach the host later, already ended, ahead of
// any newer request.
TEST(SourcesHostTransport, NineWithNoTakerEndAtTheDeadlineAndTheQueuedComeOutEnded) {
  Rig rig(milliseconds(200));
  Sent sent[9];
  for (int i = 0; i < 9; ++i) rig.send(i, sent[i]);
  rig.settle();
  auto counts = rig.transport->counts();
  EXPECT_EQ(counts.queued, 8u);
  EXPECT_EQ(counts.permits_held, 8u);
  EXPECT_EQ(counts.waiting_for_permit, 1u);
  for (const auto& s : sent) EXPECT_FALSE(s.done);

  ASSERT_TRUE(rig.run_until([&] {
    for (const auto& s : sent) {
      if (!s.done) return false;
    }
    return true;
  }));
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(unavailable(sent[i])) << i;
  rig.settle();
  counts = rig.transport->counts();
  EXPECT_EQ(counts.queued, 8u) << "given up, still queued";
  EXPECT_EQ(counts.permits_held, 0u);
  EXPECT_EQ(counts.waiting_for_permit, 0u);
  for (const auto& q : rig.transport->queued()) EXPECT_TRUE(q->ended()) << path_of(q);

  Sent newer;
  rig.send(100, newer);
  rig.settle();
  for (int i = 0; i < 8; ++i) {
    auto r = rig.take_now();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(path_of(*r), "/r" + std::to_string(i));
    EXPECT_TRUE((*r)->ended());
    (*r)->complete(200, "too late");  // nobody waits: no effect
  }
  auto r = rig.take_now();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(path_of(*r), "/r100");
  EXPECT_FALSE((*r)->ended());
  (*r)->complete(204, "");
  rig.settle();
  ASSERT_TRUE(newer.done);
  ASSERT_TRUE(newer.result.ok()) << to_string(newer.result.error());
  EXPECT_EQ(newer.result->status, 204);
  EXPECT_TRUE((*r)->ended());
  EXPECT_FALSE(sent[0].result.ok()) << "the late answers changed nothing";
}

std::string binary_mebibyte() {
  std::string b(1 << 20, '\0');
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 131 + (i >> 9)) & 0xff);
  return b;
}

// What the host does with the request it took, and what the exchange yields; the deadline is
// an hour away, so whatever ends here ends at once.
TEST(SourcesHostTransport, AnswersOfTheHost) {
  const std::string big = binary_mebibyte();
  struct Case {
    const char* name;
    std::function<void(Request&)> host;
    std::optional<uint16_t> status;  // none: Unavailable
    std::string body;
  } cases[] = {
      {"200 with a binary mebibyte", [&](Request& r) { r->complete(200, big); }, 200, big},
      {"404 passes to the backends", [](Request& r) { r->complete(404, "gone"); }, 404, "gone"},
      {"status 0", [](Request& r) { r->complete(0, "body"); }, std::nullopt, ""},
      {"twice: the first counts",
       [](Request& r) {
         r->complete(201, "first");
         r->complete(500, "second");
       },
       201, "first"},
      {"freed unanswered", [](Request& r) { r.reset(); }, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(hours(1));
    Sent sent;
    rig.send(1, sent);
    rig.settle();
    auto r = rig.take_now();
    ASSERT_TRUE(r && *r);
    const OneWaySignal end = (*r)->end_signal();
    EXPECT_FALSE(end.is_set());
    // The host also waits for the end; that wait keeps no request alive (so freeing it still
    // tells the exchange at once).
    bool end_heard = false;
    (*r)->async_wait_end(asio::bind_executor(rig.io, [&](std::error_code ec) { end_heard = !ec; }));
    rig.settle();
    c.host(*r);
    rig.settle();
    EXPECT_TRUE(end_heard);
    ASSERT_TRUE(sent.done);
    if (c.status) {
      ASSERT_TRUE(sent.result.ok()) << to_string(sent.result.error());
      EXPECT_EQ(sent.result->status, *c.status);
      EXPECT_TRUE(sent.result->body == c.body);
    } else {
      EXPECT_TRUE(unavailable(sent));
    }
    EXPECT_TRUE(end.is_set());
    EXPECT_EQ(rig.transport->counts().permits_held, 0u);
  }
}

// close with three queued and one with the host: four Unavailable, four ended, and no take,
// waiting or later, hands out the three still queued.
TEST(SourcesHostTransport, CloseEndsEveryExchangeAndHandsOutNothing) {
  Rig rig(hours(1));
  Sent sent[4];
  for (int i = 0; i < 4; ++i) rig.send(i, sent[i]);
  rig.settle();
  auto with_host = rig.take_now();
  ASSERT_TRUE(with_host && *with_host);
  const auto queued = rig.transport->queued();
  ASSERT_EQ(queued.size(), 3u);

  rig.transport->close();
  rig.settle();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(unavailable(sent[i])) << i;
  EXPECT_TRUE((*with_host)->ended());
  for (const auto& q : queued) EXPECT_TRUE(q->ended()) << path_of(q);
  EXPECT_FALSE(rig.take_now()) << "none, with three queued";
  EXPECT_EQ(rig.transport->counts().queued, 3u);
  EXPECT_EQ(rig.transport->counts().permits_held, 0u);
  (*with_host)->complete(200, "late");

  // Later exchanges end at their first run, before a permit.
  Sent later;
  rig.send(9, later);
  rig.settle();
  EXPECT_TRUE(unavailable(later));
  EXPECT_EQ(rig.transport->counts().queued, 3u);
}

// An empty queue with a take waiting when the transport closes: the take yields none.
TEST(SourcesHostTransport, WaitingTakeYieldsNoneOnClose) {
  Rig rig(hours(1));
  Taken waiting;
  rig.take(waiting);
  rig.settle();
  EXPECT_FALSE(waiting.done);
  rig.transport->close();
  rig.settle();
  EXPECT_TRUE(waiting.done);
  EXPECT_FALSE(waiting.request);
}

// The caller gives up while its request is queued, through the request helper (a cancelled
// call) or the abandon handle: Cancelled, the permit goes back, and the request stays queued
// and reaches the host already ended.
TEST(SourcesHostTransport, AbandonedExchangesEndTheirRequests) {
  Rig rig(hours(1));
  const RequestTransport route{nullptr, rig.transport};
  asio::cancellation_signal cancel;
  bool done = false;
  Outcome<SourceResponse> result;
  send_request(numbered(1), route,
               asio::bind_cancellation_slot(cancel.slot(), asio::bind_executor(rig.io, [&](Outcome<SourceResponse> r) {
                                              done = true;
                                              result = std::move(r);
                                            })));
  rig.settle();
  ASSERT_EQ(rig.transport->counts().queued, 1u);
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(rig.run_until([&] { return done && rig.transport->counts().permits_held == 0; }));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, Kind::Cancelled);

  Sent abandoned;
  auto abandon = rig.send(2, abandoned);
  rig.settle();
  ASSERT_EQ(rig.transport->counts().queued, 2u);
  abandon();
  rig.settle();
  ASSERT_TRUE(abandoned.done);
  EXPECT_EQ(abandoned.result.error().kind, Kind::Cancelled);
  EXPECT_EQ(rig.transport->counts().permits_held, 0u);

  for (const char* path : {"/r1", "/r2"}) {
    auto r = rig.take_now();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(path_of(*r), path);
    EXPECT_TRUE((*r)->ended());
    (*r)->complete(200, "nobody waits");
  }
  rig.settle();
}

// The transport goes with exchanges in every state (waiting for a permit, queued, with the
// host): all of them end, the queued requests go with it, and the host's late answer is dropped.
TEST(SourcesHostTransport, DestroyedWithExchangesPendingEndsThemAll) {
  Rig rig(hours(1));
  Sent sent[10];
  for (int i = 0; i < 10; ++i) rig.send(i, sent[i]);
  rig.settle();
  auto with_host = rig.take_now();
  ASSERT_TRUE(with_host && *with_host);
  rig.settle();
  std::vector<std::weak_ptr<SourcesHostRequest>> queued;
  for (const auto& q : rig.transport->queued()) queued.push_back(q);
  EXPECT_EQ(queued.size(), 7u);
  EXPECT_EQ(rig.transport->counts().waiting_for_permit, 2u);

  rig.transport.reset();
  ASSERT_TRUE(rig.run_until([&] {
    for (const auto& s : sent) {
      if (!s.done) return false;
    }
    return true;
  }));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(unavailable(sent[i])) << i;
  for (const auto& w : queued) EXPECT_TRUE(w.expired());
  EXPECT_TRUE((*with_host)->ended());
  (*with_host)->complete(200, "late");
  rig.settle();
}

// ---- On the shared runtime, the host on threads of its own ------------------------------------

// Callers on several threads, one host loop answering each request with its own path; two host
// calls waiting at once never share a request, and both end with none on close.
TEST(SourcesHostTransport, HostLoopsOnThreadsAnswerEveryCaller) {
  auto transport = new_host_transport();
  const RequestTransport route{nullptr, transport};
  auto host_loop = [&] {
    int served = 0;
    for (;;) {
      // Completed on a worker of the runtime (asio's use_future would go through its process-wide
      // system context, which may still be signalled by a worker as the program exits).
      std::promise<std::optional<std::shared_ptr<SourcesHostRequest>>> taken;
      auto arrived = taken.get_future();
      transport->async_next_request(
          asio::bind_executor(std::get<IoRuntime*>(shared_io_runtime())->executor(),
                              [&taken](std::error_code, std::optional<std::shared_ptr<SourcesHostRequest>> r) {
                                taken.set_value(std::move(r));
                              }));
      auto next = arrived.get();
      if (!next) return served;
      (*next)->complete(200, path_of(*next));
      ++served;
    }
  };
  auto first_host = std::async(std::launch::async, host_loop);
  auto second_host = std::async(std::launch::async, host_loop);
  constexpr int kCallers = 12;
  std::vector<std::future<bool>> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.push_back(std::async(std::launch::async, [&, i] {
      for (int round = 0; round < 4; ++round) {
        const int n = i * 100 + round;
        auto r = send_request_blocking(numbered(n), route);
        if (!r.ok() || r->status != 200 || r->body != "/r" + std::to_string(n)) return false;
      }
      return true;
    }));
  }
  for (int i = 0; i < kCallers; ++i) EXPECT_TRUE(callers[static_cast<size_t>(i)].get()) << i;
  transport->close();
  EXPECT_EQ(first_host.get() + second_host.get(), kCallers * 4) << "each request served once";
  EXPECT_EQ(transport->counts().permits_held, 0u);
}

}  // namespace host_transport_test
}  // namespace
}  // namespace zandrel::remote
