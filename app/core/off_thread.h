#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

namespace velmora {

// Runs blocking work (file reads, hashing) on the thread pool and resumes on the caller's
// thread with its result or its failure. The work must own what it uses: the awaiting
// coroutine may be gone when it ends.
template <class Work>
auto offUiThread(Work work) -> QCoro::Task<std::invoke_result_t<Work&>> {
  using Result = std::invoke_result_t<Work&>;
  if constexpr (std::is_void_v<Result>) {
    QFuture<std::exception_ptr> future = QtConcurrent::run([work = std::move(work)]() mutable -> std::exception_ptr {
      try {
        work();
      } catch (...) {
        return std::current_exception();
      }
      return nullptr;
    });
    const std::exception_ptr error = co_await future;
    if (error) std::rethrow_exception(error);
  } else {
    struct Outcome {
      std::optional<Result> value;
      std::exception_ptr error;
    };
    QFuture<Outcome> future = QtConcurrent::run([work = std::move(work)]() mutable -> Outcome {
      Outcome outcome;
      try {
        outcome.value.emplace(work());
      } catch (...) {
        outcome.error = std::current_exception();
      }
      return outcome;
    });
    Outcome outcome = co_await future;
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return std::move(*outcome.value);
  }
}

}  // namespace velmora
