#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <QFuture>
#include <QPromise>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

namespace velmora {

namespace detail {
// Runs the job on Qt's global thread pool. Jobs pass through a queue under a mutex of ours, so
// the hand-over is visible to ThreadSanitizer (Qt's own locks are not).
void runOnPool(std::function<void()> job);
}  // namespace detail

// Runs blocking work (file reads, hashing) on the thread pool and resumes on the caller's
// thread with its result or its failure. The work must own what it uses: the awaiting
// coroutine may be gone when it ends.
template <class Work>
auto offUiThread(Work work) -> QCoro::Task<std::invoke_result_t<Work&>> {
  using Result = std::invoke_result_t<Work&>;
  using Value = std::conditional_t<std::is_void_v<Result>, bool, Result>;
  // Written by the worker and read here, both under `mutex`; the promise only says "done".
  struct Outcome {
    std::mutex mutex;
    std::optional<Value> value;
    std::exception_ptr error;
    QPromise<void> promise;
  };
  auto outcome = std::make_shared<Outcome>();
  QFuture<void> done = outcome->promise.future();
  outcome->promise.start();
  // Shared, so that work that only moves (it may own a file) still fits a std::function.
  auto shared = std::make_shared<Work>(std::move(work));
  detail::runOnPool([outcome, shared]() mutable {
    std::optional<Value> value;
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<Result>) {
        (*shared)();
        value.emplace(true);
      } else {
        value.emplace((*shared)());
      }
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(outcome->mutex);
    outcome->value = std::move(value);
    outcome->error = error;
    outcome->promise.finish();
  });
  co_await done;
  std::unique_lock lock(outcome->mutex);
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<Result>) {
    Result result = std::move(*outcome->value);
    lock.unlock();
    co_return result;
  }
}

}  // namespace velmora
