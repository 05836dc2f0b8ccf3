#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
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
    constexpr bool kVoid = std::is_void_v<R>;
    using Result = std::conditional_t<kVoid, bool, std::optional<R>>;
    auto run = [&fn]() -> Result {
      try {
        if constexpr (kVoid) {
          fn();
          return true;
        } else {
          return std::optional<R>(fn());
        }
      } catch (...) {
        return Result{};
      }
    };
    if (is_current()) return run();
    std::shared_ptr<Call<Result>> call;
    std::shared_ptr<CallGuard<Result>> guard;
    try {
      call = std::make_shared<Call<Result>>();
      guard = std::make_shared<CallGuard<Result>>(call);
    } catch (...) {
      return Result{};
    }
    // The guard is owned by the posted task: a task dropped at stop (or refused by a stopping
    // thread) finishes the call with no result instead of leaving the caller waiting.
    try {
      post([guard, &run] { guard->finish(run()); });
    } catch (...) {
    }
    guard.reset();
    return call->wait();
  }

 private:
  template <typename Result>
  struct Call {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    Result result{};
    Result wait() {
      std::unique_lock lock(mutex);
      cv.wait(lock, [this] { return done; });
      return std::move(result);
    }
  };
  template <typename Result>
  struct CallGuard {
    explicit CallGuard(std::shared_ptr<Call<Result>> c) : call(std::move(c)) {}
    ~CallGuard() { finish(Result{}); }
    void finish(Result value) {
      {
        std::lock_guard lock(call->mutex);
        if (call->done) return;
        call->result = std::move(value);
        call->done = true;
      }
      call->cv.notify_all();
    }
    std::shared_ptr<Call<Result>> call;
  };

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
