// without_peer_pidfd PROGRAM [ARGUMENT...]: runs PROGRAM with getsockopt(SOL_SOCKET,
// SO_PEERPIDFD) refused by a seccomp rule (ENOPROTOOPT, as a kernel without it answers), for
// the services' tests of that road on a kernel that has it.
// without_peer_pidfd --check: exits 0 when the rule holds here, else 77 with the reason on stderr.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <seccomp.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace {

constexpr int kCannot = 77;

int fail(const char* what, int error) {
  std::fprintf(stderr, "without_peer_pidfd: %s: %s\n", what, std::strerror(error));
  return kCannot;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (!filter) return fail("seccomp_init", ENOMEM);
  // Root loads the rule without no_new_privs, so the program's own rights stay as they were.
  int rc = seccomp_attr_set(filter, SCMP_FLTATR_CTL_NNP, 0);
  if (rc == 0)
    rc = seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOPROTOOPT), SCMP_SYS(getsockopt), 2,
                          SCMP_A1(SCMP_CMP_EQ, SOL_SOCKET), SCMP_A2(SCMP_CMP_EQ, SO_PEERPIDFD));
  if (rc == 0) rc = seccomp_load(filter);
  seccomp_release(filter);
  if (rc != 0) return fail("the seccomp rule", -rc);
  if (std::strcmp(argv[1], "--check") == 0) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return fail("socketpair", errno);
    int pidfd = -1;
    socklen_t size = sizeof pidfd;
    const int got = ::getsockopt(pair[0], SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size);
    if (got == 0 || errno != ENOPROTOOPT) return fail("SO_PEERPIDFD is still answered", got == 0 ? 0 : errno);
    return 0;
  }
  ::execv(argv[1], argv + 1);
  std::fprintf(stderr, "without_peer_pidfd: %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
