#pragma once

// A task driven in the background while a test moves the other side: `done` once it ended,
// with its value or its failure.
#include <exception>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/async.h"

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

}  // namespace velmora::test_support
