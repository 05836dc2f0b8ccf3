#pragma once
// A shared value that one side replaces and others read whole, on any thread. The lock is held
// only to copy or swap the pointer; the value a store replaces is released outside it.
// (The standard library's atomic shared_ptr here is a spin lock in the pointer's low bit that
// the thread sanitizer cannot follow, so it buys nothing over this and hides real races.)

#include <memory>
#include <mutex>
#include <utility>

namespace zandrel::player_core {

template <class T>
class SharedSlot {
 public:
  SharedSlot() = default;
  explicit SharedSlot(std::shared_ptr<T> value) : value_(std::move(value)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lock(m_);
    return value_;
  }
  void store(std::shared_ptr<T> value) { (void)exchange(std::move(value)); }
  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    std::lock_guard lock(m_);
    std::swap(value_, value);
    return value;
  }

 private:
  mutable std::mutex m_;
  std::shared_ptr<T> value_;
};

}  // namespace zandrel::player_core
