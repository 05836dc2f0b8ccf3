#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace velmora::platform {

// For the child between fork and exec (async-signal-safe): leads a process group of its own,
// gets SIGKILL when the thread that forked it ends, and fails when that parent is already gone.
bool joinParentLifetime(pid_t parent) noexcept;

// What a kill-on-close job object is elsewhere: the processes attached to it end, with
// everything in their process groups, when the job is ended or destroyed. Attaching pins the
// process by a pidfd, so a pid that was reused is never taken for the one that was checked.
class ProcessJob {
 public:
  // Only programs whose executable file is named `imageName` may join.
  explicit ProcessJob(std::string imageName);
  ~ProcessJob();
  ProcessJob(const ProcessJob&) = delete;
  ProcessJob& operator=(const ProcessJob&) = delete;

  // Joins the process when it is alive, runs an executable named as the job demands (not a
  // deleted one) and leads its own process group; false otherwise.
  bool attach(std::int64_t pid);
  // SIGKILL to every attached process and its group; the job is empty afterwards.
  void killAll();
  // Attached processes whose groups still have members.
  std::size_t size();

 private:
  struct Member {
    pid_t pid;
    int pidfd;
  };
  void prune();

  std::string imageName_;
  std::vector<Member> members_;
};

}  // namespace velmora::platform
