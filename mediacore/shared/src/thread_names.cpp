#include "zandrel/shared/thread_names.h"

#include <map>
#include <mutex>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zandrel {
namespace {

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::map<pid_t, std::string>& registry() {
  static auto* r = new std::map<pid_t, std::string>();  // never destroyed: threads may outlive statics
  return *r;
}
pid_t tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Cuts at 15 bytes without splitting a UTF-8 sequence.
std::string kernel_form(const std::string& name) {
  if (name.size() <= 15) return name;
  size_t n = 15;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return name.substr(0, n);
}

}  // namespace

std::string set_current_thread_name(const std::string& name) {
  std::string cut = kernel_form(name);
  pthread_setname_np(pthread_self(), cut.c_str());
  std::lock_guard lock(registry_mutex());
  registry()[tid()] = name;
  return cut;
}

std::string kernel_thread_name() {
  char buf[16] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

std::string current_thread_name() {
  {
    std::lock_guard lock(registry_mutex());
    auto it = registry().find(tid());
    if (it != registry().end()) return it->second;
  }
  return kernel_thread_name();
}

void forget_current_thread_name() {
  std::lock_guard lock(registry_mutex());
  registry().erase(tid());
}

}  // namespace zandrel
