#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

#include <qcoro/qcorotask.h>

#include "core/async.h"

namespace velmora {

// Operations that run one after another in the order they were queued, each once the one
// before it has ended, whether that one succeeded or failed: a failure never blocks the chain.
// The caller of run() gets the operation's own result or failure. UI thread only; the chain
// may be destroyed with operations still queued (they run when their turn comes, so what they
// touch must outlive them or be checked by them).
class SerialChain {
 public:
  template <typename T>
  using Operation = std::function<QCoro::Task<T>()>;

  template <typename T>
  QCoro::Task<T> run(Operation<T> operation) {
    Completer<> before = tail_;
    Completer<> mine;
    tail_ = mine;
    // The tail only ever completes; the operation's failure is the caller's alone.
    co_await before;
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await operation();
      } else {
        value.emplace(co_await operation());
      }
    } catch (...) {
      failure = std::current_exception();
    }
    mine.complete();
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) {
      T result = std::move(*value);
      co_return result;
    }
  }

  // Completes when every operation queued so far has ended.
  QCoro::Task<void> drained() {
    Completer<> tail = tail_;
    co_await tail;
  }

  bool idle() const { return tail_.isCompleted(); }

 private:
  Completer<> tail_ = [] {
    Completer<> done;
    done.complete();
    return done;
  }();
};

}  // namespace velmora
