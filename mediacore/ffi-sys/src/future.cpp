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

bool FutureBase::settle(int8_t code, HostbindBuffer error, std::unique_ptr<PendingValue>& value) {
  HostbindFutureContinuation cb = nullptr;
  uint64_t data = 0;
  {
    std::lock_guard lock(m_);
    if (state_ != State::Pending) {
      buffer_free(error);
      return false;
    }
    value_ = std::move(value);
    state_ = State::Ready;
    code_ = code;
    error_ = error;
    cb = std::exchange(cb_, nullptr);
    data = cb_data_;
  }
  if (cb) cb(data, 0);
  return true;
}

bool FutureBase::settle(int8_t code, HostbindBuffer error) {
  std::unique_ptr<PendingValue> none;
  return settle(code, error, none);
}

// A ready value that the host will now never take goes back to its producer, outside the lock:
// the producer may hand it to another of its futures at once.
void FutureBase::cancel() {
  HostbindFutureContinuation cb = nullptr;
  uint64_t data = 0;
  std::unique_ptr<PendingValue> undelivered;
  {
    std::lock_guard lock(m_);
    if (state_ == State::Completed || state_ == State::Cancelled) return;
    state_ = State::Cancelled;
    undelivered = std::move(value_);
    cb = std::exchange(cb_, nullptr);
    data = cb_data_;
  }
  if (cb) cb(data, 0);
  if (undelivered) undelivered->give_back();
  run_abandon_hooks();
}

void FutureBase::abandon() {
  HostbindFutureContinuation cb = nullptr;
  uint64_t data = 0;
  std::unique_ptr<PendingValue> undelivered;
  {
    std::lock_guard lock(m_);
    if (state_ == State::Pending || state_ == State::Ready) {
      state_ = State::Cancelled;
      undelivered = std::move(value_);
      cb = std::exchange(cb_, nullptr);
      data = cb_data_;
    }
  }
  if (cb) cb(data, 0);
  if (undelivered) undelivered->give_back();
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

bool FutureBase::take_outcome(HostbindCallStatus* st, std::unique_ptr<PendingValue>& value) {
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
  value = std::move(value_);
  return true;
}

}  // namespace zandrel::ffi
