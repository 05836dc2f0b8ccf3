#pragma once
// A coroutine's result as a std::future for tests, set by its completion handler on the
// coroutine's own executor. asio::use_future hands results over through asio's process-wide
// system context instead, whose destruction at exit can meet a worker still signalling it.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <exception>
#include <future>
#include <memory>
#include <utility>

namespace testing_support {

template <class T, class Executor>
std::future<T> spawn_future(const Executor& ex, asio::awaitable<T> task, asio::cancellation_slot slot = {}) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(slot, [promise](std::exception_ptr e, T value) {
                   if (e) {
                     promise->set_exception(e);
                   } else {
                     promise->set_value(std::move(value));
                   }
                 }));
  return future;
}

}  // namespace testing_support
