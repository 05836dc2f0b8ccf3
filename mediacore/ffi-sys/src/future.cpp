#include "zandrel/ffi/future.h"

namespace zandrel::ffi {

void FutureBase::poll(HostbindFutureContinuation cb, uint64_t data) {
  HostbindFutureContinuation prev = nullptr;
  uint64_t prev_data = 0;
  {
    std::unique_lock lock(m_);
    if (state_ == State::Pending) {
      // A second poll while one is pending: the earlier one is told to poll again.
      prev = cb_;
      prev_data = cb_data_;
      cb_ = cb;
      cb_data_ = data;
    } else {
      lock.unlock();
      cb(data, 0);
      return;
    }
  }
  if (prev) prev(prev_data, 1);
}

bool FutureBase::settle(int8_t code, HostbindBuffer error, const std::function<void()>& store_value) {
  HostbindFutureContinuation cb = nullptr;
  uint64_t data = 0;
  {
    std::lock_guard lock(m_);
    if (state_ != State::Pending) {
      buffer_free(error);
      return false;
    }
    store_value();
    state_ = State::Ready;
    code_ = code;
    error_ = error;
    cb = std::exchange(cb_, nullptr);
    data = cb_data_;
  }
  if (cb) cb(data, 0);
  return true;
}

void FutureBase::cancel() {
  HostbindFutureContinuation cb = nullptr;
  uint64_t data = 0;
  {
    std::lock_guard lock(m_);
    if (state_ == State::Completed || state_ == State::Cancelled) return;
    state_ = State::Cancelled;
    cb = std::exchange(cb_, nullptr);
    data = cb_data_;
  }
  if (cb) cb(data, 0);
  run_abandon_hooks();
}

void FutureBase::abandon() {
  HostbindFutureContinuation cb = nullptr;
  uint64_t data = 0;
  {
    std::lock_guard lock(m_);
    if (state_ == State::Pending) {
      state_ = State::Cancelled;
      cb = std::exchange(cb_, nullptr);
      data = cb_data_;
    }
  }
  if (cb) cb(data, 0);
  run_abandon_hooks();
}

void FutureBase::run_abandon_hooks() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(m_);
    if (abandoned_) return;
    abandoned_ = true;
    hooks.swap(hooks_);
  }
  for (auto& h : hooks) h();
}

void FutureBase::on_abandon(std::function<void()> hook) {
  {
    std::lock_guard lock(m_);
    if (!abandoned_) {
      hooks_.push_back(std::move(hook));
      return;
    }
  }
  hook();
}

bool FutureBase::abandoned() const {
  std::lock_guard lock(m_);
  return abandoned_;
}

bool FutureBase::take_outcome(HostbindCallStatus* st) {
  std::lock_guard lock(m_);
  switch (state_) {
    case State::Cancelled:
      if (st) st->code = 3;
      return false;
    case State::Pending:
      status_fail(st, "future completed before it was ready");
      return false;
    case State::Completed:
      status_fail(st, "future already completed");
      return false;
    case State::Ready:
      break;
  }
  state_ = State::Completed;
  if (code_ != 0) {
    status_set(st, code_, std::exchange(error_, HostbindBuffer{0, 0, nullptr}));
    return false;
  }
  return true;
}

}  // namespace zandrel::ffi
