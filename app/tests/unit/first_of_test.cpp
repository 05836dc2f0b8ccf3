#include "core/first_of.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

#include "core/async.h"
#include "core/clock.h"

namespace velmora::first_of_test {
namespace {

using namespace std::chrono_literals;

// A task's outcome, recorded as it ends: everything here runs synchronously on ManualClock.
template <typename T>
struct Outcome {
  bool done = false;
  int resumptions = 0;
  std::optional<T> value;
  std::string error;
};

template <typename T>
std::shared_ptr<Outcome<T>> start(QCoro::Task<T> task) {
  auto out = std::make_shared<Outcome<T>>();
  detach([](QCoro::Task<T> t, std::shared_ptr<Outcome<T>> o) -> QCoro::Task<void> {
    try {
      o->value.emplace(co_await t);
    } catch (const std::exception& e) {
      o->error = e.what();
    }
    o->done = true;
    ++o->resumptions;
  }(std::move(task), out));
  return out;
}

// A service call that ends when the test says so, and counts its aborts.
struct Call {
  Completer<std::string> reply;
  int aborts = 0;
  QCoro::Task<std::string> run() {
    Completer<std::string> r = reply;
    co_return co_await r;
  }
  std::function<void()> abort() {
    return [this] { ++aborts; };
  }
};

QCoro::Task<std::string> race(ManualClock& clock, Completer<> stop, Call& call, std::chrono::milliseconds limit) {
  FirstOf<std::string> first;
  first
      .task(
          call.run(), [](std::string s) { return "reply " + s; }, call.abort())
      .on(stop, [] { return std::string("stopped"); })
      .after(clock, limit, "time-out");
  std::string result = co_await first.wait();
  co_return result;
}

TEST(FirstOf, TheFirstWaitWinsOnceAndTheOthersAreWithdrawn) {
  struct Case {
    const char* name;
    std::function<void(ManualClock&, Completer<>&, Call&)> act;
    std::string want;
    int aborts;
  } cases[] = {
      {"the reply", [](ManualClock&, Completer<>&, Call& c) { c.reply.complete("ok"); }, "reply ok", 0},
      {"the stop", [](ManualClock&, Completer<>& s, Call&) { s.complete(); }, "stopped", 1},
      {"the pause", [](ManualClock& clock, Completer<>&, Call&) { clock.advance(500ms); }, "time-out", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    Completer<> stop;
    Call call;
    auto out = start(race(clock, stop, call, 500ms));
    clock.advance(499ms);
    EXPECT_FALSE(out->done);
    c.act(clock, stop, call);
    ASSERT_TRUE(out->done);
    EXPECT_EQ(out->value, c.want);
    EXPECT_EQ(call.aborts, c.aborts);
    // Nothing left behind: no timer runs, the long-lived signal holds no callback, and what the
    // losers give later is dropped.
    EXPECT_TRUE(clock.pendingDelays().empty());
    EXPECT_EQ(stop.pendingCallbacks(), 0u);
    call.reply.complete("late");
    stop.complete();
    clock.advance(10s);
    EXPECT_EQ(out->resumptions, 1);
    EXPECT_EQ(out->value, c.want);
  }
}

TEST(FirstOf, RacingOneSignalInALoopLeavesNothingOnIt) {
  ManualClock clock;
  Completer<> stop;
  auto loop = [](ManualClock& clock, Completer<> stop) -> QCoro::Task<int> {
    int pauses = 0;
    for (;;) {
      FirstOf<bool> pause;
      pause.on(stop, [] { return false; }).after(clock, 100ms, true);
      if (!co_await pause.wait()) co_return pauses;
      ++pauses;
    }
  };
  auto out = start(loop(clock, stop));
  clock.advance(100s);
  EXPECT_LE(stop.pendingCallbacks(), 1u);  // only the pause that is running now
  stop.complete();
  ASSERT_TRUE(out->done);
  EXPECT_EQ(out->value, 1000);
}

TEST(FirstOf, FailuresAndSignalsThatHaveEndedAlready) {
  ManualClock clock;
  // A failing task fails the wait; the signal's own failure does too.
  {
    Call call;
    Completer<> stop;
    auto out = start(race(clock, stop, call, 1s));
    call.reply.fail(std::make_exception_ptr(std::runtime_error("refused")));
    ASSERT_TRUE(out->done);
    EXPECT_EQ(out->error, "refused");
    EXPECT_TRUE(clock.pendingDelays().empty());
  }
  {
    Call call;
    Completer<> stop;
    auto out = start(race(clock, stop, call, 1s));
    stop.fail(std::make_exception_ptr(std::runtime_error("gone")));
    ASSERT_TRUE(out->done);
    EXPECT_EQ(out->error, "gone");
    EXPECT_EQ(call.aborts, 1);
  }
  // A signal that has completed decides at once: the pause after it is never started.
  {
    Call call;
    Completer<> stop;
    stop.complete();
    auto out = start(race(clock, stop, call, 1s));
    ASSERT_TRUE(out->done);
    EXPECT_EQ(out->value, "stopped");
    EXPECT_TRUE(clock.pendingDelays().empty());
  }
  // A value signal gives its value to every waiter.
  {
    Completer<int> signal;
    FirstOf<int> a, b;
    a.on(signal, [](int v) { return v + 1; });
    b.on(signal, [](int v) { return v * 2; });
    auto first = start(a.wait());
    auto second = start(b.wait());
    signal.complete(21);
    signal.complete(99);
    EXPECT_EQ(first->value, 22);
    EXPECT_EQ(second->value, 42);
    EXPECT_EQ(*signal.value(), 21);
  }
}

}  // namespace
}  // namespace velmora::first_of_test
