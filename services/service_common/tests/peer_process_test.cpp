// What the services learn of a connecting process, on connections inside this test process:
// the pidfd taken at once where the kernel gives none, and whose end of the connection it is.
#include "service_common/peer_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvane::service {
namespace {

struct Pair {
  Pair(int flags = SOCK_CLOEXEC) { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | flags, 0, fds), 0); }
  ~Pair() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  int fds[2] = {-1, -1};
};

TEST(PeerProcess, TakesAPidfdAtOnceWithoutSoPeerpidfdAndSeesTheProgram) {
  Pair pair;
  auto peer = PeerProcess::of(pair.fds[0], -1);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->pid, ::getpid());
  EXPECT_EQ(peer->uid, ::getuid());
  EXPECT_GE(peer->pidfd(), 0);
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
  ASSERT_GT(n, 0);
  EXPECT_EQ(peer->image, std::string(self, static_cast<std::size_t>(n)));
  EXPECT_TRUE(peer->unchanged());
  EXPECT_TRUE(pidfdAlive(peer->pidfd()));
}

TEST(PeerProcess, AnEndedProcessIsNoLongerAlive) {
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[1]);
    char byte;
    [[maybe_unused]] ssize_t n = ::read(ready[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[0]);
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  ASSERT_GE(pidfd, 0);
  EXPECT_TRUE(pidfdAlive(pidfd));
  ::close(ready[1]);  // the child reads the end of the pipe and exits
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(pidfdAlive(pidfd));
  ::close(pidfd);
  EXPECT_FALSE(pidfdAlive(-1));
}

TEST(HoldsOwnEnd, OnlyAnEndTheProcessHoldsCloseOnExec) {
  struct Case {
    const char* what;
    int flags;
    bool closeOtherEnd;
    bool dupWithoutCloseOnExec;
    bool holds;
  };
  const Case cases[] = {
      {"its own close-on-exec end", SOCK_CLOEXEC, false, false, true},
      {"an end that would survive an exec", 0, false, false, false},
      {"a close-on-exec end with a copy that would survive", SOCK_CLOEXEC, false, true, false},
      {"an end it no longer holds", SOCK_CLOEXEC, true, false, false},
  };
  for (const auto& c : cases) {
    Pair pair(c.flags);
    int copy = c.dupWithoutCloseOnExec ? ::dup(pair.fds[1]) : -1;
    if (c.closeOtherEnd) {
      ::close(pair.fds[1]);
      pair.fds[1] = -1;
    }
    EXPECT_EQ(holdsOwnEnd(::getpid(), pair.fds[0]), c.holds) << c.what;
    if (copy >= 0) ::close(copy);
  }
}

}  // namespace
}  // namespace orvane::service
