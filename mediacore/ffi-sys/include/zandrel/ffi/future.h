#pragma once
// Futures of asynchronous exports: the host polls with a continuation, completes once and
// frees. Cancelling or freeing only abandons the wait; the work learns of it through
// the abandon hooks of its promise, and gets back a value the host did not take.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zandrel/ffi/abi.h"
#include "zandrel/ffi/buffer.h"
#include "zandrel/ffi/call.h"
#include "zandrel/ffi/ref.h"

namespace zandrel::ffi {

// A value produced for the host and not yet taken by it. It counts as delivered only when the
// host completes the future; a future cancelled or freed first gives it back to its producer.
class PendingValue {
 public:
  virtual ~PendingValue() = default;
  // Writes the value in its machine form (the future's lowered type) to `out`: the host's now.
  virtual void lower_into(void* out) = 0;
  // The host will never take it.
  virtual void give_back() noexcept = 0;
};

class FutureBase : public RefCounted {
 public:
  enum class State { Pending, Ready, Cancelled, Completed };

  ~FutureBase() override { buffer_free(error_); }

  void poll(HostbindFutureContinuation cb, uint64_t data);
  void cancel();
  // The host's handle goes away: the wait is abandoned.
  void abandon();
  // Stores the outcome (code 0, 1 or 2) unless the future is already settled; false if it was.
  // A value is moved from `value` only when the outcome is stored.
  bool settle(int8_t code, HostbindBuffer error, std::unique_ptr<PendingValue>& value);
  bool settle(int8_t code, HostbindBuffer error);
  // Runs the hook once the wait is abandoned (at once when it already is).
  void on_abandon(std::function<void()> hook);
  bool abandoned() const;
  // Moves the outcome to the host; true when a value is to be returned, which is then moved to
  // `value` (empty for a future without one).
  bool take_outcome(HostbindCallStatus* st, std::unique_ptr<PendingValue>& value);

 protected:
  mutable std::mutex m_;

 private:
  void run_abandon_hooks();

  State state_ = State::Pending;
  HostbindFutureContinuation cb_ = nullptr;
  uint64_t cb_data_ = 0;
  int8_t code_ = 0;
  HostbindBuffer error_{0, 0, nullptr};
  std::unique_ptr<PendingValue> value_;
  bool abandoned_ = false;
  std::vector<std::function<void()>> hooks_;
};

// L is the lowered result type (void for none).
template <class L>
class Future : public FutureBase {};

namespace detail {

// Where values that were not delivered go: the producer's hook, shared by a promise's copies.
template <class R>
class GiveBack {
 public:
  void set(std::function<void(R)> hook) {
    auto h = std::make_shared<const std::function<void(R)>>(std::move(hook));
    std::lock_guard lock(m_);
    hook_ = std::move(h);
  }
  void operator()(R v) noexcept {
    std::shared_ptr<const std::function<void(R)>> h;
    {
      std::lock_guard lock(m_);
      h = hook_;
    }
    if (!h || !*h) return;  // dropped
    try {
      (*h)(std::move(v));
    } catch (...) {
    }
  }

 private:
  std::mutex m_;
  std::shared_ptr<const std::function<void(R)>> hook_;
};

template <class R>
class HeldValue : public PendingValue {
 public:
  std::optional<R> value;
  std::shared_ptr<GiveBack<R>> back;

  void give_back() noexcept override {
    if (!value) return;
    R v = std::move(*value);
    value.reset();
    (*back)(std::move(v));
  }
};

template <class R, class L, class LowerFn>
class LoweredValue final : public HeldValue<R> {
 public:
  explicit LoweredValue(LowerFn lower) : lower_(std::move(lower)) {}
  void lower_into(void* out) override { *static_cast<L*>(out) = lower_(*this->value); }

 private:
  LowerFn lower_;
};

}  // namespace detail

// The work's end of a future. R is the C++ result, E the declared error (NoError for none).
// Copies share the future; the first outcome wins.
template <class R, class E = NoError>
class Promise {
  using Value = std::conditional_t<std::is_void_v<R>, int, R>;

 public:
  // Makes the empty holder of a value, lowered the way the future's export writes it.
  using Holder = std::function<std::unique_ptr<detail::HeldValue<Value>>()>;
  Promise(Ref<FutureBase> f, Holder holder)
      : f_(std::move(f)), holder_(std::move(holder)), back_(std::make_shared<detail::GiveBack<Value>>()) {}

  // Settles the future with the value; false when it no longer waits (cancelled or freed).
  // A value the host never takes, because the future was cancelled or freed before or after
  // this call without being completed, goes to the on_unsettled hook (on the resolving thread
  // when it is refused here, so call this without holding a lock the hook takes).
  template <class V>
  bool resolve(V&& v) requires(!std::is_void_v<R>) {
    std::unique_ptr<PendingValue> held;
    try {
      R value(std::forward<V>(v));
      try {
        auto h = holder_();
        h->back = back_;
        h->value.emplace(std::move(value));
        held = std::move(h);
      } catch (...) {
        fail_current();
        (*back_)(std::move(value));
        return false;
      }
    } catch (...) {
      fail_current();
      return false;
    }
    if (f_->settle(0, HostbindBuffer{0, 0, nullptr}, held)) return true;
    held->give_back();
    return false;
  }
  bool resolve() requires(std::is_void_v<R>) { return f_->settle(0, HostbindBuffer{0, 0, nullptr}); }
  // Receives every value of this promise that the host does not take.
  void on_unsettled(std::function<void(Value)> hook) requires(!std::is_void_v<R>) { back_->set(std::move(hook)); }
  void reject(const E& e) requires(!std::is_same_v<E, NoError>) { f_->settle(1, lower_value(e)); }
  void fail(const std::string& message) { f_->settle(2, buffer_from(message)); }
  // Fails with the exception being handled; code 2 is stored even when its text cannot be.
  void fail_current() noexcept {
    try {
      throw;
    } catch (const std::exception& e) {
      fail_text(e.what());
    } catch (...) {
      fail_text("Unknown panic!");
    }
  }
  bool abandoned() const { return f_->abandoned(); }
  void on_abandon(std::function<void()> hook) { f_->on_abandon(std::move(hook)); }

 private:
  void fail_text(const char* text) noexcept {
    try {
      f_->settle(2, buffer_from(std::string_view(text)));
    } catch (...) {
      try {
        f_->settle(2, HostbindBuffer{0, 0, nullptr});
      } catch (...) {
      }
    }
  }

  Ref<FutureBase> f_;
  Holder holder_;
  std::shared_ptr<detail::GiveBack<Value>> back_;
};

// A promise whose value is lowered with `lower` into the future's result when the host
// completes the future.
template <class R, class E, class L, class LowerFn>
Promise<R, E> make_promise(const Ref<Future<L>>& f, LowerFn lower) {
  if constexpr (std::is_void_v<R>) {
    return Promise<R, E>(f, nullptr);
  } else {
    return Promise<R, E>(f, [lower] { return std::make_unique<detail::LoweredValue<R, L, LowerFn>>(lower); });
  }
}

// A null handle is the future an asynchronous export answers when it could not make one: it
// is ready at once and completes with code 2.
template <class L>
void future_poll(uint64_t h, HostbindFutureContinuation cb, uint64_t data) noexcept {
  try {
    auto* f = from_handle<Future<L>>(h);
    if (!f) {
      cb(data, 0);
      return;
    }
    f->poll(cb, data);
  } catch (...) {
  }
}
template <class L>
void future_cancel(uint64_t h) noexcept {
  try {
    auto* f = from_handle<Future<L>>(h);
    if (f) f->cancel();
  } catch (...) {
  }
}
template <class L>
void future_free(uint64_t h) noexcept {
  auto* f = from_handle<Future<L>>(h);
  if (!f) return;
  try {
    f->abandon();
  } catch (...) {
  }
  f->release();
}
template <class L>
L future_complete(uint64_t h, HostbindCallStatus* st) noexcept {
  std::unique_ptr<PendingValue> value;
  try {
    auto* f = from_handle<Future<L>>(h);
    if (!f) {
      status_fail(st, "null future handle");
      if constexpr (!std::is_void_v<L>) {
        return L{};
      } else {
        return;
      }
    }
    if (f->take_outcome(st, value) && value) {
      if constexpr (!std::is_void_v<L>) {
        L out{};
        value->lower_into(&out);
        return out;
      } else {
        value->lower_into(nullptr);
      }
    }
  } catch (...) {
    // The value could not be written: the host has not taken it.
    status_fail_current(st);
    if (value) value->give_back();
  }
  if constexpr (!std::is_void_v<L>) return L{};
}

}  // namespace zandrel::ffi
