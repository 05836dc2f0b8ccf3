// The tests' stand-in for the assistant's side of the command socket: sends one command and
// prints the reply. Exit 0 with a reply, 3 when the service closed without one, 2 when it could
// not connect.
//   prelogin_command_client <socket> <command> [--repeat-byte N] [--mute]
// --repeat-byte N sends N bytes "x" instead; --mute sends and then reads nothing for 10 s.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/seqpacket.h"

using namespace velmora::platform;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  std::string command = argv[2];
  bool mute = false;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--repeat-byte") == 0 && i + 1 < argc) command.assign(std::atoi(argv[++i]), 'x');
    if (std::strcmp(argv[i], "--mute") == 0) mute = true;
  }
  int error = 0;
  SeqpacketSocket socket = SeqpacketSocket::connect(argv[1], &error);
  if (!socket.valid()) {
    std::fprintf(stderr, "connect: %s\n", std::strerror(error));
    return 2;
  }
  if (!socket.send(command, SeqpacketWait::within(5000ms)).ok()) return 3;
  if (mute) {
    // Says nothing and stays until the service hangs up (or a bound passes).
    std::string ignored;
    (void)socket.receive(ignored, 1024, SeqpacketWait::within(10000ms));
    return 0;
  }
  std::string reply;
  if (!socket.receive(reply, 1024, SeqpacketWait::within(10000ms)).ok() || reply.empty()) return 3;
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  return 0;
}
