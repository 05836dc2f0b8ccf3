#include "task_thread.h"

namespace m1 {

TaskThread::TaskThread() = default;
TaskThread::~TaskThread() { stop(); }

bool TaskThread::start() {
  try {
    std::lock_guard lock(mutex_);
    thread_ = std::thread([this] { loop(); });
    id_ = thread_.get_id();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void TaskThread::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  tasks_.clear();
}

void TaskThread::post(std::function<void()> task) { post_delayed(0, std::move(task)); }

void TaskThread::post_delayed(int64_t delay_ms, std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    tasks_.emplace(std::make_pair(Clock::now() + std::chrono::milliseconds(delay_ms), seq_++), std::move(task));
  }
  cv_.notify_all();
}

bool TaskThread::is_current() const {
  std::lock_guard lock(mutex_);
  return std::this_thread::get_id() == id_;
}

void TaskThread::loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (tasks_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto it = tasks_.begin();
    if (it->first.first > Clock::now()) {
      cv_.wait_until(lock, it->first.first);
      continue;
    }
    auto task = std::move(it->second);
    tasks_.erase(it);
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace m1
