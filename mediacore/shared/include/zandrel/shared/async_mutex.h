#pragma once
// A mutex for asynchronous work on the I/O runtime that blocking threads may also take.
// Waiters are served in arrival order; a handler runs on its executor once it holds the lock.
// An asynchronous waiter may leave: a cancellation on its handler's slot takes it out of the
// queue, and a grant that crossed the cancellation is released at once.

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace zandrel {

class IoRuntime;

class AsyncMutex {
  struct State;

 public:
  // Holding one means holding the lock; destroying it releases the lock.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : s_(std::move(o.s_)) {}
    Guard& operator=(Guard&& o) noexcept;
    ~Guard() { release(); }
    void release();
    bool owns() const { return s_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  AsyncMutex();

  void async_lock(asio::any_io_executor ex, std::function<void(Guard)> handler);
  // The wait as an Asio operation completing with (error_code, Guard) on the handler's
  // executor; a cancellation emitted on the handler's slot ends it with operation_aborted and
  // no guard.
  template <class CompletionToken>
  auto async_acquire(asio::any_io_executor ex, CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code, Guard)>(
        [this](auto handler, asio::any_io_executor ex) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto run_on = asio::get_associated_executor(handler, ex);
          auto held = std::make_shared<decltype(handler)>(std::move(handler));
          start_cancellable_lock(run_on, slot, [held](std::error_code ec, Guard g) { (*held)(ec, std::move(g)); });
        },
        token, std::move(ex));
  }
  void start_cancellable_lock(asio::any_io_executor ex, asio::cancellation_slot slot,
                              std::function<void(std::error_code, Guard)> handler);
  // Blocks the calling thread; refused (std::logic_error) on a worker thread of `rt`.
  Guard blocking_lock(const IoRuntime& rt);
  std::optional<Guard> try_lock();

 private:
  struct Waiter {
    uint64_t id = 0;
    std::function<void()> grant;  // takes over the lock
  };
  struct State {
    std::mutex m;
    bool locked = false;
    uint64_t next_id = 1;
    std::deque<Waiter> waiters;
  };
  std::shared_ptr<State> s_;
};

}  // namespace zandrel
