#pragma once
// Reference-counted objects whose address is the handle the host holds.

#include <atomic>
#include <cstdint>
#include <utility>

namespace zandrel::ffi {

class RefCounted {
 public:
  RefCounted() = default;
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;
  virtual ~RefCounted() = default;

  void retain() const { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() const {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  uint64_t ref_count() const { return refs_.load(std::memory_order_acquire); }

 private:
  mutable std::atomic<uint64_t> refs_{1};
};

// Intrusive shared reference. A new object starts with one reference, which `adopt` takes.
template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  static Ref adopt(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  static Ref share(T* p) {
    if (p) p->retain();
    return adopt(p);
  }
  template <class... A>
  static Ref make(A&&... args) {
    return adopt(new T(std::forward<A>(args)...));
  }
  Ref(const Ref& o) : p_(o.p_) {
    if (p_) p_->retain();
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
  Ref(const Ref<U>& o) : p_(o.get()) {
    if (p_) p_->retain();
  }
  template <class U>
  Ref(Ref<U>&& o) noexcept : p_(o.leak()) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_) p_->release();
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives up the reference without releasing it (it becomes the host's).
  T* leak() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

template <class T>
uint64_t to_handle(T* p) {
  return reinterpret_cast<uint64_t>(p);
}
template <class T>
T* from_handle(uint64_t h) {
  return reinterpret_cast<T*>(h);
}

}  // namespace zandrel::ffi
