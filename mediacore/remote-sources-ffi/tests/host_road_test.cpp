// The host's HTTP road through the exports, as a host program drives it: requests taken with
// next_request, read, answered, freed and ended; the library's side is a probe operation
// sending one request through the client's road.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "host_transport/scripted_transport_host.h"
#include "http_peer/http_peer.h"
#include "remote_sources_ffi_types.h"
#include "sources_host.h"
#include "sources_probe_harness.h"
#include "sources_probe_types.h"
#include "zandrel/ffi/wire.h"

namespace {
namespace host_road_test {

using zandrel::ffi::Bytes;
namespace rf = zandrel::remote_sources_ffi;

zandrel::harness::SourcesProbeApi& probe() {
  static zandrel::harness::SourcesProbeApi a(sources_host::sources_test_library());
  return a;
}

using namespace sources_host;
using namespace sources_host::errors;
HostbindBuffer text_buf(const std::string& s) { return to_buf(s); }

std::string text_of(HostbindBuffer b) { return take_text(b); }

uint64_t clone_client(uint64_t c) {
  Status st;
  return api().hostbind_remote_sources_ffi_fn_clone_sourcesclient(c, &st);
}
uint64_t clone_request(uint64_t r) {
  Status st;
  return api().hostbind_remote_sources_ffi_fn_clone_sourceshttprequest(r, &st);
}
void free_request(uint64_t r) {
  Status st;
  api().hostbind_remote_sources_ffi_fn_free_sourceshttprequest(r, &st);
}

// The library's side: one probe request in flight. With `shared`, it is given a reference of
// that cancellation instead of its own.
struct Send {
  uint64_t future = 0;
  uint64_t cancellation = 0;
  Send(uint64_t client, const std::string& method, const std::map<std::string, std::string>& headers,
       const std::optional<Bytes>& body, const std::string& uri = "http://127.0.0.1:9/x?y=1", uint64_t shared = 0) {
    Status st;
    cancellation = shared ? api().hostbind_remote_sources_ffi_fn_clone_sourcescancellation(shared, &st)
                          : api().hostbind_remote_sources_ffi_fn_constructor_sourcescancellation_new(&st);
    future = probe().hostbind_sources_probe_fn_func_probe_send(
        clone_client(client), text_buf(method), text_buf(uri), value_buf(headers), value_buf(body),
        api().hostbind_remote_sources_ffi_fn_clone_sourcescancellation(cancellation, &st));
  }
  Send(const Send&) = delete;
  Send& operator=(const Send&) = delete;
  ~Send() {
    if (future) probe().ffi_sources_probe_hostbind_future_free_buffer(future);
    Status st;
    if (cancellation) api().hostbind_remote_sources_ffi_fn_free_sourcescancellation(cancellation, &st);
  }
  void cancel() {
    Status st;
    api().hostbind_remote_sources_ffi_fn_method_sourcescancellation_cancel(
        api().hostbind_remote_sources_ffi_fn_clone_sourcescancellation(cancellation, &st), &st);
  }
  // The reply, or the error's bytes.
  std::variant<zandrel::sources_probe::ProbeReply, Bytes> result() {
    Ready r;
    EXPECT_TRUE(r.wait(probe().ffi_sources_probe_hostbind_future_poll_buffer, future));
    Status st;
    HostbindBuffer out = probe().ffi_sources_probe_hostbind_future_complete_buffer(future, &st);
    if (st.st.code == 1) return st.error();
    EXPECT_EQ(st.st.code, 0) << st.message();
    return zandrel::ffi::decode<zandrel::sources_probe::ProbeReply>(take(out));
  }
};

// The next request the host is given (0: none).
uint64_t next_request(uint64_t client) {
  const uint64_t f = api().hostbind_remote_sources_ffi_fn_method_sourcesclient_next_request(clone_client(client));
  Ready r;
  EXPECT_TRUE(r.wait(api().ffi_remote_sources_ffi_hostbind_future_poll_buffer, f));
  Status st;
  HostbindBuffer out = api().ffi_remote_sources_ffi_hostbind_future_complete_buffer(f, &st);
  api().ffi_remote_sources_ffi_hostbind_future_free_buffer(f);
  EXPECT_EQ(st.st.code, 0);
  return zandrel::ffi::decode<std::optional<uint64_t>>(take(out)).value_or(0);
}

// Whether the request's `ended` completes (within the wait's limit).
bool ended(uint64_t request, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const uint64_t f = api().hostbind_remote_sources_ffi_fn_method_sourceshttprequest_ended(clone_request(request));
  Ready r;
  const bool done = r.wait(api().ffi_remote_sources_ffi_hostbind_future_poll_void, f, limit);
  api().ffi_remote_sources_ffi_hostbind_future_free_void(f);
  return done;
}

// The transport's deadline is an hour away: a request that ends here, ends by what the host or
// the operation did (the request helper's own 12 s still bounds each operation).
class HostRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    Status st;
    client_ = probe().hostbind_sources_probe_fn_func_probe_host_client(3600 * 1000, &st);
    ASSERT_EQ(st.st.code, 0);
  }
  void TearDown() override {
    Status st;
    api().hostbind_remote_sources_ffi_fn_method_sourcesclient_close_transport(clone_client(client_), &st);
    api().hostbind_remote_sources_ffi_fn_free_sourcesclient(client_, &st);
  }
  uint64_t client_ = 0;
};

TEST(HostRoadWithoutTransport, NextRequestIsNoneAtOnceAndCloseDoesNothing) {
  Status st;
  const uint64_t client = probe().hostbind_sources_probe_fn_func_probe_client(0, &st);
  EXPECT_EQ(next_request(client), 0u);
  api().hostbind_remote_sources_ffi_fn_method_sourcesclient_close_transport(clone_client(client), &st);
  EXPECT_EQ(st.st.code, 0);
  api().hostbind_remote_sources_ffi_fn_free_sourcesclient(client, &st);
  EXPECT_EQ(st.st.code, 0);
  Status null_free;
  api().hostbind_remote_sources_ffi_fn_free_sourcesclient(0, &null_free);
  ASSERT_EQ(null_free.st.code, 2);
  EXPECT_EQ(null_free.message(), "assertion failed: !ptr.is_null()");
}

TEST_F(HostRoad, ARequestIsReadAsBuiltAndItsAnswerArrivesExactly) {
  Bytes megabyte(1 << 20);
  for (size_t i = 0; i < megabyte.size(); ++i) megabyte[i] = static_cast<uint8_t>(i * 7);
  Send send(client_, "PROPFIND", {{"depth", "1"}, {"x-raw", "a\rb"}}, Bytes{'{', '}'});
  const uint64_t request = next_request(client_);
  ASSERT_NE(request, 0u);
  Status st;
  EXPECT_EQ(text_of(api().hostbind_remote_sources_ffi_fn_method_sourceshttprequest_method(clone_request(request), &st)),
            "PROPFIND");
  EXPECT_EQ(text_of(api().hostbind_remote_sources_ffi_fn_method_sourceshttprequest_uri(clone_request(request), &st)),
            "http://127.0.0.1:9/x?y=1");
  const auto headers = zandrel::ffi::decode<std::map<std::string, std::string>>(
      take(api().hostbind_remote_sources_ffi_fn_method_sourceshttprequest_headers(clone_request(request), &st)));
  EXPECT_EQ(headers, (std::map<std::string, std::string>{{"depth", "1"}, {"x-raw", "a\rb"}}))
      << "the host gets the headers unexamined";
  EXPECT_EQ(zandrel::ffi::decode<std::optional<Bytes>>(
                take(api().hostbind_remote_sources_ffi_fn_method_sourceshttprequest_body(clone_request(request), &st))),
            (Bytes{'{', '}'}));
  EXPECT_FALSE(ended(request, std::chrono::milliseconds(0)));

  // Three bytes past the body: the argument fails and the request can still be answered.
  Bytes padded = zandrel::ffi::encode(megabyte);
  padded.insert(padded.end(), {1, 2, 3});
  Status junk;
  api().hostbind_remote_sources_ffi_fn_method_sourceshttprequest_complete(clone_request(request), 207, to_buf(padded),
                                                                          &junk);
  ASSERT_EQ(junk.st.code, 2);
  EXPECT_EQ(junk.message(), "Failed to convert arg 'body': junk data left in buffer after lifting (count: 3)");

  api().hostbind_remote_sources_ffi_fn_method_sourceshttprequest_complete(clone_request(request), 207,
                                                                          value_buf(megabyte), &st);
  api().hostbind_remote_sources_ffi_fn_method_sourceshttprequest_complete(clone_request(request), 500,
                                                                          value_buf(Bytes{'x'}), &st);
  const auto r = send.result();
  ASSERT_TRUE(std::holds_alternative<zandrel::sources_probe::ProbeReply>(r));
  EXPECT_EQ(std::get<0>(r).status, 207) << "the first answer counts";
  EXPECT_EQ(std::get<0>(r).body, megabyte);
  EXPECT_TRUE(ended(request));
  free_request(request);
}

TEST_F(HostRoad, AFailedOrAbandonedRequestIsUnavailableAtOnce) {
  {
    Send send(client_, "GET", {}, std::nullopt);
    const uint64_t request = next_request(client_);
    ASSERT_NE(request, 0u);
    Status st;
    EXPECT_FALSE(zandrel::ffi::decode<std::optional<Bytes>>(
        take(api().hostbind_remote_sources_ffi_fn_method_sourceshttprequest_body(clone_request(request), &st))));
    api().hostbind_remote_sources_ffi_fn_method_sourceshttprequest_complete(clone_request(request), 0,
                                                                            value_buf(Bytes{'x'}), &st);
    EXPECT_EQ(std::get<Bytes>(send.result()), kUnavailable) << "status 0";
    free_request(request);
  }
  {
    // Freed unanswered while the host still waits for its end: the deadline is 12 s away.
    Send send(client_, "GET", {}, std::nullopt);
    const uint64_t request = next_request(client_);
    ASSERT_NE(request, 0u);
    const uint64_t end_wait =
        api().hostbind_remote_sources_ffi_fn_method_sourceshttprequest_ended(clone_request(request));
    free_request(request);
    EXPECT_EQ(std::get<Bytes>(send.result()), kUnavailable);
    Ready r;
    EXPECT_TRUE(r.wait(api().ffi_remote_sources_ffi_hostbind_future_poll_void, end_wait));
    api().ffi_remote_sources_ffi_hostbind_future_free_void(end_wait);
  }
}

TEST_F(HostRoad, ACancelWhileTheHostHoldsTheRequestEndsItAndALateAnswerIsIgnored) {
  Send send(client_, "GET", {}, std::nullopt);
  const uint64_t request = next_request(client_);
  ASSERT_NE(request, 0u);
  send.cancel();
  EXPECT_EQ(std::get<Bytes>(send.result()), kCancelled);
  EXPECT_TRUE(ended(request));
  Status st;
  api().hostbind_remote_sources_ffi_fn_method_sourceshttprequest_complete(clone_request(request), 200,
                                                                          value_buf(Bytes{'x'}), &st);
  EXPECT_EQ(st.st.code, 0);
  free_request(request);
}

TEST_F(HostRoad, ARequestWhoseTakeTheHostCancelledIsHandedOutNext) {
  Send send(client_, "GET", {}, std::nullopt);
  // Ready, then cancelled and freed without completion: the request goes back.
  const uint64_t f = api().hostbind_remote_sources_ffi_fn_method_sourcesclient_next_request(clone_client(client_));
  Ready r;
  ASSERT_TRUE(r.wait(api().ffi_remote_sources_ffi_hostbind_future_poll_buffer, f));
  api().ffi_remote_sources_ffi_hostbind_future_cancel_buffer(f);
  api().ffi_remote_sources_ffi_hostbind_future_free_buffer(f);
  const uint64_t request = next_request(client_);
  ASSERT_NE(request, 0u);
  EXPECT_FALSE(ended(request, std::chrono::milliseconds(0))) << "still waited for";
  Status st;
  api().hostbind_remote_sources_ffi_fn_method_sourceshttprequest_complete(clone_request(request), 204,
                                                                          value_buf(Bytes{}), &st);
  const auto got = send.result();
  ASSERT_TRUE(std::holds_alternative<zandrel::sources_probe::ProbeReply>(got));
  EXPECT_EQ(std::get<0>(got).status, 204);
  free_request(request);
}

// Given up while it waits (nothing queued yet), a take takes nothing and loses nothing: the two
// requests sent after it come out of the next two takes, once each. (Each exchange queues on its
// own strand, so the order of two calls is not fixed.)
TEST_F(HostRoad, ATakeTheHostGivesUpWhileItWaitsTakesNothing) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "freed");
    const uint64_t f = api().hostbind_remote_sources_ffi_fn_method_sourcesclient_next_request(clone_client(client_));
    if (cancel) api().ffi_remote_sources_ffi_hostbind_future_cancel_buffer(f);
    api().ffi_remote_sources_ffi_hostbind_future_free_buffer(f);
    Send first(client_, "GET", {{"n", "1"}}, std::nullopt);
    Send second(client_, "GET", {{"n", "2"}}, std::nullopt);
    std::set<std::string> seen;
    for (int i = 0; i < 2; ++i) {
      const uint64_t request = next_request(client_);
      ASSERT_NE(request, 0u);
      Status st;
      const auto headers = zandrel::ffi::decode<std::map<std::string, std::string>>(
          take(api().hostbind_remote_sources_ffi_fn_method_sourceshttprequest_headers(clone_request(request), &st)));
      seen.insert(headers.at("n"));
      EXPECT_FALSE(ended(request, std::chrono::milliseconds(0))) << "still waited for";
      api().hostbind_remote_sources_ffi_fn_method_sourceshttprequest_complete(clone_request(request), 200,
                                                                              value_buf(Bytes{}), &st);
      free_request(request);
    }
    EXPECT_EQ(seen, (std::set<std::string>{"1", "2"}));
    EXPECT_TRUE(std::holds_alternative<zandrel::sources_probe::ProbeReply>(first.result()));
    EXPECT_TRUE(std::holds_alternative<zandrel::sources_probe::ProbeReply>(second.result()));
  }
}

TEST_F(HostRoad, CloseEndsTheExchangeAndEveryLaterTake) {
  Send send(client_, "GET", {}, std::nullopt);
  const uint64_t request = next_request(client_);
  ASSERT_NE(request, 0u);
  Send queued(client_, "GET", {}, std::nullopt);
  Status st;
  api().hostbind_remote_sources_ffi_fn_method_sourcesclient_close_transport(clone_client(client_), &st);
  EXPECT_EQ(std::get<Bytes>(send.result()), kUnavailable);
  EXPECT_EQ(std::get<Bytes>(queued.result()), kUnavailable);
  EXPECT_TRUE(ended(request));
  EXPECT_EQ(next_request(client_), 0u);
  free_request(request);
}

using testing_support::HostAct;
using testing_support::ScriptedTransportHost;

uint64_t new_client(bool custom_transport) {
  Status st;
  return probe().hostbind_sources_probe_fn_func_probe_client(custom_transport ? 1 : 0, &st);
}
// A client whose host exchanges give up after `deadline`.
uint64_t short_client(std::chrono::milliseconds deadline) {
  Status st;
  return probe().hostbind_sources_probe_fn_func_probe_host_client(static_cast<uint32_t>(deadline.count()), &st);
}
void close_and_free(uint64_t client) {
  Status st;
  api().hostbind_remote_sources_ffi_fn_method_sourcesclient_close_transport(clone_client(client), &st);
  api().hostbind_remote_sources_ffi_fn_free_sourcesclient(client, &st);
}
void cancel(uint64_t cancellation) {
  Status st;
  api().hostbind_remote_sources_ffi_fn_method_sourcescancellation_cancel(
      api().hostbind_remote_sources_ffi_fn_clone_sourcescancellation(cancellation, &st), &st);
}
std::string uri_of(uint64_t request) {
  Status st;
  return text_of(api().hostbind_remote_sources_ffi_fn_method_sourceshttprequest_uri(clone_request(request), &st));
}
void complete(uint64_t request, uint16_t status, const Bytes& body) {
  Status st;
  api().hostbind_remote_sources_ffi_fn_method_sourceshttprequest_complete(clone_request(request), status,
                                                                          value_buf(body), &st);
  EXPECT_EQ(st.st.code, 0);
}
Bytes binary(size_t n, unsigned seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<uint8_t>(x);
  }
  return b;
}
std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The scripted host performs what the library built, by curl against a loopback peer, and the
// answer comes back byte for byte.
TEST(ScriptedHost, PerformsRequestsAsBuiltAndTheirAnswersComeBackExactly) {
  const Bytes megabyte = binary(1 << 20, 1);
  testing_support::HttpPeer peer([&](const testing_support::PeerRequest& r) {
    testing_support::PeerAnswer a;
    a.status = r.method == "PROPFIND" ? 207 : 200;
    a.body = r.target == "/big" ? as_text(megabyte) : r.method + " " + r.body;
    return a;
  });
  struct Case {
    std::string method, path;
    std::optional<Bytes> body;
    uint16_t status;
    Bytes answer;
  };
  const Bytes posted = binary(70000, 2);
  const std::vector<Case> cases = {
      {"GET", "/big", std::nullopt, 200, megabyte},
      {"POST", "/post", posted, 200,
       [&] {
         Bytes b{'P', 'O', 'S', 'T', ' '};
         b.insert(b.end(), posted.begin(), posted.end());
         return b;
       }()},
      {"PROPFIND", "/dav", Bytes{'<', '/', '>'}, 207,
       Bytes{'P', 'R', 'O', 'P', 'F', 'I', 'N', 'D', ' ', '<', '/', '>'}},
      {"PUT", "/empty", Bytes{}, 200, Bytes{'P', 'U', 'T', ' '}},
  };
  const uint64_t client = new_client(true);
  ScriptedTransportHost host(api(), client, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Send send(client, c.method, {{"x-probe", c.path}, {"depth", "1"}}, c.body, peer.url(c.path));
    const auto got = send.result();
    ASSERT_TRUE(std::holds_alternative<zandrel::sources_probe::ProbeReply>(got));
    EXPECT_EQ(std::get<0>(got).status, c.status);
    EXPECT_EQ(std::get<0>(got).body, c.answer);
  }
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(requests[i].method, cases[i].method);
    EXPECT_EQ(requests[i].header("x-probe"), cases[i].path);
    EXPECT_EQ(requests[i].header("depth"), "1");
    EXPECT_EQ(requests[i].header("accept"), "") << "only the library's headers go out";
    EXPECT_EQ(requests[i].body, as_text(cases[i].body.value_or(Bytes{})));
  }
  const auto seen = host.seen();
  ASSERT_EQ(seen.size(), cases.size());
  EXPECT_FALSE(seen[0].body) << "a GET without a body";
  EXPECT_EQ(seen[3].body, Bytes{}) << "an empty body is there and empty";
  host.stop();
  EXPECT_TRUE(host.loop_ended());
  close_and_free(client);
}

// What a host does wrong reaches the operation as the road defines it.
TEST(ScriptedHost, MisanswersEndTheOperationAsTheRoadDefines) {
  testing_support::HttpPeer peer([](const testing_support::PeerRequest&) {
    testing_support::PeerAnswer a;
    a.body = "first";
    return a;
  });
  struct Case {
    HostAct act;
    std::chrono::milliseconds deadline;
    std::variant<zandrel::sources_probe::ProbeReply, Bytes> expect;
  };
  const std::vector<Case> cases = {
      {HostAct::AnswerZero, std::chrono::seconds(12), kUnavailable},
      {HostAct::Free, std::chrono::seconds(12), kUnavailable},
      {HostAct::AnswerTwice, std::chrono::seconds(12),
       zandrel::sources_probe::ProbeReply{200, {'f', 'i', 'r', 's', 't'}}},
      {HostAct::Silent, std::chrono::milliseconds(200), kUnavailable},
      {HostAct::AnswerLate, std::chrono::milliseconds(200), kUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.act));
    const uint64_t client = short_client(c.deadline);
    {
      ScriptedTransportHost host(api(), client, [&](const testing_support::SeenHostRequest&) { return c.act; });
      Send send(client, "GET", {}, std::nullopt, peer.url("/"));
      const auto got = send.result();
      ASSERT_EQ(got.index(), c.expect.index());
      if (got.index() == 0) {
        EXPECT_EQ(std::get<0>(got).status, std::get<0>(c.expect).status);
        EXPECT_EQ(std::get<0>(got).body, std::get<0>(c.expect).body);
      } else {
        EXPECT_EQ(std::get<1>(got), std::get<1>(c.expect));
      }
      if (c.act == HostAct::AnswerLate) {
        ASSERT_TRUE(host.wait_done(1));
        EXPECT_EQ(host.seen()[0].answered, 200) << "answered after the end, and ignored";
      }
    }
    close_and_free(client);
  }
}

// The host stops (closes the transport) while it holds requests, performs them against a
// server that never answers, or waits for their end, and more wait for it: every operation
// ends, and nothing is left to the stopped loop.
TEST(ScriptedHost, StoppingWithRequestsPendingEndsThemAll) {
  testing_support::HttpPeer peer([](const testing_support::PeerRequest&) {
    testing_support::PeerAnswer a;
    a.stall_head = true;
    return a;
  });
  size_t stalled = 0;
  for (const HostAct act : {HostAct::Silent, HostAct::Perform, HostAct::AnswerLate}) {
    SCOPED_TRACE(static_cast<int>(act));
    const uint64_t client = new_client(true);
    std::vector<std::unique_ptr<Send>> sends;
    {
      ScriptedTransportHost host(api(), client, [&](const testing_support::SeenHostRequest&) { return act; });
      for (int i = 0; i < 12; ++i) {
        sends.push_back(std::make_unique<Send>(client, "GET", std::map<std::string, std::string>{}, std::nullopt,
                                               peer.url("/stall")));
      }
      ASSERT_TRUE(host.wait_seen(8));
      if (act == HostAct::Perform) {
        stalled += 8;
        ASSERT_TRUE(peer.wait_requests(stalled)) << "curl is under way";
      }
    }
    for (auto& s : sends) EXPECT_EQ(std::get<Bytes>(s->result()), kUnavailable);
    EXPECT_EQ(next_request(client), 0u);
    close_and_free(client);
  }
}

// A cancellation set before the call: no request reaches the host or the network. The next
// request of the same road is the first one anybody sees.
TEST(CancellableRoad, CancelledBeforeTheCallSendsNothing) {
  testing_support::HttpPeer peer([](const testing_support::PeerRequest&) { return testing_support::PeerAnswer{}; });
  for (const bool custom : {false, true}) {
    SCOPED_TRACE(custom ? "host road" : "native road");
    const uint64_t client = new_client(custom);
    std::optional<ScriptedTransportHost> host;
    if (custom) host.emplace(api(), client, nullptr);
    Status st;
    const uint64_t token = api().hostbind_remote_sources_ffi_fn_constructor_sourcescancellation_new(&st);
    cancel(token);
    Send cancelled(client, "GET", {}, std::nullopt, peer.url("/cancelled"), token);
    EXPECT_EQ(std::get<Bytes>(cancelled.result()), kCancelled);
    Send after(client, "GET", {}, std::nullopt, peer.url("/after"));
    EXPECT_TRUE(std::holds_alternative<zandrel::sources_probe::ProbeReply>(after.result()));
    if (host) {
      ASSERT_EQ(host->seen_count(), 1u);
      EXPECT_EQ(host->seen()[0].uri, peer.url("/after"));
      host->stop();
    }
    api().hostbind_remote_sources_ffi_fn_free_sourcescancellation(token, &st);
    close_and_free(client);
  }
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/after");
  EXPECT_EQ(requests[1].target, "/after");
}

// One cancellation given to two operations; the host frees its own handle of it, and a cancel
// through another reference still ends both, and both requests end.
TEST_F(HostRoad, OneCancellationEndsEveryOperationItWasGivenToAfterAHandleOfItIsFreed) {
  Status st;
  const uint64_t token = api().hostbind_remote_sources_ffi_fn_constructor_sourcescancellation_new(&st);
  const uint64_t other = api().hostbind_remote_sources_ffi_fn_clone_sourcescancellation(token, &st);
  Send a(client_, "GET", {}, std::nullopt, "http://127.0.0.1:9/a", token);
  Send b(client_, "GET", {}, std::nullopt, "http://127.0.0.1:9/b", token);
  const uint64_t first = next_request(client_);
  const uint64_t second = next_request(client_);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  api().hostbind_remote_sources_ffi_fn_free_sourcescancellation(token, &st);
  api().hostbind_remote_sources_ffi_fn_free_sourcescancellation(std::exchange(a.cancellation, 0), &st);
  EXPECT_FALSE(ended(first, std::chrono::milliseconds(0)));
  cancel(other);
  EXPECT_EQ(std::get<Bytes>(a.result()), kCancelled);
  EXPECT_EQ(std::get<Bytes>(b.result()), kCancelled);
  EXPECT_TRUE(ended(first));
  EXPECT_TRUE(ended(second));
  api().hostbind_remote_sources_ffi_fn_free_sourcescancellation(other, &st);
  free_request(first);
  free_request(second);
}

// The host drops its pending call: the operation runs on, its request still comes to the host
// and is waited for, and the library takes the answer.
TEST_F(HostRoad, ADroppedCallRunsOnAndItsRequestIsStillAnswered) {
  Send send(client_, "GET", {}, std::nullopt);
  probe().ffi_sources_probe_hostbind_future_free_buffer(std::exchange(send.future, 0));
  const uint64_t request = next_request(client_);
  ASSERT_NE(request, 0u);
  EXPECT_FALSE(ended(request, std::chrono::milliseconds(0))) << "still waited for";
  complete(request, 200, Bytes{'o', 'k'});
  EXPECT_TRUE(ended(request)) << "the answer was taken";
  free_request(request);
}

// The library's own client stalled in a dripping body: the cancel ends it while the peer still
// drips, and the connection is let go.
TEST(CancellableRoad, ACancelEndsANativeStall) {
  testing_support::HttpPeer peer([](const testing_support::PeerRequest&) {
    testing_support::PeerAnswer a;
    a.body = std::string(100000, 'd');
    a.drip = std::pair{size_t{1}, std::chrono::milliseconds(100)};
    return a;
  });
  const uint64_t client = new_client(false);
  Send send(client, "GET", {}, std::nullopt, peer.url("/drip"));
  ASSERT_TRUE(peer.wait_requests(1));
  send.cancel();
  // Unavailable would be a time-out of the library's own; the drip lasts hours.
  EXPECT_EQ(std::get<Bytes>(send.result()), kCancelled);
  EXPECT_TRUE(peer.wait_connections_ended(1));
  close_and_free(client);
}

// The ceiling of a reply body holds on both roads: exactly 32 MiB is whole, one byte more is
// refused.
TEST(CancellableRoad, ABodyPastTheCeilingIsAnInvalidResponseOnBothRoads) {
  constexpr size_t kCeiling = size_t{32} << 20;
  const std::string whole(kCeiling, 'w');
  const std::string over(kCeiling + 1, 'o');
  testing_support::HttpPeer peer([&](const testing_support::PeerRequest& r) {
    testing_support::PeerAnswer a;
    a.body = r.target == "/whole" ? whole : over;
    return a;
  });
  for (const bool custom : {false, true}) {
    SCOPED_TRACE(custom ? "host road" : "native road");
    const uint64_t client = new_client(custom);
    std::optional<ScriptedTransportHost> host;
    if (custom) host.emplace(api(), client, nullptr);
    {
      Send send(client, "GET", {}, std::nullopt, peer.url("/whole"));
      const auto got = send.result();
      ASSERT_TRUE(std::holds_alternative<zandrel::sources_probe::ProbeReply>(got));
      EXPECT_EQ(std::get<0>(got).body.size(), kCeiling);
    }
    {
      Send send(client, "GET", {}, std::nullopt, peer.url("/over"));
      EXPECT_EQ(std::get<Bytes>(send.result()), kInvalidResponse);
    }
    if (host) host->stop();
    close_and_free(client);
  }
}

// Closing with three requests queued and one with the host: all four operations end, the one
// held ends, and nothing more is handed out though three stay queued.
TEST_F(HostRoad, CloseWithThreeQueuedAndOneOutEndsAllFourAndHandsOutNone) {
  Send out(client_, "GET", {}, std::nullopt, "http://127.0.0.1:9/out");
  const uint64_t held = next_request(client_);
  ASSERT_NE(held, 0u);
  std::vector<std::unique_ptr<Send>> queued;
  for (int i = 0; i < 3; ++i) {
    queued.push_back(std::make_unique<Send>(client_, "GET", std::map<std::string, std::string>{}, std::nullopt,
                                            "http://127.0.0.1:9/q" + std::to_string(i)));
  }
  Status st;
  api().hostbind_remote_sources_ffi_fn_method_sourcesclient_close_transport(clone_client(client_), &st);
  EXPECT_EQ(std::get<Bytes>(out.result()), kUnavailable);
  for (auto& q : queued) EXPECT_EQ(std::get<Bytes>(q->result()), kUnavailable);
  EXPECT_TRUE(ended(held));
  EXPECT_EQ(next_request(client_), 0u);
  EXPECT_EQ(next_request(client_), 0u);
  free_request(held);
}

// Takes made ready and then cancelled, a thousand times over eight queued requests: every
// request is still handed out exactly once, and answered.
TEST_F(HostRoad, AThousandTakesCancelledOnceReadyLoseNoRequest) {
  std::vector<std::unique_ptr<Send>> sends;
  for (int i = 0; i < 8; ++i) {
    sends.push_back(std::make_unique<Send>(client_, "GET", std::map<std::string, std::string>{}, std::nullopt,
                                           "http://127.0.0.1:9/r" + std::to_string(i)));
  }
  for (int i = 0; i < 1000; ++i) {
    const uint64_t f = api().hostbind_remote_sources_ffi_fn_method_sourcesclient_next_request(clone_client(client_));
    Ready r;
    ASSERT_TRUE(r.wait(api().ffi_remote_sources_ffi_hostbind_future_poll_buffer, f));
    api().ffi_remote_sources_ffi_hostbind_future_cancel_buffer(f);
    api().ffi_remote_sources_ffi_hostbind_future_free_buffer(f);
  }
  std::vector<std::string> uris;
  for (int i = 0; i < 8; ++i) {
    const uint64_t request = next_request(client_);
    ASSERT_NE(request, 0u);
    uris.push_back(uri_of(request));
    EXPECT_FALSE(ended(request, std::chrono::milliseconds(0)));
    complete(request, static_cast<uint16_t>(200 + i), Bytes{});
    free_request(request);
  }
  std::sort(uris.begin(), uris.end());
  for (int i = 0; i < 8; ++i) EXPECT_EQ(uris[static_cast<size_t>(i)], "http://127.0.0.1:9/r" + std::to_string(i));
  for (auto& s : sends) EXPECT_TRUE(std::holds_alternative<zandrel::sources_probe::ProbeReply>(s->result()));
}

// One exchange straight through a client's host transport, with no request helper (and its own
// 12 s) around it: only the host, the close or the transport's deadline ends it.
struct Exchange {
  uint64_t future = 0;
  Exchange(uint64_t client, const std::string& uri) {
    future = probe().hostbind_sources_probe_fn_func_probe_exchange(clone_client(client), text_buf(uri));
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() { probe().ffi_sources_probe_hostbind_future_free_buffer(future); }
  std::variant<zandrel::sources_probe::ProbeReply, Bytes> result() {
    Ready r;
    EXPECT_TRUE(r.wait(probe().ffi_sources_probe_hostbind_future_poll_buffer, future));
    Status st;
    HostbindBuffer out = probe().ffi_sources_probe_hostbind_future_complete_buffer(future, &st);
    if (st.st.code == 1) return st.error();
    EXPECT_EQ(st.st.code, 0) << st.message();
    return zandrel::ffi::decode<zandrel::sources_probe::ProbeReply>(take(out));
  }
};

// The deadline is an hour away, so every end here comes from what the host did, at once. An
// `ended` the host awaits holds only the end signal: a request freed meanwhile still tells its
// exchange.
TEST(HostRoadEnds, WhatTheHostDoesEndsTheExchangeAtOnce) {
  constexpr auto kHour = std::chrono::hours(1);
  using Reply = zandrel::sources_probe::ProbeReply;
  const struct {
    const char* name;
    std::function<void(uint64_t client, uint64_t& request)> host;
    std::variant<Reply, Bytes> expected;
  } cases[] = {
      {"answered",
       [](uint64_t, uint64_t& r) {
         complete(r, 200, Bytes{'o', 'k'});
       },
       Reply{200, Bytes{'o', 'k'}}},
      {"answered with status 0", [](uint64_t, uint64_t& r) { complete(r, 0, Bytes{'x'}); }, kUnavailable},
      {"freed unanswered", [](uint64_t, uint64_t& r) { free_request(std::exchange(r, 0)); }, kUnavailable},
      {"closed while the host holds it",
       [](uint64_t c, uint64_t&) {
         Status st;
         api().hostbind_remote_sources_ffi_fn_method_sourcesclient_close_transport(clone_client(c), &st);
       },
       kUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t client = short_client(kHour);
    Exchange exchange(client, "http://127.0.0.1:9/one");
    uint64_t request = next_request(client);
    ASSERT_NE(request, 0u);
    const uint64_t end_wait =
        api().hostbind_remote_sources_ffi_fn_method_sourceshttprequest_ended(clone_request(request));
    c.host(client, request);
    EXPECT_EQ(exchange.result(), c.expected);
    Ready r;
    EXPECT_TRUE(r.wait(api().ffi_remote_sources_ffi_hostbind_future_poll_void, end_wait));
    api().ffi_remote_sources_ffi_hostbind_future_free_void(end_wait);
    if (request) {
      // Still the host's: read after its end, and answered late to no effect.
      EXPECT_EQ(uri_of(request), "http://127.0.0.1:9/one");
      complete(request, 201, Bytes{'l', 'a', 't', 'e'});
      free_request(request);
    }
    close_and_free(client);
  }
}

// Two takes waiting and one request: the take that came first gets it, the other goes on waiting
// and yields none once the transport is closed.
// The host's client handle going is no close: a take waits on until it is given up.
TEST(HostRoadEnds, APendingTakeOutlivesTheHostsClientHandle) {
  const uint64_t client = short_client(std::chrono::hours(1));
  const uint64_t waiting = api().hostbind_remote_sources_ffi_fn_method_sourcesclient_next_request(clone_client(client));
  Status st;
  api().hostbind_remote_sources_ffi_fn_free_sourcesclient(client, &st);
  Ready r;
  EXPECT_FALSE(
      r.wait(api().ffi_remote_sources_ffi_hostbind_future_poll_buffer, waiting, std::chrono::milliseconds(100)))
      << "the take ended as if the transport were closed";
  api().ffi_remote_sources_ffi_hostbind_future_cancel_buffer(waiting);
  EXPECT_TRUE(r.wait(api().ffi_remote_sources_ffi_hostbind_future_poll_buffer, waiting));
  HostbindBuffer out = api().ffi_remote_sources_ffi_hostbind_future_complete_buffer(waiting, &st);
  EXPECT_EQ(st.st.code, 3);
  EXPECT_EQ(out.data, nullptr);
  api().ffi_remote_sources_ffi_hostbind_future_free_buffer(waiting);
}

TEST(HostRoadEnds, TwoWaitingTakesShareNoRequest) {
  const uint64_t client = short_client(std::chrono::hours(1));
  const uint64_t first = api().hostbind_remote_sources_ffi_fn_method_sourcesclient_next_request(clone_client(client));
  const uint64_t second = api().hostbind_remote_sources_ffi_fn_method_sourcesclient_next_request(clone_client(client));
  Exchange exchange(client, "http://127.0.0.1:9/one");
  Ready r;
  ASSERT_TRUE(r.wait(api().ffi_remote_sources_ffi_hostbind_future_poll_buffer, first));
  Status st;
  const uint64_t request = zandrel::ffi::decode<std::optional<uint64_t>>(
                               take(api().ffi_remote_sources_ffi_hostbind_future_complete_buffer(first, &st)))
                               .value_or(0);
  ASSERT_NE(request, 0u);
  complete(request, 200, Bytes{'o', 'k'});
  EXPECT_EQ(exchange.result(), (std::variant<zandrel::sources_probe::ProbeReply, Bytes>(
                                   zandrel::sources_probe::ProbeReply{200, Bytes{'o', 'k'}})));
  free_request(request);
  api().hostbind_remote_sources_ffi_fn_method_sourcesclient_close_transport(clone_client(client), &st);
  Ready later;
  ASSERT_TRUE(later.wait(api().ffi_remote_sources_ffi_hostbind_future_poll_buffer, second));
  Status none;
  EXPECT_FALSE(zandrel::ffi::decode<std::optional<uint64_t>>(
      take(api().ffi_remote_sources_ffi_hostbind_future_complete_buffer(second, &none))));
  api().ffi_remote_sources_ffi_hostbind_future_free_buffer(first);
  api().ffi_remote_sources_ffi_hostbind_future_free_buffer(second);
  close_and_free(client);
}

// Closing with three requests queued and one with the host ends all four exchanges at once, with
// the deadline an hour away, and hands out none of the three.
TEST(HostRoadEnds, CloseEndsTheQueuedAndTheHeldAtOnce) {
  const uint64_t client = short_client(std::chrono::hours(1));
  Exchange out(client, "http://127.0.0.1:9/out");
  const uint64_t held = next_request(client);
  ASSERT_NE(held, 0u);
  std::vector<std::unique_ptr<Exchange>> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(std::make_unique<Exchange>(client, "http://127.0.0.1:9/q"));
  Status st;
  api().hostbind_remote_sources_ffi_fn_method_sourcesclient_close_transport(clone_client(client), &st);
  EXPECT_EQ(std::get<Bytes>(out.result()), kUnavailable);
  for (auto& q : queued) EXPECT_EQ(std::get<Bytes>(q->result()), kUnavailable);
  EXPECT_TRUE(ended(held));
  EXPECT_EQ(next_request(client), 0u);
  free_request(held);
  close_and_free(client);
}

// The real 12 s deadline with nine requests and a host that takes none: eight are queued, all
// nine end Unavailable, and the eight come out already ended before a tenth (run as a slow
// test of its own).
TEST(HostRoadDeadline, DISABLED_NineUnansweredRequestsWaitOutTheDeadline) {
  const uint64_t client = new_client(true);
  std::vector<std::unique_ptr<Send>> nine;
  for (int i = 0; i < 9; ++i) {
    nine.push_back(std::make_unique<Send>(client, "GET", std::map<std::string, std::string>{}, std::nullopt,
                                          "http://127.0.0.1:9/n" + std::to_string(i)));
  }
  for (auto& s : nine) EXPECT_EQ(std::get<Bytes>(s->result()), kUnavailable);
  Send tenth(client, "GET", {}, std::nullopt, "http://127.0.0.1:9/tenth");
  std::vector<std::string> queued;
  for (int i = 0; i < 8; ++i) {
    const uint64_t request = next_request(client);
    ASSERT_NE(request, 0u);
    queued.push_back(uri_of(request));
    // Already ended: nothing is left to end it, so its end comes without anything else happening
    // (the signal's waiters are told on a worker, so a wait of no time would race with that).
    EXPECT_TRUE(ended(request)) << queued.back();
    complete(request, 200, Bytes{});
    free_request(request);
  }
  const uint64_t last = next_request(client);
  ASSERT_NE(last, 0u);
  EXPECT_EQ(uri_of(last), "http://127.0.0.1:9/tenth");
  EXPECT_FALSE(ended(last, std::chrono::milliseconds(0)));
  complete(last, 200, Bytes{});
  free_request(last);
  EXPECT_TRUE(std::holds_alternative<zandrel::sources_probe::ProbeReply>(tenth.result()));
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ(std::unique(queued.begin(), queued.end()), queued.end()) << "eight different requests";
  close_and_free(client);
}

}  // namespace host_road_test
}  // namespace
