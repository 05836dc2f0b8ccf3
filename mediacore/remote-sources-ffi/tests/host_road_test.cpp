// The host's HTTP road through the exports, as a host program drives it: requests taken with
// next_request, read, answered, freed and ended; the library's side is a probe operation
// sending one request through the client's road.

#include <condition_variable>
#include <cstdint>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "remote_sources_ffi_types.h"
#include "sources_host.h"
#include "sources_probe_harness.h"
#include "sources_probe_types.h"
#include "zandrel/ffi/wire.h"

namespace {
namespace host_road_test {

using zandrel::ffi::Bytes;
namespace rf = zandrel::remote_sources_ffi;

zandrel::harness::Library& lib() {
  static zandrel::harness::Library l(ZANDREL_SOURCES_TEST_LIBRARY);
  return l;
}
zandrel::harness::SourcesProbeApi& probe() {
  static zandrel::harness::SourcesProbeApi a(lib());
  return a;
}

}  // namespace host_road_test
}  // namespace

zandrel::harness::RemoteSourcesFfiApi& sources_host::api() {
  static zandrel::harness::RemoteSourcesFfiApi a(host_road_test::lib());
  return a;
}

namespace {
namespace host_road_test {

using namespace sources_host;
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

// The library's side: one probe request in flight.
struct Send {
  uint64_t future = 0;
  uint64_t cancellation = 0;
  Send(uint64_t client, const std::string& method, const std::map<std::string, std::string>& headers,
       const std::optional<Bytes>& body) {
    Status st;
    cancellation = api().hostbind_remote_sources_ffi_fn_constructor_sourcescancellation_new(&st);
    future = probe().hostbind_sources_probe_fn_func_probe_send(
        clone_client(client), text_buf(method), text_buf("http://127.0.0.1:9/x?y=1"), value_buf(headers),
        value_buf(body), api().hostbind_remote_sources_ffi_fn_clone_sourcescancellation(cancellation, &st));
  }
  ~Send() {
    probe().ffi_sources_probe_hostbind_future_free_buffer(future);
    Status st;
    api().hostbind_remote_sources_ffi_fn_free_sourcescancellation(cancellation, &st);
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

const Bytes kUnavailable = {0, 0, 0, 4};
const Bytes kCancelled = {0, 0, 0, 9};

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

class HostRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    Status st;
    client_ = probe().hostbind_sources_probe_fn_func_probe_client(1, &st);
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

}  // namespace host_road_test
}  // namespace
