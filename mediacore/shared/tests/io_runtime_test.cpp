#include "zandrel/shared/io_runtime.h"

#include <asio/bind_cancellation_slot.hpp>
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

// A runtime with a single blocking-job thread: a job queued behind the call's clean-up runs
// only once that clean-up has let the thread go.
struct OneThreadRuntime {
  IoRuntime rt{1, 1};
  // A clean-up left holding the thread ends with its work's own wait; the runtime can stop
  // only after that (its workers complete that wait).
  ~OneThreadRuntime() {
    std::promise<void> ran;
    rt.spawn_blocking([&ran] { ran.set_value(); });
    ran.get_future().wait();
  }
  // Waits until the blocking-job thread takes a new job; true when it did.
  bool thread_is_free() {
    auto ran = std::make_shared<std::promise<void>>();
    auto f = ran->get_future();
    rt.spawn_blocking([ran] { ran->set_value(); });
    // The clean-up of a call whose work was left waiting holds the thread for the work's whole
    // wait (a minute here), far past this bound.
    return f.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  }
};

TEST(IoRuntimeTest, ATokenCancelledWhileWaitingEndsTheCallAndTheWorkCleansUp) {
  OneThreadRuntime one;
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which);
    TimerWork w;
    auto ended = w.ended->get_future();
    auto wait = w.fn(std::chrono::minutes(1));
    CancelToken a, b;
    // The cancel comes once the work waits on its timer.
    std::promise<void> waiting;
    auto waiting_f = waiting.get_future();
    std::thread canceller([&] {
      waiting_f.wait();
      (which == 0 ? a : b).cancel();
    });
    auto r = cancellable_call<int>(one.rt, a, b, [&](const CallContext& ctx, std::function<void(int)> done) {
      wait(ctx, done);
      waiting.set_value();
    });
    canceller.join();
    ASSERT_EQ(r.index(), 1u);
    EXPECT_EQ(std::get<CallEnd>(r), CallEnd::Cancelled);
    ASSERT_TRUE(one.thread_is_free()) << "the work's clean-up still holds the blocking-job thread";
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(ended.get(), asio::error::operation_aborted) << "the waiting operation was dropped";
  }
}

// Work that has not yet listened when the token is cancelled: it binds its wait to the slot
// only in its second step. The cancel must still reach that wait.
TEST(IoRuntimeTest, ACancelReachesWorkThatStartsListeningLater) {
  OneThreadRuntime one;
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which);
    TimerWork w;
    auto ended = w.ended->get_future();
    CancelToken a, b;
    CancelToken& cancelled = which == 0 ? a : b;
    auto wait = w.fn(std::chrono::minutes(1));
    auto r = cancellable_call<int>(one.rt, a, b, [&](const CallContext& ctx, std::function<void(int)> done) {
      cancelled.cancel();  // lands before the work waits on anything
      asio::post(ctx.executor, [ctx, wait, done] { wait(ctx, done); });
    });
    ASSERT_EQ(r.index(), 1u);
    EXPECT_EQ(std::get<CallEnd>(r), CallEnd::Cancelled);
    ASSERT_TRUE(one.thread_is_free()) << "the work's clean-up still holds the blocking-job thread";
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(ended.get(), asio::error::operation_aborted) << "the work's wait was cancelled";
  }
}

// A cancel from another thread, at any moment of the call: the call ends Cancelled, the work
// is left waiting on nothing (it never started or its wait was cancelled), and the thread its
// clean-up used is free again.
TEST(IoRuntimeTest, ATokenCancelledAtAnyMomentEndsTheCallAndFreesTheWorksThread) {
  OneThreadRuntime one;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    TimerWork w;
    auto ended = w.ended->get_future();
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto wait = w.fn(std::chrono::minutes(1));
    CancelToken a, b;
    std::promise<void> go;
    auto go_f = go.get_future();
    std::thread canceller([&] {
      go_f.wait();
      (round % 2 == 0 ? a : b).cancel();
    });
    go.set_value();
    auto r = cancellable_call<int>(one.rt, a, b, [&](const CallContext& ctx, std::function<void(int)> done) {
      *started = true;
      wait(ctx, done);
    });
    canceller.join();
    ASSERT_EQ(r.index(), 1u);
    ASSERT_TRUE(one.thread_is_free()) << "the work's clean-up still holds the blocking-job thread";
    const bool left_waiting = *started && (ended.wait_for(std::chrono::seconds(0)) != std::future_status::ready ||
                                           ended.get() != asio::error::operation_aborted);
    ASSERT_FALSE(left_waiting) << "the work started and its wait was not cancelled";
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

namespace {

struct LockWaitResult {
  std::error_code ec;
  bool owns = false;
};

// Queues a cancellable wait on the mutex; the promise gets its outcome, and a granted guard is
// released at once.
void queue_wait(AsyncMutex& mutex, asio::cancellation_signal& signal, std::promise<LockWaitResult>& result) {
  mutex.async_acquire(shared().executor(),
                      asio::bind_cancellation_slot(signal.slot(), [&result](std::error_code ec, AsyncMutex::Guard g) {
                        LockWaitResult r{ec, g.owns()};
                        g.release();
                        result.set_value(r);
                      }));
}

TEST(AsyncMutexTest, ACancelledWaiterLeavesTheQueueAndTheNextOneIsServed) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  asio::cancellation_signal first_signal, second_signal;
  std::promise<LockWaitResult> first, second;
  queue_wait(mutex, first_signal, first);
  queue_wait(mutex, second_signal, second);
  first_signal.emit(asio::cancellation_type::all);
  LockWaitResult r1 = first.get_future().get();
  EXPECT_EQ(r1.ec, asio::error::operation_aborted);
  EXPECT_FALSE(r1.owns);
  held->release();
  LockWaitResult r2 = second.get_future().get();
  EXPECT_FALSE(r2.ec);
  EXPECT_TRUE(r2.owns);
  EXPECT_TRUE(mutex.try_lock()) << "the lock is free once the served waiter let go";
}

TEST(AsyncMutexTest, ACancellationCrossingTheGrantCompletesOnceAndNeverKeepsTheLock) {
  for (int round = 0; round < 200; ++round) {
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    asio::cancellation_signal signal;
    std::promise<LockWaitResult> result;
    queue_wait(mutex, signal, result);
    std::thread releaser([&] { held->release(); });
    signal.emit(asio::cancellation_type::all);
    releaser.join();
    LockWaitResult r = result.get_future().get();
    // Either the grant won (the waiter held the lock and let go) or the cancellation did.
    EXPECT_EQ(r.owns, !r.ec) << "round " << round;
    EXPECT_TRUE(mutex.try_lock()) << "round " << round;
  }
}

TEST(AsyncMutexTest, AFreeLockIsGrantedAtOnceAndALaterCancellationChangesNothing) {
  AsyncMutex mutex;
  asio::cancellation_signal signal;
  std::promise<LockWaitResult> result;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> let_go;
  mutex.async_acquire(shared().executor(),
                      asio::bind_cancellation_slot(
                          signal.slot(), [&result, &let_go, released](std::error_code ec, AsyncMutex::Guard g) {
                            result.set_value({ec, g.owns()});
                            released.wait();
                            g.release();
                            let_go.set_value();
                          }));
  LockWaitResult r = result.get_future().get();
  EXPECT_FALSE(r.ec);
  EXPECT_TRUE(r.owns);
  signal.emit(asio::cancellation_type::all);
  EXPECT_FALSE(mutex.try_lock()) << "the holder keeps the lock";
  release.set_value();
  let_go.get_future().wait();
}

}  // namespace
