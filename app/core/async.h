#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/app_log.h"

namespace velmora {

// A rule for every coroutine here: g++ 12 destroys a temporary closure twice when it is
// converted (to std::function, say) inside a co_await operand, which corrupts whatever the
// closure captured. Build such arguments as named locals first, then co_await.
// And QCoro 0.8 moves from the operand of `co_return x;` even when x is a member, or a variable
// of another type than the result: copy such values into a plain local first.

// Starts a task nobody waits for; its failure is logged by the crash logger.
template <typename T>
void detach(QCoro::Task<T> task) {
  [](QCoro::Task<T> t) -> QCoro::Task<void> {
    try {
      co_await t;
    } catch (...) {
      CrashLogger::uncaught(std::current_exception());
    }
  }(std::move(task));
}

// Waits for every task (already running); then fails with the first failure, if any.
inline QCoro::Task<void> allSettled(std::vector<QCoro::Task<void>> tasks) {
  std::exception_ptr first;
  for (auto& task : tasks) {
    try {
      co_await task;
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

// A completion that other code finishes later; any number of waiters.
template <typename T = void>
class Completer;

template <>
class Completer<void> {
 public:
  struct State {
    bool done = false;
    std::exception_ptr error;
    std::vector<std::coroutine_handle<>> waiters;
  };

  Completer() : state_(std::make_shared<State>()) {}
  void complete() { finish(nullptr); }
  void fail(std::exception_ptr error) { finish(error); }
  bool isCompleted() const { return state_->done; }

  struct Awaiter {
    std::shared_ptr<State> state;
    bool await_ready() const noexcept;
    void await_suspend(std::coroutine_handle<> h);
    void await_resume();
  };
  Awaiter operator co_await() const { return Awaiter{state_}; }

 private:
  void finish(std::exception_ptr error) {
    if (state_->done) return;
    state_->done = true;
    state_->error = error;
    auto keep = state_;  // a resumed waiter may drop the last completer
    auto waiters = std::move(keep->waiters);
    keep->waiters.clear();
    for (auto h : waiters) h.resume();
  }
  std::shared_ptr<State> state_;
};

inline bool Completer<void>::Awaiter::await_ready() const noexcept { return state->done; }
inline void Completer<void>::Awaiter::await_suspend(std::coroutine_handle<> h) { state->waiters.push_back(h); }
inline void Completer<void>::Awaiter::await_resume() {
  if (state->error) std::rethrow_exception(state->error);
}

}  // namespace velmora
