#pragma once

#include <exception>
#include <optional>
#include <stdexcept>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <qcoro/qcorotask.h>

namespace testing_support {

// Runs the event loop until `done()` holds or the time-out passed; returns `done()`.
template <typename Pred>
bool spinUntil(Pred done, int timeoutMs = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < timeoutMs) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return done();
}

// Drives the event loop until the task ends; returns its value or rethrows its failure.
template <typename T>
T awaitTask(QCoro::Task<T> task, int timeoutMs = 5000) {
  bool finished = false;
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    auto wrapper = [&]() -> QCoro::Task<void> {
      try {
        co_await task;
      } catch (...) {
        error = std::current_exception();
      }
      finished = true;
    };
    auto running = wrapper();
    if (!spinUntil([&] { return finished; }, timeoutMs)) throw std::runtime_error("task hung");
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> value;
    auto wrapper = [&]() -> QCoro::Task<void> {
      try {
        value = co_await task;
      } catch (...) {
        error = std::current_exception();
      }
      finished = true;
    };
    auto running = wrapper();
    if (!spinUntil([&] { return finished; }, timeoutMs)) throw std::runtime_error("task hung");
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
}

}  // namespace testing_support
