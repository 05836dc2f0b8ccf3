#include "application/remote_desktop/desktop_remote_lease_watch.h"

#include <deque>
#include <gtest/gtest.h>

#include "core/clock.h"

namespace velmora::lease_watch_test {
namespace {

using namespace std::chrono_literals;
using Result = std::optional<DesktopRemoteFailure>;

// The service side of a lease: every call waits until the test answers it.
struct Service : DesktopRemoteSessionApi {
  struct Call {
    std::string what;
    Completer<DesktopRemoteState> reply;
    std::shared_ptr<DesktopRemoteCallStop> stop = nullptr;
  };
  std::deque<Call> calls;

  QCoro::Task<DesktopRemoteLease> request(DesktopRemoteComputer) override { throw std::logic_error("not here"); }
  QCoro::Task<DesktopRemoteCredential> claim(DesktopRemoteComputer, DesktopRemoteLease) override {
    throw std::logic_error("not here");
  }
  QCoro::Task<DesktopRemoteState> state(int64_t id) override {
    calls.push_back({"state " + std::to_string(id), {}});
    Completer<DesktopRemoteState> reply = calls.back().reply;
    co_return co_await reply;
  }
  QCoro::Task<DesktopRemoteState> stoppableState(int64_t id, std::shared_ptr<DesktopRemoteCallStop> stop) override {
    calls.push_back({"state " + std::to_string(id), {}, stop});
    Completer<DesktopRemoteState> reply = calls.back().reply;
    co_return co_await reply;
  }
  QCoro::Task<void> update(int64_t id, std::string status) override {
    calls.push_back({"update " + std::to_string(id) + " " + status, {}});
    Completer<DesktopRemoteState> reply = calls.back().reply;
    co_await reply;
  }
  void answer(size_t i, std::string status, std::string code = "") {
    calls.at(i).reply.complete(DesktopRemoteState{std::move(status), false, std::move(code)});
  }
  // Every call still waiting, such as a poll that falls due with the check.
  void answerOpen(const std::string& status, const std::string& code = "") {
    for (size_t i = 0; i < calls.size(); ++i)
      if (!calls[i].reply.isCompleted()) answer(i, status, code);
  }
  void refuse(size_t i, bool reconnectable) {
    calls.at(i).reply.fail(std::make_exception_ptr(DesktopRemoteFailure(reconnectable ? "忙" : "拒绝", reconnectable)));
  }
  size_t count(const std::string& what) const {
    size_t n = 0;
    for (const auto& c : calls) n += c.what == what;
    return n;
  }
};

struct Outcome {
  bool done = false;
  std::optional<DesktopRemoteFailure> failure;
};

QCoro::Task<Result> exitOf(Completer<Result> exit) { co_return co_await exit; }

struct LeaseWatchTest : ::testing::Test {
  ManualClock clock;
  std::shared_ptr<Service> service = std::make_shared<Service>();
  Completer<> stopped;
  Completer<DesktopRemoteState> terminal;
  Completer<Result> exit;
  Completer<> wake;
  std::unique_ptr<DesktopRemoteLeaseWatch> watch;
  std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();

  void start() {
    auto nextWake = [this] {
      if (wake.isCompleted()) wake = Completer<>();
      return wake;
    };
    watch = std::make_unique<DesktopRemoteLeaseWatch>(service, stopped, nextWake, 7, terminal, exitOf(exit), clock);
    detach([](DesktopRemoteLeaseWatch& w, std::shared_ptr<Outcome> o) -> QCoro::Task<void> {
      try {
        co_await w.run();
      } catch (const DesktopRemoteFailure& f) {
        o->failure = f;
      }
      o->done = true;
    }(*watch, outcome));
  }
  // The "connected" report succeeds, so that only the polls are left.
  void reported() {
    ASSERT_EQ(service->calls.at(0).what, "update 7 connected");
    service->answer(0, "connected");
  }
};

TEST(DesktopRemoteEnded, TextAndReconnectFollowTheState) {
  struct Case {
    std::string status, code, text;
    bool reconnectable, hostEncoder;
  } cases[] = {
      {"expired", "", "远程会话已结束", true, false},
      {"failed", "host_encoder_failed", "对端画面编码失败，请检查被控端", false, true},
      {"failed", "host_capture_failed", "对端屏幕采集失败", true, false},
      {"failed", "host_input_failed", "对端输入通道异常", true, false},
      {"failed", "host_transport_failed", "对端远控进程异常退出", true, false},
      {"stopping", "host_offline", "远程电脑已离线", false, false},
      {"failed", "host_offline", "远程电脑已离线", true, false},
      {"closed", "access_lost", "远程会话授权已失效", false, false},
      {"rejected", "", "远程会话已结束", false, false},
      {"failed", "something_new", "远程会话已结束", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " " + c.code);
    const DesktopRemoteFailure f = desktopRemoteEnded({c.status, false, c.code});
    EXPECT_EQ(f.message(), c.text);
    EXPECT_EQ(f.reconnectable(), c.reconnectable);
    EXPECT_EQ(f.hostEncoder(), c.hostEncoder);
    EXPECT_FALSE(f.network() || f.remoteEnded() || f.fallback());
  }
}

TEST_F(LeaseWatchTest, PollsBackOffWhileTheServiceIsAwayAndEndWithItsState) {
  start();
  reported();
  EXPECT_EQ(clock.pendingDelays(), std::vector<std::chrono::milliseconds>{2000ms});
  // Three polls that cannot reach the service, then one that can: 2 s, 0.5 s, 1 s, 2 s, then 2 s again.
  const std::chrono::milliseconds pauses[] = {2000ms, 500ms, 1000ms, 2000ms, 2000ms};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    clock.advance(pauses[i] - 1ms);
    EXPECT_EQ(service->count("state 7"), i);
    clock.advance(1ms);
    ASSERT_EQ(service->count("state 7"), i + 1);
    if (i < 3) service->refuse(service->calls.size() - 1, true);
    if (i == 3) service->answer(service->calls.size() - 1, "connected");
  }
  EXPECT_FALSE(outcome->done);
  service->answer(service->calls.size() - 1, "expired");
  ASSERT_TRUE(outcome->done);
  ASSERT_TRUE(outcome->failure);
  EXPECT_EQ(outcome->failure->message(), "远程会话已结束");
  EXPECT_TRUE(outcome->failure->reconnectable());
  EXPECT_TRUE(clock.pendingDelays().empty());
}

TEST_F(LeaseWatchTest, ARealtimeWakeAsksAtOnceAndARefusalEndsTheSession) {
  start();
  reported();
  clock.advance(700ms);
  Completer<> w = wake;
  w.complete();  // an event about the lease, say "approved"
  ASSERT_EQ(service->count("state 7"), 1u);
  service->refuse(service->calls.size() - 1, false);
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(outcome->failure->message(), "拒绝");
}

TEST_F(LeaseWatchTest, TheConnectedReportIsRetriedWhileTheServiceIsBusyAndARefusalEndsIt) {
  start();
  // 503s: 500 ms, 1 s, 2 s, 4 s, 8 s, 8 s between tries; wakes do not cut these.
  const std::chrono::milliseconds pauses[] = {500ms, 1000ms, 2000ms, 4000ms, 8000ms, 8000ms};
  auto lastReport = [this] {
    size_t i = service->calls.size();
    while (service->calls.at(--i).what != "update 7 connected") {
    }
    return i;
  };
  for (auto pause : pauses) {
    SCOPED_TRACE(pause.count());
    service->refuse(lastReport(), true);
    const size_t reports = service->count("update 7 connected");
    Completer<> w = wake;
    w.complete();  // polls are left waiting for their answers; the report's pause goes on
    clock.advance(pause - 1ms);
    EXPECT_EQ(service->count("update 7 connected"), reports);
    clock.advance(1ms);
    ASSERT_EQ(service->count("update 7 connected"), reports + 1);
  }
  EXPECT_FALSE(outcome->done);
  service->refuse(lastReport(), false);  // a 400
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(outcome->failure->message(), "拒绝");
}

TEST_F(LeaseWatchTest, TheHostEndingTheSessionIsCheckedWithTheServiceTwoSecondsLater) {
  struct Case {
    const char* name;
    std::function<void(Service&, ManualClock&)> answer;
    std::optional<std::string> failure;
    bool callStopped;
  } cases[] = {
      {"still connected: a normal end", [](Service& s, ManualClock&) { s.answerOpen("connected"); }, std::nullopt,
       false},
      {"over", [](Service& s, ManualClock&) { s.answerOpen("failed", "host_offline"); }, "远程电脑已离线", false},
      // The check is given up, and its call with it.
      {"no answer in 1 s", [](Service&, ManualClock& c) { c.advance(1000ms); }, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service = std::make_shared<Service>();
    exit = Completer<Result>();
    outcome = std::make_shared<Outcome>();
    start();
    reported();
    DesktopRemoteFailure::Flags flags;
    flags.remoteEnded = true;
    exit.complete(DesktopRemoteFailure("对端结束了远控", flags));
    Completer<> w = wake;
    w.complete();  // realtime events do not cut this pause: the poll asks, the exit check waits
    if (service->calls.back().what == "state 7") service->answer(service->calls.size() - 1, "connected");
    const size_t before = service->calls.size();
    clock.advance(1999ms);
    EXPECT_EQ(service->calls.size(), before);
    clock.advance(1ms);
    ASSERT_EQ(service->calls.back().what, "state 7");
    std::shared_ptr<DesktopRemoteCallStop> check;
    for (const auto& call : service->calls)
      if (call.stop) check = call.stop;
    ASSERT_TRUE(check) << "the end check can be given up";
    c.answer(*service, clock);
    EXPECT_EQ(check->stopped(), c.callStopped);
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(outcome->failure ? std::optional<std::string>(outcome->failure->message()) : std::nullopt, c.failure);
    watch.reset();
  }
}

TEST_F(LeaseWatchTest, StopAndRealtimeEndsAndTeardownWithCallsInFlight) {
  start();
  terminal.complete(DesktopRemoteState{"rejected", false, ""});
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(outcome->failure->message(), "远程会话已结束");
  EXPECT_FALSE(outcome->failure->reconnectable());

  service = std::make_shared<Service>();
  terminal = Completer<DesktopRemoteState>();
  outcome = std::make_shared<Outcome>();
  start();
  clock.advance(2000ms);  // the report and a poll are in flight
  ASSERT_EQ(service->calls.size(), 2u);
  stopped.complete();
  ASSERT_TRUE(outcome->done);
  EXPECT_FALSE(outcome->failure);
  watch.reset();
  // Late answers land on nothing.
  service->answer(0, "connected");
  service->refuse(1, false);
  clock.advance(60s);
  EXPECT_EQ(service->calls.size(), 2u);
  EXPECT_TRUE(clock.pendingDelays().empty());
}

}  // namespace
}  // namespace velmora::lease_watch_test
