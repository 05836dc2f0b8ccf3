#pragma once
// Futures of asynchronous exports: the host polls with a continuation, completes once and
// frees. Cancelling or freeing only abandons the wait; the work learns of it through
// the abandon hooks of its promise.

#include <cstdint>
#include <functional>
#include <mutex>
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

class FutureBase : public RefCounted {
 public:
  enum class State { Pending, Ready, Cancelled, Completed };

  ~FutureBase() override { buffer_free(error_); }

  void poll(HostbindFutureContinuation cb, uint64_t data);
  void cancel();
  // The host's handle goes away: the wait is abandoned.
  void abandon();
  // Stores the outcome (code 0, 1 or 2) unless the future is already settled; false if it was.
  bool settle(int8_t code, HostbindBuffer error, const std::function<void()>& store_value);
  // Runs the hook once the wait is abandoned (at once when it already is).
  void on_abandon(std::function<void()> hook);
  bool abandoned() const;
  // Moves the outcome to the host; returns false when no value is to be returned.
  bool take_outcome(HostbindCallStatus* st);

 protected:
  mutable std::mutex m_;

 private:
  void run_abandon_hooks();

  State state_ = State::Pending;
  HostbindFutureContinuation cb_ = nullptr;
  uint64_t cb_data_ = 0;
  int8_t code_ = 0;
  HostbindBuffer error_{0, 0, nullptr};
  bool abandoned_ = false;
  std::vector<std::function<void()>> hooks_;
};

// L is the lowered result type (void for none).
template <class L>
class Future : public FutureBase {
 public:
  ~Future() override {
    if constexpr (std::is_same_v<L, HostbindBuffer>) buffer_free(value_);
  }
  void set_value(L v) { value_ = v; }
  L take_value() {
    L v = value_;
    if constexpr (std::is_same_v<L, HostbindBuffer>) value_ = HostbindBuffer{0, 0, nullptr};
    return v;
  }

 private:
  L value_{};
};

template <>
class Future<void> : public FutureBase {};

// The work's end of a future. R is the C++ result, E the declared error (NoError for none).
// Copies share the future; the first outcome wins.
template <class R, class E = NoError>
class Promise {
 public:
  using Resolver = std::conditional_t<std::is_void_v<R>, std::function<void()>,
                                      std::function<void(std::conditional_t<std::is_void_v<R>, int, R>)>>;
  Promise(Ref<FutureBase> f, Resolver r) : f_(std::move(f)), resolver_(std::move(r)) {}

  template <class V>
  void resolve(V&& v) requires(!std::is_void_v<R>) {
    try {
      resolver_(R(std::forward<V>(v)));
    } catch (...) {
      fail_current();
    }
  }
  void resolve() requires(std::is_void_v<R>) { resolver_(); }
  void reject(const E& e) requires(!std::is_same_v<E, NoError>) {
    f_->settle(1, lower_value(e), [] {});
  }
  void fail(const std::string& message) {
    f_->settle(2, buffer_from(message), [] {});
  }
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
      f_->settle(2, buffer_from(std::string_view(text)), [] {});
    } catch (...) {
      try {
        f_->settle(2, HostbindBuffer{0, 0, nullptr}, [] {});
      } catch (...) {
      }
    }
  }

  Ref<FutureBase> f_;
  Resolver resolver_;
};

// A promise whose value is lowered with `lower` into the future's result.
template <class R, class E, class L, class LowerFn>
Promise<R, E> make_promise(const Ref<Future<L>>& f, LowerFn lower) {
  if constexpr (std::is_void_v<R>) {
    return Promise<R, E>(f, [f] { f->settle(0, HostbindBuffer{0, 0, nullptr}, [] {}); });
  } else {
    return Promise<R, E>(f, [f, lower](R v) {
      L lowered = lower(v);
      if (!f->settle(0, HostbindBuffer{0, 0, nullptr}, [&] { f->set_value(lowered); })) {
        if constexpr (std::is_same_v<L, HostbindBuffer>) buffer_free(lowered);
      }
    });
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
    bool has_value = f->take_outcome(st);
    if constexpr (!std::is_void_v<L>) {
      if (has_value) return f->take_value();
      return L{};
    } else {
      (void)has_value;
    }
  } catch (...) {
    status_fail_current(st);
  }
  if constexpr (!std::is_void_v<L>) return L{};
}

}  // namespace zandrel::ffi
