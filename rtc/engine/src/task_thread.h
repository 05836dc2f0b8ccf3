#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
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

  // Runs `fn` on the thread and waits for its result; directly when already on it.
  template <typename F>
  auto invoke(F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    if (is_current()) return fn();
    // Owned by the posted task: a task dropped at stop breaks the promise instead of hanging the caller.
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto result = task->get_future();
    post([task] { (*task)(); });
    return result.get();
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
