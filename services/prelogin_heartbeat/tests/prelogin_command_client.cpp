// The tests' stand-in for the assistant's side of the command socket: sends one command and
// prints the reply. Exit 0 with a reply, 3 when the service closed without one, 2 when it could
// not connect.
//   prelogin_command_client <socket> <command> [--repeat-byte N] [--mute] [--elapsed]
//                           [--exec-after-send PROGRAM inherit|cloexec]
//   prelogin_command_client --idle <socket> N
//   prelogin_command_client --flood <socket>
//   prelogin_command_client --steady <socket> <command>
//   prelogin_command_client --wait FD
// --repeat-byte N sends N bytes "x" instead; --mute sends and then reads nothing for 10 s;
// --elapsed prints "elapsed_us=N" (connect to reply) on stderr; --exec-after-send sends, then
// runs PROGRAM --wait with the connection kept open across the exec (inherit) or closed by it.
// --idle opens N connections that say nothing, prints "held K" (K of them connected) and stays
// until stdin ends.
// --flood connects and hangs up as fast as it can, prints "flooding" once its first connection
// got through, then "connections K" (so far) each second and at the end of stdin.
// --steady sends <command> on one connection after another, printing "reply <text> elapsed_us=N"
// (connect to reply) or "no reply elapsed_us=N" for each, until stdin ends.
// --wait prints "started", prints "reply <text>" of what FD (if not -1) receives within 10 s
// (or "no reply"), and stays until stdin ends.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "platform/seqpacket.h"

using namespace velmora::platform;
using namespace std::chrono_literals;

namespace {

void waitForEndOfInput() {
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
}

int idle(const char* path, int count) {
  // A service that does not take connections leaves the rest to a full backlog (EAGAIN).
  std::vector<SeqpacketSocket> held;
  for (int i = 0; i < count; ++i) {
    int error = 0;
    SeqpacketSocket socket = SeqpacketSocket::connect(path, &error);
    if (socket.valid()) held.push_back(std::move(socket));
  }
  std::printf("held %zu\n", held.size());
  std::fflush(stdout);
  waitForEndOfInput();
  return 0;
}

bool inputEnded() {
  pollfd in{0, POLLIN, 0};
  return ::poll(&in, 1, 0) > 0;
}

long long microsecondsSince(std::chrono::steady_clock::time_point began) {
  return static_cast<long long>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began).count());
}

// A blocking connect, as a plain program makes it: on a full backlog the kernel holds it (up to
// `limit`) and lets the waiting connections in one by one as the service accepts.
SeqpacketSocket connectBlocking(const char* path, std::chrono::milliseconds limit) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  const timeval timeout{static_cast<time_t>(limit.count() / 1000),
                        static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    ::close(fd);
    return {};
  }
  return SeqpacketSocket(fd);
}

int flood(const char* path) {
  long long connections = 0;
  auto report = std::chrono::steady_clock::now() + 1s;
  for (unsigned turn = 0;; ++turn) {
    // Looking at stdin and the clock costs system calls; every 64th attempt is often enough.
    if (turn % 64 == 0) {
      if (inputEnded()) break;
      if (connections > 0 && std::chrono::steady_clock::now() >= report) {
        std::printf("connections %lld\n", connections);
        std::fflush(stdout);
        report += 1s;
      }
    }
    if (!connectBlocking(path, 5000ms).valid()) continue;
    if (connections++ == 0) {
      std::printf("flooding\n");
      std::fflush(stdout);
    }
  }
  std::printf("connections %lld\n", connections);
  return 0;
}

int steady(const char* path, const std::string& command) {
  while (!inputEnded()) {
    const auto began = std::chrono::steady_clock::now();
    // As the window host's bridge connects.
    int error = 0;
    SeqpacketSocket socket = SeqpacketSocket::connect(path, &error, SeqpacketWait::within(2000ms));
    std::string reply;
    const bool answered = socket.valid() && socket.send(command, SeqpacketWait::within(5000ms)).ok() &&
                          socket.receive(reply, 1024, SeqpacketWait::within(10000ms)).ok() && !reply.empty();
    if (answered)
      std::printf("reply %s elapsed_us=%lld\n", reply.c_str(), microsecondsSince(began));
    else
      std::printf("no reply elapsed_us=%lld\n", microsecondsSince(began));
    std::fflush(stdout);
  }
  return 0;
}

int waitMode(int fd) {
  std::printf("started\n");
  std::fflush(stdout);
  if (fd >= 0) {
    SeqpacketSocket inherited(fd);
    std::string reply;
    if (inherited.receive(reply, 1024, SeqpacketWait::within(10000ms)).ok() && !reply.empty())
      std::printf("reply %s\n", reply.c_str());
    else
      std::printf("no reply\n");
    std::fflush(stdout);
  }
  waitForEndOfInput();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--idle") == 0) return idle(argv[2], std::atoi(argv[3]));
  if (argc == 3 && std::strcmp(argv[1], "--wait") == 0) return waitMode(std::atoi(argv[2]));
  if (argc == 3 && std::strcmp(argv[1], "--flood") == 0) return flood(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "--steady") == 0) return steady(argv[2], argv[3]);
  if (argc < 3) return 64;
  std::string command = argv[2];
  bool mute = false, elapsed = false;
  const char* execProgram = nullptr;
  bool inherit = false;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--repeat-byte") == 0 && i + 1 < argc) command.assign(std::atoi(argv[++i]), 'x');
    if (std::strcmp(argv[i], "--mute") == 0) mute = true;
    if (std::strcmp(argv[i], "--elapsed") == 0) elapsed = true;
    if (std::strcmp(argv[i], "--exec-after-send") == 0 && i + 2 < argc) {
      execProgram = argv[++i];
      inherit = std::strcmp(argv[++i], "inherit") == 0;
    }
  }
  const auto began = std::chrono::steady_clock::now();
  int error = 0;
  SeqpacketSocket socket = SeqpacketSocket::connect(argv[1], &error, SeqpacketWait::within(5000ms));
  if (!socket.valid()) {
    std::fprintf(stderr, "connect: %s\n", std::strerror(error));
    return 2;
  }
  if (!socket.send(command, SeqpacketWait::within(5000ms)).ok()) return 3;
  if (execProgram) {
    // The command is on its way; now the accepted program takes this process over.
    std::string fd = "-1";
    if (inherit) {
      ::fcntl(socket.fd(), F_SETFD, 0);
      fd = std::to_string(socket.fd());
    }
    ::execl(execProgram, execProgram, "--wait", fd.c_str(), static_cast<char*>(nullptr));
    return 4;
  }
  if (mute) {
    // Says nothing and stays until the service hangs up (or a bound passes).
    std::string ignored;
    (void)socket.receive(ignored, 1024, SeqpacketWait::within(10000ms));
    return 0;
  }
  std::string reply;
  if (!socket.receive(reply, 1024, SeqpacketWait::within(10000ms)).ok() || reply.empty()) return 3;
  if (elapsed) std::fprintf(stderr, "elapsed_us=%lld\n", microsecondsSince(began));
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  return 0;
}
