#pragma once
// The cancellation token of every module: shared state, idempotent cancel that wakes every
// waiter, children that follow their parent, callbacks for asynchronous waits.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace zandrel {

class CancelToken {
 public:
  CancelToken();

  bool is_cancelled() const;
  void cancel() const;
  // A clone shares this token's state (copying does the same).
  CancelToken clone() const { return *this; }
  // Cancelled whenever this token is; cancelling the child leaves this one alone.
  CancelToken child() const;

  // Blocks until cancelled or the time-out passes; true when cancelled.
  bool wait_for(std::chrono::milliseconds timeout) const;
  void wait() const;

  // Asynchronous wait: `fn` runs once when the token is cancelled (at once, on this thread,
  // when it already is; otherwise on the cancelling thread). Destroying the registration
  // removes it; it waits for a callback that is running on another thread.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept;
    Registration& operator=(Registration&& o) noexcept;
    ~Registration();
    void reset();

   private:
    friend class CancelToken;
    struct State;
    std::shared_ptr<State> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

  bool same_as(const CancelToken& o) const { return state_ == o.state_; }

  struct State;

 private:
  explicit CancelToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace zandrel
