#pragma once
// Thread names: the kernel keeps 15 bytes, our registry keeps the whole name.

#include <string>
#include <thread>

namespace zandrel {

// Names the calling thread. Returns the (possibly cut) name the kernel got.
std::string set_current_thread_name(const std::string& name);
// The whole name registered for the calling thread, or the kernel's name when none is.
std::string current_thread_name();
// The kernel's name of the calling thread.
std::string kernel_thread_name();
// Forgets the calling thread's entry (called when a named thread ends).
void forget_current_thread_name();

// Starts a thread that names itself before running `body`.
template <class F>
std::thread start_named_thread(std::string name, F&& body) {
  return std::thread([name = std::move(name), body = std::forward<F>(body)]() mutable {
    set_current_thread_name(name);
    body();
    forget_current_thread_name();
  });
}

}  // namespace zandrel
