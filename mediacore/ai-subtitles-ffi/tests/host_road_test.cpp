// The host's HTTP road of a translation through the exports, as a host program drives it:
// requests taken with next_request, read, answered, freed and ended; the library's side is a
// probe attempt under its own deadline, sending one request through the translation's road.

#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ai_host.h"
#include "ai_probe_harness.h"
#include "ai_probe_types.h"
#include "ai_subtitles_ffi_types.h"
#include "zandrel/ffi/wire.h"

namespace {
namespace host_road_test {

using zandrel::ai_probe::ProbeAnswer;
using zandrel::ffi::Bytes;

zandrel::harness::Library& lib() {
  static zandrel::harness::Library l(ZANDREL_AI_TEST_LIBRARY);
  return l;
}
zandrel::harness::AiProbeApi& probe() {
  static zandrel::harness::AiProbeApi a(lib());
  return a;
}

}  // namespace host_road_test
}  // namespace

zandrel::harness::AiSubtitlesFfiApi& ai_host::api() {
  static zandrel::harness::AiSubtitlesFfiApi a(host_road_test::lib());
  return a;
}

namespace {
namespace host_road_test {

using namespace ai_host;

const Bytes kUnavailable = {0, 0, 0, 4};
const Bytes kCancelled = {0, 0, 0, 5};
const Bytes kTimedOut = {0, 0, 0, 3, 0x01, 0x98};  // Http 408
constexpr uint64_t kLong = 30000;                  // never reached in these tests
constexpr uint64_t kShort = 200;

uint64_t clone_translation(uint64_t t) {
  Status st;
  return api().hostbind_ai_subtitles_ffi_fn_clone_aitranslation(t, &st);
}
uint64_t clone_request(uint64_t r) {
  Status st;
  return api().hostbind_ai_subtitles_ffi_fn_clone_aihttprequest(r, &st);
}
void free_request(uint64_t r) {
  Status st;
  api().hostbind_ai_subtitles_ffi_fn_free_aihttprequest(r, &st);
  EXPECT_EQ(st.st.code, 0);
}
void close_transport(uint64_t t) {
  Status st;
  api().hostbind_ai_subtitles_ffi_fn_method_aitranslation_close_transport(clone_translation(t), &st);
  EXPECT_EQ(st.st.code, 0);
}
uint64_t new_translation(bool custom) {
  Status st;
  const uint64_t t = probe().hostbind_ai_probe_fn_func_probe_translation(custom ? 1 : 0, &st);
  EXPECT_EQ(st.st.code, 0) << st.message();
  return t;
}
void free_translation(uint64_t t) {
  Status st;
  api().hostbind_ai_subtitles_ffi_fn_free_aitranslation(t, &st);
  EXPECT_EQ(st.st.code, 0);
}

// The library's side: one probe attempt in flight.
struct Attempt {
  uint64_t future = 0;
  uint64_t cancellation = 0;
  Attempt(uint64_t translation, const std::string& body, uint64_t timeout_ms) {
    Status st;
    cancellation = api().hostbind_ai_subtitles_ffi_fn_constructor_aicancellation_new(&st);
    future = probe().hostbind_ai_probe_fn_func_probe_attempt(
        clone_translation(translation), bytes_buf(body), timeout_ms,
        api().hostbind_ai_subtitles_ffi_fn_clone_aicancellation(cancellation, &st));
  }
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;
  ~Attempt() {
    probe().ffi_ai_probe_hostbind_future_free_buffer(future);
    Status st;
    api().hostbind_ai_subtitles_ffi_fn_free_aicancellation(cancellation, &st);
  }
  void cancel() {
    Status st;
    api().hostbind_ai_subtitles_ffi_fn_method_aicancellation_cancel(
        api().hostbind_ai_subtitles_ffi_fn_clone_aicancellation(cancellation, &st), &st);
  }
  // The answer, or the error's bytes.
  std::variant<ProbeAnswer, Bytes> result() {
    Ready r;
    EXPECT_TRUE(r.wait(probe().ffi_ai_probe_hostbind_future_poll_buffer, future));
    Status st;
    HostbindBuffer out = probe().ffi_ai_probe_hostbind_future_complete_buffer(future, &st);
    if (st.st.code == 1) return st.error();
    EXPECT_EQ(st.st.code, 0) << st.message();
    return zandrel::ffi::decode<ProbeAnswer>(take(out));
  }
  Bytes error() {
    auto r = result();
    EXPECT_TRUE(std::holds_alternative<Bytes>(r)) << "an answer came";
    return std::holds_alternative<Bytes>(r) ? std::get<Bytes>(r) : Bytes{};
  }
  ProbeAnswer answer() {
    auto r = result();
    EXPECT_TRUE(std::holds_alternative<ProbeAnswer>(r)) << "an error came";
    return std::holds_alternative<ProbeAnswer>(r) ? std::get<ProbeAnswer>(r) : ProbeAnswer{};
  }
};

// A next_request call; its request (0: none) once waited for.
struct Take {
  uint64_t future = 0;
  explicit Take(uint64_t translation)
      : future(api().hostbind_ai_subtitles_ffi_fn_method_aitranslation_next_request(clone_translation(translation))) {}
  Take(const Take&) = delete;
  Take& operator=(const Take&) = delete;
  ~Take() { api().ffi_ai_subtitles_ffi_hostbind_future_free_buffer(future); }
  uint64_t request() {
    Ready r;
    EXPECT_TRUE(r.wait(api().ffi_ai_subtitles_ffi_hostbind_future_poll_buffer, future));
    Status st;
    HostbindBuffer out = api().ffi_ai_subtitles_ffi_hostbind_future_complete_buffer(future, &st);
    EXPECT_EQ(st.st.code, 0);
    return zandrel::ffi::decode<std::optional<uint64_t>>(take(out)).value_or(0);
  }
};

uint64_t next_request(uint64_t translation) { return Take(translation).request(); }

// Whether the request's `ended` completes within the limit.
bool ended(uint64_t request, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const uint64_t f = api().hostbind_ai_subtitles_ffi_fn_method_aihttprequest_ended(clone_request(request));
  Ready r;
  const bool done = r.wait(api().ffi_ai_subtitles_ffi_hostbind_future_poll_void, f, limit);
  api().ffi_ai_subtitles_ffi_hostbind_future_free_void(f);
  return done;
}

std::string body_of(uint64_t request) {
  Status st;
  return take_bytes_text(api().hostbind_ai_subtitles_ffi_fn_method_aihttprequest_body(clone_request(request), &st));
}

void complete(uint64_t request, uint16_t status, const std::string& body) {
  Status st;
  api().hostbind_ai_subtitles_ffi_fn_method_aihttprequest_complete(clone_request(request), status, bytes_buf(body),
                                                                   &st);
  EXPECT_EQ(st.st.code, 0) << st.message();
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

class HostRoad : public ::testing::Test {
 protected:
  void SetUp() override { translation_ = new_translation(true); }
  void TearDown() override {
    close_transport(translation_);
    free_translation(translation_);
  }
  uint64_t translation_ = 0;
};

TEST(HostRoadWithoutTransport, NextRequestIsNoneAtOnceAndCloseDoesNothing) {
  const uint64_t t = new_translation(false);
  EXPECT_EQ(next_request(t), 0u);
  close_transport(t);
  EXPECT_EQ(next_request(t), 0u);
  free_translation(t);
  for (auto free_of :
       {api().hostbind_ai_subtitles_ffi_fn_free_aitranslation, api().hostbind_ai_subtitles_ffi_fn_free_aihttprequest}) {
    Status null_free;
    free_of(0, &null_free);
    ASSERT_EQ(null_free.st.code, 2);
    EXPECT_EQ(null_free.message(), "assertion failed: !ptr.is_null()");
  }
}

TEST_F(HostRoad, ARequestIsReadAsPreparedForTheHost) {
  Attempt attempt(translation_, "{\"model\":\"probe\"}", kLong);
  const uint64_t request = next_request(translation_);
  ASSERT_NE(request, 0u);
  Status st;
  EXPECT_EQ(take_text(api().hostbind_ai_subtitles_ffi_fn_method_aihttprequest_uri(clone_request(request), &st)),
            "http://127.0.0.1:9/v1");
  EXPECT_EQ(body_of(request), "{\"model\":\"probe\"}");
  const auto headers = zandrel::ffi::decode<std::map<std::string, std::string>>(
      take(api().hostbind_ai_subtitles_ffi_fn_method_aihttprequest_headers(clone_request(request), &st)));
  // A value with a control byte, DEL or a byte from 0x80 on is left out; a tab is kept; of the
  // values of one name the last kept wins.
  EXPECT_EQ(headers, (std::map<std::string, std::string>{{"authorization", "Bearer sk-probe"},
                                                         {"content-type", "application/json"},
                                                         {"x-org", "acme"},
                                                         {"x-probe-multi", "second"},
                                                         {"x-probe-tab", "a\tb"}}));
  EXPECT_FALSE(ended(request, std::chrono::milliseconds(0)));

  // Three bytes past the answer's bytes: the argument fails, and the request can still be
  // answered.
  Bytes padded = zandrel::ffi::encode(Bytes{'o', 'k'});
  padded.insert(padded.end(), {1, 2, 3});
  Status junk;
  api().hostbind_ai_subtitles_ffi_fn_method_aihttprequest_complete(clone_request(request), 500, to_buf(padded), &junk);
  ASSERT_EQ(junk.st.code, 2);
  EXPECT_EQ(junk.message(), "Failed to convert arg 'bytes': junk data left in buffer after lifting (count: 3)");
  EXPECT_FALSE(ended(request, std::chrono::milliseconds(0)));

  complete(request, 200, "ok");
  EXPECT_EQ(text(attempt.answer().body), "ok");
  EXPECT_TRUE(ended(request)) << "the answer was taken, and the host still holds the request";
  free_request(request);
}

TEST_F(HostRoad, TimeoutSecondsIsTheAttemptsTimeOutWithItsFloor) {
  const struct {
    uint64_t timeout_ms;
    double seconds;
  } cases[] = {{0, 0.05}, {10, 0.05}, {30000, 30.0}};
  for (const auto& c : cases) {
    Attempt attempt(translation_, "t", c.timeout_ms);
    const uint64_t request = next_request(translation_);
    ASSERT_NE(request, 0u);
    Status st;
    EXPECT_DOUBLE_EQ(
        api().hostbind_ai_subtitles_ffi_fn_method_aihttprequest_timeout_seconds(clone_request(request), &st), c.seconds)
        << c.timeout_ms << " ms";
    complete(request, 204, "");
    attempt.result();
    free_request(request);
  }
}

// Of the host's answers, status 0 and a release without an answer are Unavailable, any other
// status goes to the attempt as given, and only the first answer counts.
TEST_F(HostRoad, TheHostsAnswerDecidesTheAttempt) {
  struct Answer {
    uint16_t status;
    std::string body;
  };
  const struct {
    const char* name;
    std::vector<Answer> answers;  // none: released unanswered
    std::variant<ProbeAnswer, Bytes> expected;
  } cases[] = {
      {"kept", {{503, "busy"}}, ProbeAnswer{503, Bytes{'b', 'u', 's', 'y'}}},
      {"first wins", {{200, "first"}, {201, "second"}}, ProbeAnswer{200, Bytes{'f', 'i', 'r', 's', 't'}}},
      {"status 0", {{0, "lost"}}, kUnavailable},
      {"released unanswered", {}, kUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attempt attempt(translation_, c.name, kLong);
    const uint64_t request = next_request(translation_);
    ASSERT_NE(request, 0u);
    // Held across the release: the end still comes for a request the host let go.
    const uint64_t end_wait = api().hostbind_ai_subtitles_ffi_fn_method_aihttprequest_ended(clone_request(request));
    for (const Answer& a : c.answers) complete(request, a.status, a.body);
    free_request(request);
    EXPECT_EQ(attempt.result(), c.expected);
    Ready r;
    EXPECT_TRUE(r.wait(api().ffi_ai_subtitles_ffi_hostbind_future_poll_void, end_wait));
    api().ffi_ai_subtitles_ffi_hostbind_future_free_void(end_wait);
  }
}

TEST_F(HostRoad, EightRequestsQueueInOrderAndGiveUpWithTheirDeadlines) {
  // Nobody takes: eight are queued, the ninth waits for a place until its deadline.
  std::vector<std::unique_ptr<Attempt>> attempts;
  for (int i = 1; i <= 9; ++i)
    attempts.push_back(std::make_unique<Attempt>(translation_, "r" + std::to_string(i), kShort));
  for (auto& a : attempts) EXPECT_EQ(a->error(), kTimedOut);
  for (int i = 1; i <= 8; ++i) {
    const uint64_t request = next_request(translation_);
    ASSERT_NE(request, 0u);
    EXPECT_EQ(body_of(request), "r" + std::to_string(i));
    EXPECT_TRUE(ended(request)) << "fetched after its deadline";
    complete(request, 200, "late");
    free_request(request);
  }
  // The ninth never entered the queue: the next take gets a new request.
  Take waiting(translation_);
  Attempt fresh(translation_, "fresh", kLong);
  const uint64_t request = waiting.request();
  ASSERT_NE(request, 0u);
  EXPECT_EQ(body_of(request), "fresh");
  complete(request, 200, "done");
  EXPECT_EQ(text(fresh.answer().body), "done");
  free_request(request);
}

TEST_F(HostRoad, ATakeAdmitsTheRequestWaitingForAPlace) {
  std::vector<std::unique_ptr<Attempt>> attempts;
  for (int i = 1; i <= 9; ++i)
    attempts.push_back(std::make_unique<Attempt>(translation_, "r" + std::to_string(i), kLong));
  for (int i = 1; i <= 9; ++i) {
    const uint64_t request = next_request(translation_);
    ASSERT_NE(request, 0u);
    EXPECT_EQ(body_of(request), "r" + std::to_string(i));
    complete(request, 200, "a" + std::to_string(i));
    free_request(request);
  }
  for (int i = 1; i <= 9; ++i) EXPECT_EQ(text(attempts[i - 1]->answer().body), "a" + std::to_string(i));
}

TEST_F(HostRoad, WaitingTakesAreServedInArrivalOrder) {
  Take first(translation_);
  Take second(translation_);
  Attempt one(translation_, "one", kLong);
  Attempt two(translation_, "two", kLong);
  const uint64_t a = first.request();
  const uint64_t b = second.request();
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_EQ(body_of(a), "one");
  EXPECT_EQ(body_of(b), "two");
  complete(a, 200, "1");
  complete(b, 200, "2");
  EXPECT_EQ(text(one.answer().body), "1");
  EXPECT_EQ(text(two.answer().body), "2");
  free_request(a);
  free_request(b);
}

// A take the host gives up, before or after its future became ready, loses nothing: the request
// is handed out by the next take, first in line. A take given up while it waits takes nothing:
// one that still took the next request would give it back only as it learnt of the end, which
// may come after the next take got the request behind it, so the rounds are many.
TEST_F(HostRoad, ARequestWhoseTakeTheHostCancelledIsHandedOutNext) {
  for (int round = 0; round < 25; ++round) {
    for (const bool ready_first : {false, true}) {
      SCOPED_TRACE((ready_first ? "cancelled when ready, round " : "cancelled while waiting, round ") +
                   std::to_string(round));
      std::optional<Take> dropped;
      if (!ready_first) {
        dropped.emplace(translation_);
        api().ffi_ai_subtitles_ffi_hostbind_future_cancel_buffer(dropped->future);
      }
      Attempt attempt(translation_, "kept", kLong);
      Attempt behind(translation_, "behind", kLong);
      if (ready_first) {
        dropped.emplace(translation_);
        Ready r;
        ASSERT_TRUE(r.wait(api().ffi_ai_subtitles_ffi_hostbind_future_poll_buffer, dropped->future));
        api().ffi_ai_subtitles_ffi_hostbind_future_cancel_buffer(dropped->future);
      }
      dropped.reset();
      for (const char* body : {"kept", "behind"}) {
        const uint64_t request = next_request(translation_);
        ASSERT_NE(request, 0u);
        EXPECT_EQ(body_of(request), body);
        EXPECT_FALSE(ended(request, std::chrono::milliseconds(0))) << "still waited for";
        complete(request, 204, "");
        free_request(request);
      }
      EXPECT_EQ(attempt.answer().status, 204);
      EXPECT_EQ(behind.answer().status, 204);
    }
  }
}

TEST_F(HostRoad, ACancelledAttemptEndsItsRequestAndALateAnswerIsIgnored) {
  Attempt attempt(translation_, "c", kLong);
  const uint64_t request = next_request(translation_);
  ASSERT_NE(request, 0u);
  attempt.cancel();
  EXPECT_EQ(attempt.error(), kCancelled);
  EXPECT_TRUE(ended(request));
  complete(request, 200, "late");
  free_request(request);
}

TEST_F(HostRoad, TheDeadlineEndsARequestTheHostHolds) {
  Attempt attempt(translation_, "d", kShort);
  const uint64_t request = next_request(translation_);
  ASSERT_NE(request, 0u);
  const uint64_t end_wait = api().hostbind_ai_subtitles_ffi_fn_method_aihttprequest_ended(clone_request(request));
  Ready r;
  EXPECT_TRUE(r.wait(api().ffi_ai_subtitles_ffi_hostbind_future_poll_void, end_wait));
  api().ffi_ai_subtitles_ffi_hostbind_future_free_void(end_wait);
  EXPECT_EQ(attempt.error(), kTimedOut);
  complete(request, 200, "late");
  free_request(request);
}

TEST_F(HostRoad, CloseWakesAWaitingTake) {
  Take waiting(translation_);
  close_transport(translation_);
  EXPECT_EQ(waiting.request(), 0u);
}

TEST_F(HostRoad, CloseEndsEveryExchangeAndHandsOutNothing) {
  Attempt held(translation_, "held", kLong);
  const uint64_t request = next_request(translation_);
  ASSERT_NE(request, 0u);
  std::vector<std::unique_ptr<Attempt>> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(std::make_unique<Attempt>(translation_, "q", kLong));
  close_transport(translation_);
  EXPECT_EQ(held.error(), kUnavailable);
  EXPECT_TRUE(ended(request));
  for (auto& a : queued) EXPECT_EQ(a->error(), kUnavailable);
  EXPECT_EQ(next_request(translation_), 0u) << "three were queued";
  Attempt after(translation_, "after", kLong);
  EXPECT_EQ(after.error(), kUnavailable);
  complete(request, 200, "late");
  free_request(request);
}

// A pending next_request holds its translation: the host freeing its last handle does not end
// the take (as a close would), and the host's cancel still does.
TEST(HostRoadTeardown, APendingTakeOutlivesTheHostsLastHandle) {
  const uint64_t t = new_translation(true);
  Take waiting(t);
  free_translation(t);
  Ready r;
  EXPECT_FALSE(
      r.wait(api().ffi_ai_subtitles_ffi_hostbind_future_poll_buffer, waiting.future, std::chrono::milliseconds(100)))
      << "the take ended as if the transport were closed";
  api().ffi_ai_subtitles_ffi_hostbind_future_cancel_buffer(waiting.future);
  EXPECT_TRUE(r.wait(api().ffi_ai_subtitles_ffi_hostbind_future_poll_buffer, waiting.future));
  Status st;
  HostbindBuffer out = api().ffi_ai_subtitles_ffi_hostbind_future_complete_buffer(waiting.future, &st);
  EXPECT_EQ(st.st.code, 3);
  EXPECT_EQ(out.data, nullptr);
}

TEST(HostRoadTeardown, FreeingTheTranslationEndsWhatIsQueuedAndWaiting) {
  const uint64_t t = new_translation(true);
  Attempt held(t, "held", kLong);
  const uint64_t request = next_request(t);
  ASSERT_NE(request, 0u);
  std::vector<std::unique_ptr<Attempt>> queued;
  for (int i = 0; i < 9; ++i) queued.push_back(std::make_unique<Attempt>(t, "q", kLong));
  // One attempt's future is freed while its request is still queued.
  queued.front().reset();
  free_translation(t);
  for (auto& a : queued) {
    if (a) {
      EXPECT_EQ(a->error(), kUnavailable);
    }
  }
  // The request the host holds is still answered.
  complete(request, 200, "held");
  EXPECT_EQ(text(held.answer().body), "held");
  free_request(request);
}

}  // namespace host_road_test
}  // namespace
