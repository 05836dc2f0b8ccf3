#pragma once

// The scheduling of a connection's streaming threads. A connection that carries only data
// channels is bulk work: each 64 KiB message crosses about four threads a side, a packet at a
// time, and with the normal policy every wake-up preempts the thread that is draining its queue,
// so most of the time goes to switching. Under SCHED_BATCH a woken thread waits for the running
// one's slice instead, and each drains its queue in runs. Media keeps the normal policy: a
// picture must not wait behind a slice.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <sys/types.h>

namespace m1 {

class StreamingThreadPolicy {
 public:
  // On a streaming thread, as its loop starts: batch while the connection carries no media.
  void entered();
  // On a streaming thread, as its loop ends: the normal policy again, as GStreamer's pool may
  // give the thread to another pipeline.
  void leaving();
  // Any thread, before a description with media is applied: from now on the normal policy, for
  // the threads already running too.
  void carry_media();
  bool media() const;

 private:
  mutable std::mutex mutex_;
  bool media_ = false;
  std::set<pid_t> batch_;
};

// Every change of a streaming thread's policy in this process is counted, so that a caller can
// wait for the next one instead of looking again and again.
std::uint64_t streaming_policy_changes();
// Returns once the count has passed `seen` or at `deadline`, whichever is first: the count then.
std::uint64_t wait_streaming_policy_change(std::uint64_t seen, std::chrono::steady_clock::time_point deadline);

}  // namespace m1
