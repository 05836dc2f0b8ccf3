#pragma once

#include <sched.h>

namespace testing_support {

// The calling thread kept to the first `count` CPUs it may run on while this lives, and the
// threads it starts meanwhile with it; the CPUs it had come back at the end. For faults that show
// when a driver's threads and their waiters share few CPUs.
class PinnedToFirstCpus {
 public:
  explicit PinnedToFirstCpus(int count) {
    CPU_ZERO(&allowed_);
    if (sched_getaffinity(0, sizeof allowed_, &allowed_) != 0) return;
    cpu_set_t first;
    CPU_ZERO(&first);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
      if (CPU_ISSET(cpu, &allowed_)) CPU_SET(cpu, &first), ++taken;
    pinned_ = sched_setaffinity(0, sizeof first, &first) == 0;
  }
  ~PinnedToFirstCpus() {
    if (pinned_) sched_setaffinity(0, sizeof allowed_, &allowed_);
  }
  PinnedToFirstCpus(const PinnedToFirstCpus&) = delete;
  PinnedToFirstCpus& operator=(const PinnedToFirstCpus&) = delete;

  bool pinned() const { return pinned_; }

 private:
  cpu_set_t allowed_;
  bool pinned_ = false;
};

}  // namespace testing_support
