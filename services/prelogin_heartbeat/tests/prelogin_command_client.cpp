// The tests' stand-in for the assistant's side of the command socket: sends one command and
// prints the reply. Exit 0 with a reply, 3 when the service closed without one, 2 when it could
// not connect.
//   prelogin_command_client <socket> <command> [--repeat-byte N] [--mute] [--elapsed]
//                           [--exec-after-send PROGRAM inherit|cloexec]
//   prelogin_command_client --idle <socket> N
//   prelogin_command_client --wait FD
// --repeat-byte N sends N bytes "x" instead; --mute sends and then reads nothing for 10 s;
// --elapsed prints "elapsed_us=N" (connect to reply) on stderr; --exec-after-send sends, then
// runs PROGRAM --wait with the connection kept open across the exec (inherit) or closed by it.
// --idle opens N connections that say nothing, prints "held K" (K of them connected) and stays
// until stdin ends.
// --wait prints "started", prints "reply <text>" of what FD (if not -1) receives within 10 s
// (or "no reply"), and stays until stdin ends.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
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
  if (elapsed)
    std::fprintf(
        stderr, "elapsed_us=%lld\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began).count()));
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  return 0;
}
