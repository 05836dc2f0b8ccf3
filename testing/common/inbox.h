#pragma once
// Collects what a producer thread hands over and lets a test wait on arrivals: for a count, for
// an item, or for any condition that only changes when something arrives.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace testing_support {

template <typename T>
class Inbox {
 public:
  void put(T item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
  }
  // True when at least `count` items arrived within the bound (a guard, not a measure).
  template <typename Duration>
  bool wait_for_count(size_t count, Duration bound) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return items_.size() >= count; });
  }
  // True when an item satisfying `pred` arrived within the bound; it is returned in `found`.
  template <typename Duration, typename Pred>
  bool wait_for_item(Pred pred, Duration bound, T* found = nullptr) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [&] {
      for (const auto& item : items_)
        if (pred(item)) {
          if (found) *found = item;
          return true;
        }
      return false;
    });
  }
  // True when `holds` came true within the bound. It is asked again at each arrival only, so it
  // may read this inbox (it is called without the lock) and whatever is written before a put.
  template <typename Duration, typename Pred>
  bool wait_until(Pred holds, Duration bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const size_t seen = size();  // before asking: an arrival in between is not missed
      if (holds()) return true;
      std::unique_lock lock(mutex_);
      if (!cv_.wait_until(lock, deadline, [&] { return items_.size() != seen; })) return false;
    }
  }
  std::vector<T> take() {
    std::vector<T> out;
    {
      std::lock_guard lock(mutex_);
      out.swap(items_);
    }
    cv_.notify_all();
    return out;
  }
  std::vector<T> peek() {
    std::lock_guard lock(mutex_);
    return items_;
  }
  size_t size() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

}  // namespace testing_support
