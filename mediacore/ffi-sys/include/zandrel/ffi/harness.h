#pragma once
// Host side for tests: loads the library with dlopen exactly as a host program does.

#include <dlfcn.h>
#include <stdexcept>
#include <string>

namespace zandrel::harness {

class Library {
 public:
  explicit Library(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) throw std::runtime_error(std::string("cannot load library: ") + dlerror());
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  // The library stays loaded: its threads may outlive the test's objects.
  ~Library() = default;

  void* raw(const std::string& name) const { return dlsym(handle_, name.c_str()); }

  template <class F>
  F symbol(const std::string& name) const {
    void* p = raw(name);
    if (!p) throw std::runtime_error("missing export " + name);
    return reinterpret_cast<F>(p);
  }

 private:
  void* handle_;
};

}  // namespace zandrel::harness
