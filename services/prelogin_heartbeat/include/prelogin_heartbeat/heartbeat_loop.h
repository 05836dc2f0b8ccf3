#pragma once

#include <chrono>
#include <functional>

#include "prelogin_heartbeat/heartbeat.h"

namespace orvane::prelogin {

// The pause after one heartbeat, in seconds: 27 after a success, the back-off d after a
// failure, each plus the jitter (0 to 6); and the next back-off (5 after a success, doubled
// up to 120 after a failure).
struct LoopPause {
  int seconds;
  int nextBackoff;
};
LoopPause pauseAfter(HeartbeatResult result, int backoff, int jitter);

// How the loop waits: until the time (in the loop's seconds) passes, a wake or a stop.
class LoopWaiter {
 public:
  enum class Woke { timeout, wake, stop };
  virtual ~LoopWaiter() = default;
  virtual Woke wait(int seconds) = 0;
  // Checked before the first heartbeat.
  virtual bool stopRequested() = 0;
};

// Polls a stop descriptor (a SIGTERM signalfd) and a wake eventfd; one loop second lasts
// `second` (shorter in tests).
class PollLoopWaiter : public LoopWaiter {
 public:
  PollLoopWaiter(int stopFd, int wakeFd, std::chrono::milliseconds second)
      : stopFd_(stopFd), wakeFd_(wakeFd), second_(second) {}
  Woke wait(int seconds) override;
  bool stopRequested() override;

 private:
  int stopFd_;
  int wakeFd_;
  std::chrono::milliseconds second_;
};

// A jitter of 0 to 6 seconds from one random byte (0 when the generator fails).
int randomJitter();

// Heartbeats until the waiter reports a stop: the first at once, then after each pause.
void runHeartbeatLoop(const std::function<HeartbeatResult()>& send, LoopWaiter& waiter,
                      const std::function<int()>& jitter = randomJitter);

}  // namespace orvane::prelogin
