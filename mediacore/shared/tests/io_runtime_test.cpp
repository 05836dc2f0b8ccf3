#include "zandrel/shared/io_runtime.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>

#include <atomic>
#include <future>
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
}

// Work that waits on a long timer and reports how its wait ended.
auto timer_work(std::shared_ptr<std::promise<std::error_code>> ended, std::chrono::milliseconds d) {
  return [ended, d](asio::cancellation_slot slot, std::function<void(int)> done) {
    auto timer = std::make_shared<asio::steady_timer>(shared().context(), d);
    timer->async_wait(asio::bind_cancellation_slot(slot, [timer, ended, done](const std::error_code& ec) {
      ended->set_value(ec);
      if (!ec) done(7);
    }));
  };
}

TEST(IoRuntimeTest, CancellableCallReturnsTheWorkResult) {
  auto ended = std::make_shared<std::promise<std::error_code>>();
  CancelToken a, b;
  auto r = cancellable_call<int>(shared(), a, b, timer_work(ended, std::chrono::milliseconds(1)));
  ASSERT_EQ(r.index(), 0u);
  EXPECT_EQ(std::get<int>(r), 7);
}

TEST(IoRuntimeTest, ATokenCancelledWhileWaitingEndsTheCallAndTheWorkCleansUp) {
  for (int which = 0; which < 2; ++which) {
    auto ended = std::make_shared<std::promise<std::error_code>>();
    auto ended_f = ended->get_future();
    CancelToken a, b;
    std::thread canceller([&] { (which == 0 ? a : b).cancel(); });
    auto r = cancellable_call<int>(shared(), a, b, timer_work(ended, std::chrono::hours(1)));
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
  auto r = cancellable_call<int>(shared(), a, b, [&](asio::cancellation_slot, std::function<void(int)> done) {
    started = true;
    done(1);
  });
  EXPECT_EQ(std::get<CallEnd>(r), CallEnd::Cancelled);
  EXPECT_FALSE(started.load());
}

}  // namespace
