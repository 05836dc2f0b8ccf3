#pragma once

#include <stdexcept>
#include <string>

namespace velmora {

// Lets a callback built early reach an object built later in the composition root. Reading an
// unfilled slot is a programming error.
template <typename T>
class LateSlot {
 public:
  explicit LateSlot(std::string name) : name_(std::move(name)) {}
  void fill(T* object) {
    if (object_) throw std::logic_error("late slot " + name_ + " filled twice");
    object_ = object;
  }
  T& get() const {
    if (!object_) throw std::logic_error("late slot " + name_ + " read before it was filled");
    return *object_;
  }
  bool filled() const { return object_ != nullptr; }

 private:
  std::string name_;
  T* object_ = nullptr;
};

}  // namespace velmora
