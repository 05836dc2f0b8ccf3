#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "m1/peer_transport.h"

namespace m1 {

// The engine's signalling thread: posted and delayed tasks in order, plus blocking calls.
class TaskThread final : public TaskRunner {
 public:
  TaskThread();
  ~TaskThread() override;
  bool start();
  void stop();  // runs no further tasks; pending ones are dropped

  void post(std::function<void()> task) override;
  void post_delayed(int64_t delay_ms, std::function<void()> task) override;
  bool is_current() const override;

  // Runs `fn` on the thread and waits for it; directly when already on it. Gives nothing (or false
  // for `fn` without a result) when the task did not run: the thread stopped before it, or `fn`
  // threw. Never throws itself, so callers at the engine's C boundary can map it to failure.
  template <typename F>
  auto invoke(F&& fn) {
    using R = std::invoke_result_t<F&>;
    using Result = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
    auto call = [&]() -> R {
      if (is_current()) return fn();
      // Owned by the posted task alone: a task dropped at stop (or refused by a stopping thread)
      // breaks the promise instead of leaving the caller waiting.
      auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
      auto result = task->get_future();
      post([task] { (*task)(); });
      task.reset();
      return result.get();
    };
    try {
      if constexpr (std::is_void_v<R>) {
        call();
        return true;
      } else {
        return Result(call());
      }
    } catch (...) {
      return Result{};
    }
  }

 private:
  void loop();

  using Clock = std::chrono::steady_clock;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::multimap<std::pair<Clock::time_point, uint64_t>, std::function<void()>> tasks_;
  uint64_t seq_ = 0;
  bool stopping_ = false;
  std::thread thread_;
  std::thread::id id_;
};

}  // namespace m1
