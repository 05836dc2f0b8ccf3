// The UI thread's message queue: posts from other threads arrive in order, each wakes poll(), and
// a closed queue refuses more.

#include "m1/viewer/ui_message_queue.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <thread>
#include <vector>

namespace {

using m1::viewer::UiMessageQueue;

TEST(UiMessageQueue, PostsFromManyThreadsArriveInOrderPerThread) {
  UiMessageQueue ui;
  ASSERT_TRUE(ui.valid());
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t)
    threads.emplace_back([&ui, t] {
      for (uint32_t i = 0; i < 250; ++i) EXPECT_TRUE(ui.post(t * 1000 + i));
    });
  std::vector<uint32_t> got;
  while (got.size() < 1000) {
    pollfd p{ui.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "a post did not wake the UI thread";
    for (uint32_t m : ui.take()) got.push_back(m);
  }
  for (auto& t : threads) t.join();
  uint32_t next[4] = {0, 0, 0, 0};
  for (uint32_t m : got) {
    ASSERT_EQ(m % 1000, next[m / 1000]) << "out of order";
    ++next[m / 1000];
  }
  // Taken: the descriptor no longer reads ready.
  pollfd p{ui.fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  ui.close();
  EXPECT_FALSE(ui.post(m1::viewer::kCloseMessage));
  EXPECT_TRUE(ui.take().empty());
}

}  // namespace
