#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"

namespace velmora {

// A typed queue between threads. A capacity above 0 bounds it, so a fast producer waits for its
// consumer (back-pressure). Waits end early when the queue is closed or the given cancellation
// is set.
template <class T>
class MessageQueue {
 public:
  explicit MessageQueue(std::size_t capacity = 0) : capacity_(capacity) {}
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // False when the queue was closed; throws RemoteFileCancelled when cancelled while waiting.
  bool push(T value, const RemoteFileCancellation* cancellation = nullptr) {
    std::unique_lock lock(mutex_);
    waitFor(lock, cancellation, [&] { return closed_ || capacity_ == 0 || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(value));
    ready_.notify_all();
    return true;
  }

  // The next message; nothing once the queue is closed and drained. Throws RemoteFileCancelled
  // when cancelled while waiting.
  std::optional<T> pop(const RemoteFileCancellation* cancellation = nullptr) {
    std::unique_lock lock(mutex_);
    waitFor(lock, cancellation, [&] { return closed_ || !items_.empty(); });
    return take();
  }

  std::optional<T> tryPop() {
    std::lock_guard lock(mutex_);
    return take();
  }

  // Ends the queue: waiting producers give up, consumers drain what is left.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }

  // Drops queued messages and ends the queue (the consumer went away).
  void abandon() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    items_.clear();
    ready_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  template <class Predicate>
  void waitFor(std::unique_lock<std::mutex>& lock, const RemoteFileCancellation* cancellation, Predicate ready) {
    if (cancellation == nullptr) {
      ready_.wait(lock, ready);
      return;
    }
    for (;;) {
      if (cancellation->isCancelled()) throw RemoteFileCancelled();
      if (ready()) return;
      lock.unlock();
      {
        // The listener takes the queue lock, so it is added and removed without holding it.
        CancellationListenerScope scope(*cancellation, [this] {
          std::lock_guard inner(mutex_);
          ready_.notify_all();
        });
        lock.lock();
        ready_.wait(lock, [&] { return cancellation->isCancelled() || ready(); });
        lock.unlock();
      }
      lock.lock();
    }
  }

  std::optional<T> take() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    ready_.notify_all();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace velmora
