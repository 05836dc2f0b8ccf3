#pragma once

// A task driven in the background while a test moves the other side: `done` once it ended,
// with its value or its failure.
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "files/remote_file_cancellation.h"
#include "qt_test_support.h"

namespace velmora::test_support {

template <class T>
struct Running {
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
};

template <class T>
std::shared_ptr<Running<T>> inBackground(QCoro::Task<T> task) {
  auto running = std::make_shared<Running<T>>();
  detach([](QCoro::Task<T> going, std::shared_ptr<Running<T>> into) -> QCoro::Task<void> {
    try {
      into->result = co_await going;
    } catch (...) {
      into->failure = std::current_exception();
    }
    into->done = true;
  }(std::move(task), running));
  return running;
}

// A failure as a test reads it: "cancelled", its message, or "no failure".
inline std::string failureOf(const std::exception_ptr& error) {
  if (!error) return "no failure";
  try {
    std::rethrow_exception(error);
  } catch (const RemoteFileCancelled&) {
    return "cancelled";
  } catch (const std::exception& failure) {
    return failure.what();
  }
}

// Runs the task to its end and reads its failure the same way.
template <class T>
std::string failureOf(QCoro::Task<T> task, int timeoutMs = 30'000) {
  try {
    testing_support::awaitTask(std::move(task), timeoutMs);
  } catch (...) {
    return failureOf(std::current_exception());
  }
  return "no failure";
}

}  // namespace velmora::test_support
