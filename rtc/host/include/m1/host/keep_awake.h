#pragma once

// Keeps the computer from sleeping and the screen from blanking while a session runs: a logind
// "sleep:idle" inhibitor held as a descriptor, and the X screen saver reset at each refresh.

#include <cstdint>
#include <functional>

namespace m1::host {

class KeepAwake {
 public:
  static constexpr int64_t kRefreshNs = 15'000'000'000;
  using Clock = std::function<int64_t()>;  // monotonic nanoseconds
  // Takes an inhibitor; a descriptor, or -1 when logind refused or cannot be reached.
  using Inhibit = std::function<int()>;

  KeepAwake(Clock clock, Inhibit inhibit, std::function<void()> reset_screen_saver);
  ~KeepAwake();  // withdraws the inhibitor
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  // At most once per 15 s of the clock; the first call acts at once.
  void refresh();
  bool applied() const { return applied_; }

 private:
  Clock clock_;
  Inhibit inhibit_;
  std::function<void()> reset_;
  bool applied_ = false;
  int64_t next_refresh_ = 0;
  int fd_ = -1;
};

int64_t monotonic_ns();
// Inhibit("sleep:idle", ..., "block") on the system bus's login manager.
int logind_inhibit_idle();

}  // namespace m1::host
