#pragma once
// A mutex for asynchronous work on the I/O runtime that blocking threads may also take.
// Waiters are served in arrival order; a handler runs on its executor once it holds the lock.

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <condition_variable>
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
  // Blocks the calling thread; refused (std::logic_error) on a worker thread of `rt`.
  Guard blocking_lock(const IoRuntime& rt);
  std::optional<Guard> try_lock();

 private:
  struct State {
    std::mutex m;
    bool locked = false;
    std::deque<std::function<void()>> waiters;  // each takes over the lock
  };
  std::shared_ptr<State> s_;
};

}  // namespace zandrel
