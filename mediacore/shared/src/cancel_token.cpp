#include "zandrel/shared/cancel_token.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zandrel {

struct CancelToken::State {
  std::atomic<bool> cancelled{false};
  std::mutex m;
  std::condition_variable cv;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::vector<std::weak_ptr<State>> children;
  // The callback being run and its thread, so that a registration removed meanwhile waits.
  uint64_t running = 0;
  std::thread::id running_thread;
  std::condition_variable done_cv;

  void cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::unique_lock lock(m);
      if (cancelled.exchange(true)) return;
      cv.notify_all();
      while (!callbacks.empty()) {
        auto it = callbacks.begin();
        uint64_t id = it->first;
        auto fn = std::move(it->second);
        callbacks.erase(it);
        running = id;
        running_thread = std::this_thread::get_id();
        lock.unlock();
        fn();
        lock.lock();
        running = 0;
        done_cv.notify_all();
      }
      kids.swap(children);
    }
    for (auto& w : kids) {
      if (auto k = w.lock()) k->cancel();
    }
  }
};

struct CancelToken::Registration::State {
  std::weak_ptr<CancelToken::State> token;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

bool CancelToken::is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

void CancelToken::cancel() const { state_->cancel(); }

CancelToken CancelToken::child() const {
  auto kid = std::make_shared<State>();
  {
    std::lock_guard lock(state_->m);
    if (!state_->cancelled) {
      auto& ch = state_->children;
      std::erase_if(ch, [](const std::weak_ptr<State>& w) { return w.expired(); });
      ch.push_back(kid);
      return CancelToken(kid);
    }
  }
  kid->cancel();
  return CancelToken(kid);
}

bool CancelToken::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->m);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->cancelled.load(); });
}

void CancelToken::wait() const {
  std::unique_lock lock(state_->m);
  state_->cv.wait(lock, [&] { return state_->cancelled.load(); });
}

CancelToken::Registration CancelToken::on_cancel(std::function<void()> fn) const {
  Registration r;
  {
    std::lock_guard lock(state_->m);
    if (!state_->cancelled) {
      r.id_ = state_->next_id++;
      state_->callbacks.emplace(r.id_, std::move(fn));
      r.state_ = std::make_shared<Registration::State>();
      r.state_->token = state_;
      return r;
    }
  }
  fn();
  return r;
}

CancelToken::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

CancelToken::Registration& CancelToken::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

CancelToken::Registration::~Registration() { reset(); }

void CancelToken::Registration::reset() {
  if (!state_) return;
  if (auto t = state_->token.lock()) {
    std::unique_lock lock(t->m);
    t->callbacks.erase(id_);
    if (t->running == id_ && t->running_thread != std::this_thread::get_id()) {
      t->done_cv.wait(lock, [&] { return t->running != id_; });
    }
  }
  state_.reset();
  id_ = 0;
}

}  // namespace zandrel
