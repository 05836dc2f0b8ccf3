#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

// What the services know of the process at the other end of a client connection.
namespace orvane::service {

// Whether the process a pidfd names has not ended yet. It asks without a signal: a signal,
// even 0, to another user's process needs CAP_KILL, which a unit need not grant.
bool pidfdAlive(int pidfd);

// The connecting process as it was when its connection was accepted: the credentials of the
// connect, a pidfd (SO_PEERPIDFD, or opened at once where the kernel has none), and the file
// its program runs from.
class PeerProcess {
 public:
  PeerProcess() = default;
  ~PeerProcess();
  PeerProcess(PeerProcess&& other) noexcept;
  PeerProcess& operator=(PeerProcess&& other) noexcept;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // nullopt when the credentials, the pidfd or the program cannot be read (errno set).
  static std::optional<PeerProcess> of(int connectionFd, int peerPidfd);

  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string image;  // /proc/<pid>/exe as read at accept
  dev_t imageDevice = 0;
  ino_t imageInode = 0;
  int pidfd() const { return pidfd_; }

  // Still that process, alive and running the same file.
  bool unchanged() const;

 private:
  int pidfd_ = -1;
};

// Whether process `pid` holds the other end of connection `connectionFd`, and only as
// close-on-exec descriptors. An end the process got across an exec is not close-on-exec, and a
// close-on-exec one is gone after it: so whatever came over the connection was sent by the
// program that runs now, not by one before an exec. Reads the peer's /proc/<pid>/fdinfo, which
// ptrace's read access to it opens.
bool holdsOwnEnd(pid_t pid, int connectionFd);

}  // namespace orvane::service
