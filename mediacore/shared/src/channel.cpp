#include "zandrel/shared/channel.h"

namespace zandrel {

std::optional<size_t> select_ready(const std::vector<detail::ChannelCore*>& channels,
                                   std::optional<std::chrono::nanoseconds> timeout) {
  auto waker = std::make_shared<detail::Waker>();
  for (auto* c : channels) c->watch(waker);
  auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::nanoseconds(0));
  std::optional<size_t> found;
  for (;;) {
    {
      std::lock_guard lock(waker->m);
      waker->signalled = false;
    }
    for (size_t i = 0; i < channels.size() && !found; ++i) {
      if (channels[i]->ready_to_receive()) found = i;
    }
    if (found) break;
    std::unique_lock lock(waker->m);
    if (timeout) {
      if (!waker->cv.wait_until(lock, deadline, [&] { return waker->signalled; })) break;
    } else {
      waker->cv.wait(lock, [&] { return waker->signalled; });
    }
  }
  for (auto* c : channels) c->unwatch(waker);
  return found;
}

}  // namespace zandrel
