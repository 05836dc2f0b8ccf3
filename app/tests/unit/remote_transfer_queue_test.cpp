// The transfer queue: two places, first in first out, waiting transfers cancelled without ever
// starting, batches with their counts, and a batch whose worker fails.
#include "application/remote_files/remote_transfer_queue.h"

#include <gtest/gtest.h>
#include <map>

#include <QTimer>

#include "files/remote_files_failure.h"
#include "qt_test_support.h"

namespace velmora {
namespace {

using testing_support::spinUntil;

// One pass of the event loop.
QCoro::Task<void> waitUntilNextTurn() {
  Completer<void> turn;
  QTimer::singleShot(0, [turn]() mutable { turn.complete(); });
  co_await turn;
}

// A transfer the test lets end by hand; `started` tells whether the queue ever ran it.
struct HeldTransfer {
  std::shared_ptr<RemoteFileCancellation> cancellation = std::make_shared<RemoteFileCancellation>();
  Completer<void> gate;
  bool started = false;
  bool ended = false;
  bool cancelled = false;
  std::exception_ptr failure;
};

class RemoteTransferQueueTest : public ::testing::Test {
 protected:
  // Runs a held transfer through the queue; the result lands in the record.
  std::shared_ptr<HeldTransfer> enqueue() {
    auto held = std::make_shared<HeldTransfer>();
    holders.push_back(held);
    tasks.push_back(drive(held));
    return held;
  }
  QCoro::Task<void> drive(std::shared_ptr<HeldTransfer> held) {
    std::function<QCoro::Task<int>()> body = [held]() -> QCoro::Task<int> {
      held->started = true;
      Completer<void> gate = held->gate;
      co_await gate;
      co_return 1;
    };
    try {
      co_await queue.run<int>(held->cancellation, body);
    } catch (const RemoteFileCancelled&) {
      held->cancelled = true;
    } catch (...) {
      held->failure = std::current_exception();
    }
    held->ended = true;
  }

  RemoteTransferQueue queue;
  int notified = 0;
  Broadcast<int>::Subscription subscription = queue.listen([this] { ++notified; });
  std::vector<std::shared_ptr<HeldTransfer>> holders;
  std::vector<QCoro::Task<void>> tasks;
};

TEST_F(RemoteTransferQueueTest, AThirdTransferWaitsForAPlaceAndLeavesUnstartedWhenCancelled) {
  auto first = enqueue();
  auto second = enqueue();
  auto third = enqueue();
  auto fourth = enqueue();
  ASSERT_TRUE(spinUntil([&] { return first->started && second->started; }));
  EXPECT_FALSE(third->started);
  EXPECT_EQ(queue.queued(), 2);
  EXPECT_TRUE(queue.busy());

  first->gate.complete();
  ASSERT_TRUE(spinUntil([&] { return third->started; }));
  EXPECT_FALSE(fourth->started);  // first in, first out

  // Cancelled while waiting: it ends without ever having run, and the places stay taken.
  fourth->cancellation->cancel();
  ASSERT_TRUE(spinUntil([&] { return fourth->ended; }));
  EXPECT_TRUE(fourth->cancelled);
  EXPECT_FALSE(fourth->started);
  EXPECT_EQ(queue.queued(), 0);
  EXPECT_EQ(queue.running(), 2);

  // A cancellation that came before asking never waits.
  auto late = std::make_shared<HeldTransfer>();
  late->cancellation->cancel();
  holders.push_back(late);
  tasks.push_back(drive(late));
  ASSERT_TRUE(spinUntil([&] { return late->ended; }));
  EXPECT_TRUE(late->cancelled);
  EXPECT_FALSE(late->started);

  second->gate.complete();
  third->gate.complete();
  ASSERT_TRUE(spinUntil([&] { return second->ended && third->ended; }));
  EXPECT_FALSE(queue.busy());
  EXPECT_EQ(queue.running(), 0);
}

TEST_F(RemoteTransferQueueTest, CancelQueuedLeavesRunningSingleTransfersAlone) {
  auto first = enqueue();
  auto second = enqueue();
  auto waiting = enqueue();
  ASSERT_TRUE(spinUntil([&] { return first->started && second->started; }));

  // A batch whose items are held transfers of their own.
  std::map<std::int64_t, std::shared_ptr<HeldTransfer>> items;
  bool batchEnded = false;
  bool batchCancelled = false;
  std::function<QCoro::Task<std::int64_t>(std::shared_ptr<RemoteFileCancellation>, RemoteTransferQueue::ItemRunner)>
      body = [&](std::shared_ptr<RemoteFileCancellation> batchToken,
                 RemoteTransferQueue::ItemRunner runner) -> QCoro::Task<std::int64_t> {
    std::function<QCoro::Task<bool>(std::int64_t)> action = [&, batchToken](std::int64_t item) -> QCoro::Task<bool> {
      auto held = std::make_shared<HeldTransfer>();
      items[item] = held;
      // The item's transfer hears the batch's cancellation.
      auto remove = batchToken->listen([held] { held->cancellation->cancel(); });
      co_await drive(held);
      remove();
      co_return !held->cancelled;
    };
    co_return co_await runner(4, action);
  };
  // Coroutine lambdas stay named: their frames refer to the closure.
  auto runBatch = [&]() -> QCoro::Task<void> {
    try {
      co_await queue.batch<std::int64_t>(QStringLiteral("相册"), body);
    } catch (const RemoteFileCancelled&) {
      batchCancelled = true;
    }
    batchEnded = true;
  };
  auto batchTask = runBatch();
  ASSERT_TRUE(spinUntil([&] { return items.size() == 2; }));
  EXPECT_EQ(queue.batches().size(), 1u);
  EXPECT_EQ(queue.batches()[0].running, 2);
  // The waiting single, the two items' transfers waiting for a place, and two items not begun.
  EXPECT_EQ(queue.queued(), 3 + (4 - 0 - 2));

  queue.cancelQueued();
  ASSERT_TRUE(spinUntil([&] { return waiting->ended && batchEnded; }));
  EXPECT_TRUE(waiting->cancelled);
  EXPECT_FALSE(waiting->started);
  EXPECT_TRUE(batchCancelled);
  EXPECT_EQ(items.size(), 2u);  // the other two items never started
  EXPECT_TRUE(queue.batches().empty());
  EXPECT_FALSE(first->ended);
  EXPECT_FALSE(second->ended);
  first->gate.complete();
  second->gate.complete();
  ASSERT_TRUE(spinUntil([&] { return first->ended && second->ended; }));
  EXPECT_FALSE(first->cancelled);
  EXPECT_FALSE(first->failure);
}

TEST_F(RemoteTransferQueueTest, ABatchIsListedFromItsStartAndCountsWhatIsLeft) {
  Completer<void> beforeRunner;
  std::map<std::int64_t, Completer<void>> gates;
  for (std::int64_t i = 0; i < 10; ++i) gates[i] = Completer<void>();
  std::int64_t result = -1;
  std::function<QCoro::Task<std::int64_t>(std::shared_ptr<RemoteFileCancellation>, RemoteTransferQueue::ItemRunner)>
      body = [&](std::shared_ptr<RemoteFileCancellation>,
                 RemoteTransferQueue::ItemRunner runner) -> QCoro::Task<std::int64_t> {
    Completer<void> wait = beforeRunner;
    co_await wait;
    std::function<QCoro::Task<bool>(std::int64_t)> action = [&](std::int64_t item) -> QCoro::Task<bool> {
      Completer<void> gate = gates[item];
      co_await gate;
      co_return item % 2 == 0;
    };
    co_return co_await runner(10, action);
  };
  auto runBatch = [&]() -> QCoro::Task<void> { result = co_await queue.batch<std::int64_t>("文件夹", body); };
  auto running = runBatch();

  // Not yet using its runner: listed with total 0, nothing queued, yet the queue is busy.
  ASSERT_EQ(queue.batches().size(), 1u);
  EXPECT_EQ(queue.batches()[0].name, QStringLiteral("文件夹"));
  EXPECT_EQ(queue.batches()[0].total, 0);
  EXPECT_EQ(queue.queued(), 0);
  EXPECT_TRUE(queue.busy());

  beforeRunner.complete();
  for (std::int64_t i : {0, 1, 2}) {
    ASSERT_TRUE(spinUntil([&] { return queue.batches()[0].running == 2; }));
    gates[i].complete();
    ASSERT_TRUE(spinUntil([&, i] { return queue.batches()[0].finished == i + 1; }));
  }
  ASSERT_TRUE(spinUntil([&] { return queue.batches()[0].running == 2; }));
  EXPECT_EQ(queue.batches()[0].total, 10);
  EXPECT_EQ(queue.queued(), 5);  // 10 items, 3 finished, 2 running

  const int before = notified;
  for (std::int64_t i = 3; i < 10; ++i) gates[i].complete();
  ASSERT_TRUE(spinUntil([&] { return result >= 0; }));
  EXPECT_EQ(result, 5);  // the even items
  EXPECT_TRUE(queue.batches().empty());
  EXPECT_GT(notified, before);
}

TEST_F(RemoteTransferQueueTest, AFailingItemEndsItsWorkerWhileTheOtherFinishesTheRest) {
  std::vector<std::int64_t> ran;
  std::exception_ptr failure;
  std::function<QCoro::Task<std::int64_t>(std::shared_ptr<RemoteFileCancellation>, RemoteTransferQueue::ItemRunner)>
      body = [&](std::shared_ptr<RemoteFileCancellation>,
                 RemoteTransferQueue::ItemRunner runner) -> QCoro::Task<std::int64_t> {
    std::function<QCoro::Task<bool>(std::int64_t)> action = [&](std::int64_t item) -> QCoro::Task<bool> {
      ran.push_back(item);
      if (item == 0) throw RemoteFilesFailure("文件夹未完整下载");
      co_await waitUntilNextTurn();
      co_return true;
    };
    co_return co_await runner(6, action);
  };
  bool ended = false;
  auto runBatch = [&]() -> QCoro::Task<void> {
    try {
      co_await queue.batch<std::int64_t>("b", body);
    } catch (...) {
      failure = std::current_exception();
    }
    ended = true;
  };
  auto running = runBatch();
  ASSERT_TRUE(spinUntil([&] { return ended; }));
  EXPECT_EQ(ran.size(), 6u);
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const RemoteFilesFailure& error) {
    EXPECT_STREQ(error.what(), "文件夹未完整下载");
  }
}

TEST_F(RemoteTransferQueueTest, DisposeCancelsWhatWaitsAndTellsNobody) {
  auto first = enqueue();
  auto second = enqueue();
  auto waiting = enqueue();
  ASSERT_TRUE(spinUntil([&] { return first->started && second->started; }));
  queue.dispose();
  ASSERT_TRUE(spinUntil([&] { return waiting->ended; }));
  EXPECT_TRUE(waiting->cancelled);
  const int before = notified;
  first->gate.complete();
  second->gate.complete();
  ASSERT_TRUE(spinUntil([&] { return first->ended && second->ended; }));
  EXPECT_EQ(notified, before);
}

}  // namespace
}  // namespace velmora
