#include "prelogin_heartbeat/heartbeat_loop.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include "prelogin_heartbeat/crypto.h"

namespace orvane::prelogin {

LoopPause pauseAfter(HeartbeatResult result, int backoff, int jitter) {
  if (result == HeartbeatResult::accepted) return {27 + jitter, 5};
  return {backoff + jitter, std::min(backoff * 2, 120)};
}

int randomJitter() {
  auto byte = randomBytes(1);
  return byte ? static_cast<unsigned char>((*byte)[0]) % 7 : 0;
}

LoopWaiter::Woke PollLoopWaiter::wait(int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + second_ * seconds;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fds[2] = {{stopFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Woke::stop;
    if (fds[0].revents) return Woke::stop;
    if (fds[1].revents) {
      uint64_t count = 0;
      [[maybe_unused]] ssize_t r = ::read(wakeFd_, &count, sizeof count);
      return Woke::wake;
    }
    if (left.count() <= 0) return Woke::timeout;
  }
}

bool PollLoopWaiter::stopRequested() {
  pollfd p{stopFd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void runHeartbeatLoop(const std::function<HeartbeatResult()>& send, LoopWaiter& waiter,
                      const std::function<int()>& jitter) {
  int backoff = 5;
  if (waiter.stopRequested()) return;
  for (;;) {
    const HeartbeatResult result = send();
    const LoopPause pause = pauseAfter(result, backoff, jitter());
    backoff = pause.nextBackoff;
    if (waiter.wait(pause.seconds) == LoopWaiter::Woke::stop) return;
  }
}

}  // namespace orvane::prelogin
