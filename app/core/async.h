#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <map>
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

// A completion that other code finishes later, once; any number of waiters. Completer<T>
// carries a value (waiters get copies). Callbacks registered with onComplete run at completion
// before the waiters resume and can be withdrawn, so that a race that lost interest leaves
// nothing behind.
template <typename T = void>
class Completer;

namespace detail {

struct CompleterCore {
  bool done = false;
  std::exception_ptr error;
  std::vector<std::coroutine_handle<>> waiters;
  std::map<int, std::function<void()>> callbacks;
  int nextCallback = 0;

  void finish() {
    done = true;
    auto callbacks_now = std::move(callbacks);
    callbacks.clear();
    auto waiters_now = std::move(waiters);
    waiters.clear();
    for (auto& [id, callback] : callbacks_now) callback();
    for (auto h : waiters_now) h.resume();
  }
};

template <typename State>
class CompleterBase {
 public:
  bool isCompleted() const { return state_->done; }
  bool failed() const { return state_->done && state_->error; }
  std::exception_ptr error() const { return state_->error; }
  void fail(std::exception_ptr error) {
    if (state_->done) return;
    state_->error = error;
    finishKeeping();
  }
  // Runs `callback` at completion (at once when already completed); the id withdraws it.
  int onComplete(std::function<void()> callback) {
    if (state_->done) {
      callback();
      return 0;
    }
    const int id = ++state_->nextCallback;
    state_->callbacks.emplace(id, std::move(callback));
    return id;
  }
  void withdraw(int id) { state_->callbacks.erase(id); }
  // Callbacks still registered: what a withdrawn race must not leave behind.
  size_t pendingCallbacks() const { return state_->callbacks.size(); }

 protected:
  CompleterBase() : state_(std::make_shared<State>()) {}
  void finishKeeping() {
    auto keep = state_;  // a resumed waiter may drop the last completer
    keep->finish();
  }
  std::shared_ptr<State> state_;
};

template <typename T>
struct ValueState : CompleterCore {
  std::optional<T> value;
};

}  // namespace detail

template <>
class Completer<void> : public detail::CompleterBase<detail::CompleterCore> {
 public:
  Completer() = default;
  void complete() {
    if (state_->done) return;
    finishKeeping();
  }

  struct Awaiter {
    std::shared_ptr<detail::CompleterCore> state;
    bool await_ready() const noexcept { return state->done; }
    void await_suspend(std::coroutine_handle<> h) { state->waiters.push_back(h); }
    void await_resume() {
      if (state->error) std::rethrow_exception(state->error);
    }
  };
  Awaiter operator co_await() const { return Awaiter{state_}; }
};

template <typename T>
class Completer : public detail::CompleterBase<detail::ValueState<T>> {
  using Base = detail::CompleterBase<detail::ValueState<T>>;

 public:
  Completer() = default;
  void complete(T value) {
    if (this->state_->done) return;
    this->state_->value.emplace(std::move(value));
    this->finishKeeping();
  }
  // The value once completed with one.
  const T* value() const { return this->state_->value ? &*this->state_->value : nullptr; }

  struct Awaiter {
    std::shared_ptr<detail::ValueState<T>> state;
    bool await_ready() const noexcept { return state->done; }
    void await_suspend(std::coroutine_handle<> h) { state->waiters.push_back(h); }
    T await_resume() {
      if (state->error) std::rethrow_exception(state->error);
      return *state->value;
    }
  };
  Awaiter operator co_await() const { return Awaiter{this->state_}; }
};

}  // namespace velmora
