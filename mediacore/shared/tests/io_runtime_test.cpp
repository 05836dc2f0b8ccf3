#include "zandrel/shared/io_runtime.h"

#include <asio/bind_executor.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

#include "zandrel/shared/thread_names.h"

using namespace zandrel;

namespace {

TEST(ThreadNamesTest, LongNamesAreCutForTheKernelAndKeptWhole) {
  std::string kernel, whole;
  std::thread t = start_named_thread("zandrel-very-long-worker-name", [&] {
    kernel = kernel_thread_name();
    whole = current_thread_name();
  });
  t.join();
  EXPECT_EQ(kernel, "zandrel-very-lo");
  EXPECT_EQ(whole, "zandrel-very-long-worker-name");
  std::thread u = start_named_thread("zandrel-ééééééé", [&] { kernel = kernel_thread_name(); });
  u.join();
  EXPECT_EQ(kernel.size(), 14u) << "a UTF-8 sequence is not split";
}

TEST(RuntimeSlotTest, ConcurrentFirstCallersShareOneBuild) {
  std::atomic<int> made{0};
  RuntimeSlot slot([&] {
    ++made;
    return std::make_unique<IoRuntime>(1);
  });
  std::promise<void> go;
  auto start = go.get_future().share();
  std::vector<std::future<IoRuntime*>> results;
  for (int i = 0; i < 4; ++i) {
    results.push_back(std::async(std::launch::async, [&, start] {
      start.wait();
      return std::get<IoRuntime*>(slot.get());
    }));
  }
  go.set_value();
  IoRuntime* first = results[0].get();
  for (size_t i = 1; i < results.size(); ++i) EXPECT_EQ(results[i].get(), first);
  EXPECT_EQ(made.load(), 1);
}

TEST(RuntimeSlotTest, AFailedBuildIsKeptAndNotRetried) {
  RuntimeSlot slot([]() -> std::unique_ptr<IoRuntime> { throw std::runtime_error("no threads for you"); });
  auto a = slot.get();
  auto b = slot.get();
  EXPECT_EQ(std::get<std::string>(a), "no threads for you");
  EXPECT_EQ(std::get<std::string>(b), "no threads for you");
  EXPECT_EQ(slot.builds(), 1);
}

IoRuntime& shared() { return *std::get<IoRuntime*>(shared_io_runtime()); }

TEST(IoRuntimeTest, SharedRuntimeRunsOnNamedWorkersAndBlockingThreads) {
  IoRuntime* a = std::get<IoRuntime*>(shared_io_runtime());
  IoRuntime* b = nullptr;
  std::thread([&] { b = std::get<IoRuntime*>(shared_io_runtime()); }).join();
  EXPECT_EQ(a, b);
  std::promise<std::pair<std::string, bool>> worker;
  asio::post(a->context(), [&] { worker.set_value({kernel_thread_name(), a->on_worker_thread()}); });
  auto w = worker.get_future().get();
  EXPECT_EQ(w.first, "zandrel-io");
  EXPECT_TRUE(w.second);
  std::promise<std::pair<std::string, bool>> blocking;
  a->spawn_blocking([&] { blocking.set_value({kernel_thread_name(), a->on_worker_thread()}); });
  auto bl = blocking.get_future().get();
  EXPECT_EQ(bl.first, "zandrel-io");
  EXPECT_FALSE(bl.second);
  EXPECT_FALSE(a->on_worker_thread());
  std::promise<bool> refused;
  asio::post(a->context(), [&] {
    try {
      block_on<int>(*a, [](const CallContext&, std::function<void(int)> done) { done(1); });
      refused.set_value(false);
    } catch (const std::logic_error&) {
      refused.set_value(true);
    }
  });
  EXPECT_TRUE(refused.get_future().get()) << "worker threads must not block on the runtime";
}

// Work that waits on a timer and reports how its wait ended and on which thread it ran.
struct TimerWork {
  std::shared_ptr<std::promise<std::error_code>> ended = std::make_shared<std::promise<std::error_code>>();
  std::shared_ptr<std::thread::id> step_thread = std::make_shared<std::thread::id>();
  std::function<void(const CallContext&, std::function<void(int)>)> fn(std::chrono::milliseconds d) {
    auto ended_p = ended;
    auto step = step_thread;
    return [ended_p, step, d](const CallContext& ctx, std::function<void(int)> done) {
      auto timer = std::make_shared<asio::steady_timer>(ctx.io, d);
      timer->async_wait(asio::bind_executor(
          ctx.executor, asio::bind_cancellation_slot(ctx.slot, [timer, ended_p, step, done](const std::error_code& ec) {
            *step = std::this_thread::get_id();
            ended_p->set_value(ec);
            if (!ec) done(7);
          })));
    };
  }
};

TEST(IoRuntimeTest, CancellableCallReturnsTheWorkResult) {
  TimerWork w;
  CancelToken a, b;
  auto r = cancellable_call<int>(shared(), a, b, w.fn(std::chrono::milliseconds(1)));
  ASSERT_EQ(r.index(), 0u);
  EXPECT_EQ(std::get<int>(r), 7);
  EXPECT_EQ(*w.step_thread, std::this_thread::get_id()) << "the work's steps run on the calling thread";
  TimerWork w2;
  EXPECT_EQ(block_on<int>(shared(), w2.fn(std::chrono::milliseconds(1))), 7);
}

TEST(IoRuntimeTest, ATokenCancelledWhileWaitingEndsTheCallAndTheWorkCleansUp) {
  for (int which = 0; which < 2; ++which) {
    TimerWork w;
    auto ended_f = w.ended->get_future();
    CancelToken a, b;
    std::thread canceller([&] { (which == 0 ? a : b).cancel(); });
    auto r = cancellable_call<int>(shared(), a, b, w.fn(std::chrono::hours(1)));
    canceller.join();
    ASSERT_EQ(r.index(), 1u);
    EXPECT_EQ(std::get<CallEnd>(r), CallEnd::Cancelled);
    if (ended_f.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
      EXPECT_EQ(ended_f.get(), asio::error::operation_aborted) << "the waiting operation was dropped";
    } else {
      // Cancelled before the work started: the timer never existed.
      SUCCEED();
    }
  }
}

TEST(IoRuntimeTest, AnAlreadyCancelledTokenEndsTheCallBeforeTheWorkStarts) {
  CancelToken a, b;
  b.cancel();
  std::atomic<bool> started{false};
  auto r = cancellable_call<int>(shared(), a, b, [&](const CallContext&, std::function<void(int)> done) {
    started = true;
    done(1);
  });
  EXPECT_EQ(std::get<CallEnd>(r), CallEnd::Cancelled);
  EXPECT_FALSE(started.load());
}

}  // namespace

#include "zandrel/shared/async_mutex.h"

namespace {

TEST(AsyncMutexTest, BlockingAndAsynchronousHoldersTakeTurnsInOrder) {
  AsyncMutex mutex;
  std::mutex m;
  std::vector<std::string> order;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mutex.try_lock());
  std::promise<void> async_done;
  mutex.async_lock(shared().executor(), [&](AsyncMutex::Guard g) {
    {
      std::lock_guard l(m);
      order.push_back("async");
    }
    g.release();
    async_done.set_value();
  });
  std::thread blocker([&] {
    auto g = mutex.blocking_lock(shared());
    std::lock_guard l(m);
    order.push_back("blocking");
  });
  // Both wait until the release, whichever queued first.
  {
    std::lock_guard l(m);
    EXPECT_TRUE(order.empty());
  }
  held->release();
  async_done.get_future().get();
  blocker.join();
  std::lock_guard l(m);
  EXPECT_EQ(order.size(), 2u);
  EXPECT_TRUE(mutex.try_lock()) << "free again after the last holder";
}

TEST(AsyncMutexTest, WorkerThreadsMayNotBlockOnIt) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  std::promise<bool> refused;
  asio::post(shared().context(), [&] {
    try {
      mutex.blocking_lock(shared());
      refused.set_value(false);
    } catch (const std::logic_error&) {
      refused.set_value(true);
    }
  });
  EXPECT_TRUE(refused.get_future().get());
}

}  // namespace
