#include "files/background_worker.h"

#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "files/message_queue.h"

namespace velmora {
namespace {

TEST(BackgroundWorker, DeliversMessagesInOrderThenTheResult) {
  BackgroundWorker<std::string, int> worker([](BackgroundWorker<std::string, int>::Context& context) {
    for (int i = 1; i <= 5; ++i) context.post(i);
    return std::string("done");
  });
  std::vector<int> seen;
  RemoteFileCancellation owner;
  EXPECT_EQ(worker.wait(owner, [&](int& m) { seen.push_back(m); }), "done");
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(BackgroundWorker, FailuresCrossAndProgrammingErrorsEndTheWorker) {
  BackgroundWorker<int> failing([](auto&) -> int { throw SharedArchiveFailure("目录摘要校验失败"); });
  try {
    failing.wait(RemoteFileCancellation());
    FAIL();
  } catch (const SharedArchiveFailure& e) {
    EXPECT_STREQ(e.what(), "目录摘要校验失败");
  }
  BackgroundWorker<int> broken([](auto&) -> int { throw std::invalid_argument("block length: 3"); });
  try {
    broken.wait(RemoteFileCancellation());
    FAIL();
  } catch (const RemoteFilesFailure& e) {
    EXPECT_STREQ(e.what(), "局域网传输进程已退出，请重试");
  }
}

TEST(BackgroundWorker, OwnerCancellationReachesTheWorkerAndEndsTheWait) {
  std::atomic<bool> workerSawCancel{false};
  MessageQueue<int> never;
  RemoteFileCancellation owner;
  {
    BackgroundWorker<int, int> worker([&](BackgroundWorker<int, int>::Context& context) -> int {
      context.post(1);
      try {
        never.pop(&context.cancellation());  // blocks until cancelled
      } catch (const RemoteFileCancelled&) {
        workerSawCancel = true;
        throw;
      }
      return 0;
    });
    EXPECT_THROW(worker.wait(owner, [&](int&) { owner.cancel(); }), RemoteFileCancelled);
  }  // joins the worker
  EXPECT_TRUE(workerSawCancel);
}

TEST(BackgroundWorker, OwnerGoingAwayReleasesAWorkerBlockedOnAFullQueue) {
  std::mutex mutex;
  std::condition_variable filled;
  int posted = 0;
  {
    BackgroundWorker<int, int> worker([&](BackgroundWorker<int, int>::Context& context) -> int {
      for (int i = 0; i < 1000; ++i) {
        context.post(i);  // blocks once the owner, who never waits, is a full queue behind
        std::lock_guard lock(mutex);
        ++posted;
        filled.notify_all();
      }
      return 0;
    });
    std::unique_lock lock(mutex);
    filled.wait(lock, [&] { return posted >= static_cast<int>(MessageQueue<int>::kDefaultCapacity); });
  }  // must not hang: the owner's end drops what is queued and frees the worker
  EXPECT_GE(posted, static_cast<int>(MessageQueue<int>::kDefaultCapacity));
}

TEST(MessageQueue, AbandonHandsBackWhatWasQueuedAndARefusedPushKeepsItsValue) {
  MessageQueue<std::unique_ptr<int>> queue;
  ASSERT_TRUE(queue.push(std::make_unique<int>(1)));
  ASSERT_TRUE(queue.push(std::make_unique<int>(2)));
  auto dropped = queue.abandon();
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(*dropped[0], 1);
  EXPECT_EQ(*dropped[1], 2);
  auto value = std::make_unique<int>(3);
  EXPECT_FALSE(queue.push(std::move(value)));
  ASSERT_NE(value, nullptr);  // the caller still owns it, to release whoever waits on it
  EXPECT_EQ(*value, 3);
  EXPECT_FALSE(queue.pop().has_value());
}

TEST(MessageQueue, BoundedQueueMakesTheProducerWait) {
  MessageQueue<int> queue(2);
  std::atomic<int> pushed{0};
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) {
      queue.push(i);
      ++pushed;
    }
    queue.close();
  });
  int expected = 0;
  while (auto item = queue.pop()) {
    EXPECT_EQ(*item, expected++);
    EXPECT_LE(pushed.load(), expected + 2);  // never more than the capacity ahead
  }
  producer.join();
  EXPECT_EQ(expected, 100);
  EXPECT_FALSE(queue.push(1));  // closed
}

}  // namespace
}  // namespace velmora
