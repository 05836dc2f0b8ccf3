#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <qcoro/qcorotask.h>

namespace testing_support {

// The bound of a wait that should end on its own: it only says when a test gives up, so it is
// generous for a loaded machine (a peer connection's DTLS key alone can take seconds there).
inline constexpr int kWaitBoundMs = 20000;

// Runs the event loop until `done()` holds or the time-out passed; returns whether it held.
// `done()` is not asked again after it held: what it saw then (and kept) is what counts.
template <typename Pred>
bool spinUntil(Pred done, int timeoutMs = kWaitBoundMs) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() >= timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Drives the event loop until the task ends; returns its value or rethrows its failure. A task
// given up on may still end later (when its test tears its peers down): it owns what it writes.
template <typename T>
T awaitTask(QCoro::Task<T> task, int timeoutMs = kWaitBoundMs) {
  struct State {
    bool finished = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  };
  auto state = std::make_shared<State>();
  auto wrapper = [](QCoro::Task<T> inner, std::shared_ptr<State> s) -> QCoro::Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await inner;
      } else {
        s->value = co_await inner;
      }
    } catch (...) {
      s->error = std::current_exception();
    }
    s->finished = true;
  };
  auto running = wrapper(std::move(task), state);
  if (!spinUntil([&] { return state->finished; }, timeoutMs)) throw std::runtime_error("task hung");
  if (state->error) std::rethrow_exception(state->error);
  if constexpr (!std::is_void_v<T>) return std::move(*state->value);
}

}  // namespace testing_support
