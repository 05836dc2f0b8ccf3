#include "platform/process_job.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace velmora::platform {

namespace {

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void pidfdKill(int pidfd) { ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0); }

// A pidfd turns readable when its process has ended.
bool ended(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  return ::poll(&entry, 1, 0) != 0;
}

bool groupEmpty(pid_t group) { return ::kill(-group, 0) != 0 && errno == ESRCH; }

bool runs(pid_t pid, const std::string& imageName) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
  char target[PATH_MAX];
  const ssize_t length = ::readlink(link, target, sizeof target);
  if (length <= 0 || length >= static_cast<ssize_t>(sizeof target)) return false;
  const std::string path(target, static_cast<std::size_t>(length));
  const std::size_t slash = path.rfind('/');
  return path.substr(slash == std::string::npos ? 0 : slash + 1) == imageName;
}

}  // namespace

bool joinParentLifetime(pid_t parent) noexcept {
  if (::setpgid(0, 0) != 0) return false;
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
  // The parent may have gone before the death signal was armed.
  return ::getppid() == parent;
}

ProcessJob::ProcessJob(std::string imageName) : imageName_(std::move(imageName)) {}

ProcessJob::~ProcessJob() { killAll(); }

bool ProcessJob::attach(std::int64_t pid) {
  if (pid < 1 || pid > INT_MAX) return false;
  const auto id = static_cast<pid_t>(pid);
  const int pidfd = pidfdOpen(id);
  if (pidfd < 0) return false;
  // A deleted executable reads as "<path> (deleted)" and so fails the name.
  const bool fits = runs(id, imageName_) && ::getpgid(id) == id;
  // Checked after the reads: had the process ended meanwhile, its pid could name another one.
  if (!fits || ended(pidfd)) {
    ::close(pidfd);
    return false;
  }
  prune();
  for (const Member& member : members_) {
    if (member.pid == id && !ended(member.pidfd)) {
      ::close(pidfd);
      return true;
    }
  }
  members_.push_back({id, pidfd});
  return true;
}

void ProcessJob::killAll() {
  for (const Member& member : members_) {
    // The group first: while its leader lives, the number cannot name another group. The
    // group outlives its leader while anything the leader started is in it.
    ::kill(-member.pid, SIGKILL);
    pidfdKill(member.pidfd);
    ::close(member.pidfd);
  }
  members_.clear();
}

std::size_t ProcessJob::size() {
  prune();
  return members_.size();
}

void ProcessJob::prune() {
  std::erase_if(members_, [](const Member& member) {
    if (!ended(member.pidfd) || !groupEmpty(member.pid)) return false;
    ::close(member.pidfd);
    return true;
  });
}

}  // namespace velmora::platform
