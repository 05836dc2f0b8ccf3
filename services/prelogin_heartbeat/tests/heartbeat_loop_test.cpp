// The heartbeat loop's pauses, driven by a waiter that answers at once instead of waiting.
#include "prelogin_heartbeat/heartbeat_loop.h"

#include <deque>
#include <gtest/gtest.h>

namespace orvane::prelogin {
namespace {

using Woke = LoopWaiter::Woke;

class ScriptedWaiter : public LoopWaiter {
 public:
  std::vector<int> pauses;
  std::deque<Woke> answers;  // then stop
  bool stopAtStart = false;
  Woke wait(int seconds) override {
    pauses.push_back(seconds);
    if (answers.empty()) return Woke::stop;
    Woke w = answers.front();
    answers.pop_front();
    return w;
  }
  bool stopRequested() override { return stopAtStart; }
};

TEST(PreloginHeartbeatLoop, BacksOffOnFailuresAndReturnsToHalfAMinute) {
  using R = HeartbeatResult;
  std::deque<R> results = {R::failed, R::failed, R::failed,   R::failed,  R::failed,
                           R::failed, R::failed, R::accepted, R::revoked, R::accepted};
  ScriptedWaiter waiter;
  waiter.answers.assign(results.size() - 1, Woke::timeout);
  int sent = 0;
  runHeartbeatLoop(
      [&] {
        ++sent;
        R r = results.front();
        results.pop_front();
        return r;
      },
      waiter, [] { return 0; });
  EXPECT_EQ(sent, 10);
  EXPECT_EQ(waiter.pauses, (std::vector<int>{5, 10, 20, 40, 80, 120, 120, 27, 5, 27}));
}

TEST(PreloginHeartbeatLoop, JitterWakeAndStop) {
  ScriptedWaiter waiter;
  waiter.answers = {Woke::wake, Woke::timeout};
  int sent = 0;
  runHeartbeatLoop(
      [&] {
        ++sent;
        return HeartbeatResult::accepted;
      },
      waiter, [] { return 6; });
  EXPECT_EQ(sent, 3) << "a wake sends at once, a stop ends the loop";
  EXPECT_EQ(waiter.pauses, (std::vector<int>{33, 33, 33}));

  ScriptedWaiter stopped;
  stopped.stopAtStart = true;
  runHeartbeatLoop([&] { return HeartbeatResult::accepted; }, stopped);
  EXPECT_TRUE(stopped.pauses.empty());
  for (int i = 0; i < 50; ++i) {
    int j = randomJitter();
    EXPECT_TRUE(j >= 0 && j <= 6) << j;
  }
}

}  // namespace
}  // namespace orvane::prelogin
