#pragma once

#include <functional>
#include <map>
#include <memory>

namespace velmora {

// A broadcast stream: every listener gets every value added while the stream is open.
// Listeners may subscribe or cancel while a value is being delivered.
template <typename T>
class Broadcast {
 public:
  using Listener = std::function<void(const T&)>;

  // Cancels its listener when destroyed or cancelled.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(std::weak_ptr<std::map<int, Listener>> listeners, int id)
        : listeners_(std::move(listeners)), id_(id) {}
    Subscription(Subscription&& other) noexcept { *this = std::move(other); }
    Subscription& operator=(Subscription&& other) noexcept {
      cancel();
      listeners_ = std::move(other.listeners_);
      id_ = other.id_;
      other.listeners_.reset();
      return *this;
    }
    ~Subscription() { cancel(); }
    void cancel() {
      if (auto l = listeners_.lock()) l->erase(id_);
      listeners_.reset();
    }

   private:
    std::weak_ptr<std::map<int, Listener>> listeners_;
    int id_ = 0;
  };

  [[nodiscard]] Subscription listen(Listener listener) {
    int id = ++nextId_;
    (*listeners_)[id] = std::move(listener);
    return Subscription(listeners_, id);
  }

  void add(const T& value) {
    if (closed_) return;
    auto keep = listeners_;
    auto snapshot = *keep;  // listeners added during delivery wait for the next value
    for (auto& [id, listener] : snapshot) {
      if (keep->count(id)) listener(value);
    }
  }

  void close() {
    closed_ = true;
    listeners_->clear();
  }
  bool closed() const { return closed_; }
  size_t listenerCount() const { return listeners_->size(); }

 private:
  std::shared_ptr<std::map<int, Listener>> listeners_ = std::make_shared<std::map<int, Listener>>();
  int nextId_ = 0;
  bool closed_ = false;
};

}  // namespace velmora
