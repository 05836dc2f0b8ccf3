#include "common/udp_forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include "common/loopback_address.h"

namespace testing_support {

UdpForwarder::UdpForwarder(uint16_t target_port) : target_(target_port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::pipe(wake_) != 0) throw std::runtime_error("udp forwarder: no socket");
  sockaddr_in own = loopback(0);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) throw std::runtime_error("udp forwarder: bind");
  socklen_t size = sizeof own;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&own), &size);
  port_ = ntohs(own.sin_port);
  thread_ = std::thread([this] { loop(); });
}

UdpForwarder::~UdpForwarder() {
  const char byte = 0;
  if (::write(wake_[1], &byte, 1) < 0) {
  }
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void UdpForwarder::loop() {
  const sockaddr_in target = loopback(target_);
  sockaddr_in peer{};
  bool have_peer = false;
  char buffer[65536];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (n < 0 || cut_) continue;
    const bool from_target = from.sin_port == target.sin_port && from.sin_addr.s_addr == target.sin_addr.s_addr;
    if (!from_target) {
      peer = from;
      have_peer = true;
    }
    if (from_target && !have_peer) continue;
    const sockaddr_in& to = from_target ? peer : target;
    if (::sendto(fd_, buffer, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0)
      ++forwarded_;
  }
}

}  // namespace testing_support
