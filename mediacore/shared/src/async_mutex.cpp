#include "zandrel/shared/async_mutex.h"

#include <stdexcept>

#include "zandrel/shared/io_runtime.h"

namespace zandrel {

AsyncMutex::AsyncMutex() : s_(std::make_shared<State>()) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::move(o.s_);
  }
  return *this;
}

void AsyncMutex::Guard::release() {
  if (!s_) return;
  auto s = std::move(s_);
  std::function<void()> next;
  {
    std::lock_guard lock(s->m);
    if (s->waiters.empty()) {
      s->locked = false;
      return;
    }
    next = std::move(s->waiters.front().grant);
    s->waiters.pop_front();
  }
  next();  // the lock passes straight to the next waiter
}

void AsyncMutex::async_lock(asio::any_io_executor ex, std::function<void(Guard)> handler) {
  auto s = s_;
  auto grant = [s, ex, handler = std::move(handler)]() mutable {
    asio::post(ex, [s, handler = std::move(handler)]() mutable { handler(Guard(s)); });
  };
  {
    std::lock_guard lock(s->m);
    if (s->locked) {
      s->waiters.push_back({s->next_id++, std::move(grant)});
      return;
    }
    s->locked = true;
  }
  grant();
}

AsyncMutex::Guard AsyncMutex::blocking_lock(const IoRuntime& rt) {
  if (rt.on_worker_thread()) throw std::logic_error("a worker thread of the I/O runtime must not block on a lock");
  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    bool granted = false;
  };
  auto w = std::make_shared<Wait>();
  {
    std::lock_guard lock(s_->m);
    if (!s_->locked) {
      s_->locked = true;
      return Guard(s_);
    }
    s_->waiters.push_back({s_->next_id++, [w] {
                             std::lock_guard l(w->m);
                             w->granted = true;
                             w->cv.notify_all();
                           }});
  }
  std::unique_lock l(w->m);
  w->cv.wait(l, [&] { return w->granted; });
  return Guard(s_);
}

void AsyncMutex::start_cancellable_lock(asio::any_io_executor ex, asio::cancellation_slot slot,
                                        std::function<void(std::error_code, Guard)> handler) {
  // Exactly one of the grant and the cancellation completes the wait; `settled` says which.
  struct Wait {
    std::mutex m;
    bool settled = false;
    asio::any_io_executor ex;
    std::function<void(std::error_code, Guard)> handler;
  };
  auto w = std::make_shared<Wait>();
  w->ex = std::move(ex);
  w->handler = std::move(handler);
  auto s = s_;
  auto grant = [s, w] {
    bool cancelled;
    {
      std::lock_guard l(w->m);
      cancelled = w->settled;
      w->settled = true;
    }
    Guard g(s);
    // Served after it left: the lock passes on at once (the cancellation has completed it).
    if (cancelled) return;
    asio::post(w->ex, [w, g = std::move(g)]() mutable { w->handler({}, std::move(g)); });
  };
  uint64_t id = 0;
  {
    std::lock_guard lock(s->m);
    if (s->locked) {
      id = s->next_id++;
      s->waiters.push_back({id, std::move(grant)});
    } else {
      s->locked = true;
    }
  }
  if (id == 0) {
    grant();
    return;
  }
  if (!slot.is_connected()) return;
  std::weak_ptr<State> weak = s;
  slot.assign([weak, w, id](asio::cancellation_type) {
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->m);
      for (auto it = state->waiters.begin(); it != state->waiters.end(); ++it) {
        if (it->id == id) {
          state->waiters.erase(it);
          break;
        }
      }
    }
    {
      std::lock_guard l(w->m);
      if (w->settled) return;  // granted first: the holder goes on
      w->settled = true;
    }
    asio::post(w->ex, [w] { w->handler(asio::error::operation_aborted, Guard()); });
  });
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(s_->m);
  if (s_->locked) return std::nullopt;
  s_->locked = true;
  return Guard(s_);
}

}  // namespace zandrel
