#include "common/turn_server.h"

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/loopback_address.h"

namespace testing_support {
namespace {

// Binds a loopback socket of `type` to `port` (0: any); the port it got, or 0.
std::uint16_t bindLoopback(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a = loopback(port);
  std::uint16_t got = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    got = ntohs(a.sin_port);
  }
  ::close(fd);
  return got;
}

// A port free on loopback for UDP and for TCP: the server listens on both, and a port free for
// UDP alone may be another program's TCP connection.
std::uint16_t freePort() {
  for (;;) {
    const std::uint16_t port = bindLoopback(SOCK_DGRAM, 0);
    if (port != 0 && bindLoopback(SOCK_STREAM, port) == port) return port;
  }
}

bool tcpAccepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Whether a STUN binding request to 127.0.0.1:port is answered within `waitMs`.
bool stunAnswers(std::uint16_t port, int waitMs) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = loopback(port);
  const unsigned char request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1,  2,
                                     3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
  ::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p{fd, POLLIN, 0};
  const bool answered = ::poll(&p, 1, waitMs) == 1;
  ::close(fd);
  return answered;
}

}  // namespace

TurnServer::TurnServer(const std::vector<std::string>& users, const Options& options) {
  // Another program may take the port between its choice and the server's bind (parallel test
  // runs share the machine): a server that never answers is ended and another port tried.
  for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
    child_.reset();
    port_ = freePort();
    start(users, options);
    // Waits on the server's answer, 100 ms at a time, for at most 10 s or until it ends.
    for (int i = 0; i < 100 && !ready_; ++i) {
      if (child_->wait(std::chrono::milliseconds(0))) break;
      ready_ = stunAnswers(port_, 100) && (!options.tcp || tcpAccepts(port_));
    }
  }
}

void TurnServer::start(const std::vector<std::string>& users, const Options& options) {
  std::vector<std::string> argv = {"/usr/bin/turnserver",
                                   "-n",
                                   "--listening-ip=127.0.0.1",
                                   "--relay-ip=127.0.0.1",
                                   "--listening-port=" + std::to_string(port_),
                                   "--lt-cred-mech",
                                   "--realm=test",
                                   "--no-tls",
                                   "--no-dtls",
                                   "--allow-loopback-peers",
                                   "--no-cli",
                                   "--no-multicast-peers",
                                   "--pidfile=" + (dir_ / "turn.pid").string(),
                                   "--userdb=" + (dir_ / "turndb").string(),
                                   "--log-file=" + (dir_ / "turn.log").string(),
                                   "--simple-log",
                                   "--no-stdout-log",
                                   "--verbose"};
  if (!options.tcp) argv.push_back("--no-tcp");
  for (const auto& user : users) argv.push_back("--user=" + user);
  ChildProcess::Options child;
  child.pipeStdin = false;
  child_ = std::make_unique<ChildProcess>(argv, child);
}

bool TurnServer::logged(const std::string& needle) const {
  std::ifstream in(dir_ / "turn.log");
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) return true;
  return false;
}

int TurnServer::count(const std::string& needle) const {
  std::ifstream in(dir_ / "turn.log");
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
  return n;
}

}  // namespace testing_support
