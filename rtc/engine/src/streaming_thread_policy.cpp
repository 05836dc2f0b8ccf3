#include "streaming_thread_policy.h"

#include <condition_variable>
#include <sched.h>
#include <unistd.h>

namespace m1 {
namespace {

std::mutex changes_mutex;
std::condition_variable changed;
std::uint64_t changes = 0;

void set_policy(pid_t tid, int policy) {
  sched_param param{};
  // Moving between the normal and batch policies needs no privilege; a refusal leaves the thread.
  (void)sched_setscheduler(tid, policy, &param);
  {
    std::lock_guard lock(changes_mutex);
    ++changes;
  }
  changed.notify_all();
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

std::uint64_t streaming_policy_changes() {
  std::lock_guard lock(changes_mutex);
  return changes;
}

std::uint64_t wait_streaming_policy_change(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(changes_mutex);
  changed.wait_until(lock, deadline, [seen] { return changes != seen; });
  return changes;
}

}  // namespace m1
