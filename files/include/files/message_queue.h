#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"

namespace velmora {

// The one typed queue between threads. It is bounded unless made with kUnbounded, so a fast
// producer waits for its consumer (back-pressure); a thread that must never wait (the UI thread)
// produces into an unbounded one. Waits end early when the queue is closed or the given
// cancellation is set.
template <class T>
class MessageQueue {
 public:
  static constexpr std::size_t kDefaultCapacity = 64;
  static constexpr std::size_t kUnbounded = 0;

  explicit MessageQueue(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // False when the queue was closed, and the value is left with the caller; throws
  // RemoteFileCancelled when cancelled while waiting.
  bool push(T&& value, const RemoteFileCancellation* cancellation = nullptr) {
    {
      std::unique_lock lock(mutex_);
      waitFor(lock, cancellation, [&] { return closed_ || capacity_ == 0 || items_.size() < capacity_; });
      if (closed_) return false;
      items_.push_back(std::move(value));
      ready_.notify_all();
    }
    if (onPush_) onPush_();
    return true;
  }
  bool push(const T& value, const RemoteFileCancellation* cancellation = nullptr) {
    T copy(value);
    return push(std::move(copy), cancellation);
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

  // Runs after every accepted push, on the producer's thread and outside the queue's lock: a
  // consumer that is not a blocked thread (an event loop) schedules its wake-up there. Set it
  // before the first push.
  void onPush(std::function<void()> listener) { onPush_ = std::move(listener); }

  // Ends the queue: waiting producers give up, consumers drain what is left.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }

  // Ends the queue and hands back what was still queued (the consumer went away).
  std::deque<T> abandon() {
    std::deque<T> dropped;
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(items_);
    ready_.notify_all();
    return dropped;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  bool empty() const { return size() == 0; }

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
  std::function<void()> onPush_;
};

}  // namespace velmora
