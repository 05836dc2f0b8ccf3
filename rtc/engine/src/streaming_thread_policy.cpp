#include "streaming_thread_policy.h"

#include <sched.h>
#include <unistd.h>

namespace m1 {
namespace {

void set_policy(pid_t tid, int policy) {
  sched_param param{};
  // Moving between the normal and batch policies needs no privilege; a refusal leaves the thread.
  (void)sched_setscheduler(tid, policy, &param);
}

}  // namespace

void StreamingThreadPolicy::entered() {
  std::lock_guard lock(mutex_);
  const pid_t tid = gettid();
  if (media_) {
    // A pooled thread may come from a bulk connection that was torn down without its last word.
    if (sched_getscheduler(tid) == SCHED_BATCH) set_policy(tid, SCHED_OTHER);
    return;
  }
  set_policy(tid, SCHED_BATCH);
  batch_.insert(tid);
}

void StreamingThreadPolicy::leaving() {
  std::lock_guard lock(mutex_);
  const pid_t tid = gettid();
  if (batch_.erase(tid) != 0) set_policy(tid, SCHED_OTHER);
}

void StreamingThreadPolicy::carry_media() {
  std::lock_guard lock(mutex_);
  media_ = true;
  for (pid_t tid : batch_) set_policy(tid, SCHED_OTHER);
  batch_.clear();
}

bool StreamingThreadPolicy::media() const {
  std::lock_guard lock(mutex_);
  return media_;
}

}  // namespace m1
