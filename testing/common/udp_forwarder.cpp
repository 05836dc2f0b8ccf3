#include "common/udp_forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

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

void UdpForwarder::set_delay(Direction d, std::chrono::milliseconds delay) {
  std::lock_guard lock(shaping_lock_);
  shaping_[index(d)].delay = delay < std::chrono::milliseconds(0) ? std::chrono::milliseconds(0) : delay;
}

void UdpForwarder::set_loss(Direction d, double fraction, uint64_t seed) {
  std::lock_guard lock(shaping_lock_);
  auto& s = shaping_[index(d)];
  s.loss = fraction;
  s.random.seed(seed);
}

void UdpForwarder::loop() {
  using Clock = std::chrono::steady_clock;
  const sockaddr_in target = loopback(target_);
  sockaddr_in peer{};
  bool have_peer = false;
  struct Pending {
    std::string bytes;
    bool to_target;
  };
  // Keyed by due time and arrival order: datagrams of one delay leave in the order they came.
  std::map<std::pair<Clock::time_point, uint64_t>, Pending> pending;
  uint64_t arrivals = 0;
  std::vector<char> buffer(65536);
  auto send = [&](const char* data, size_t n, bool to_target) {
    if (!to_target && !have_peer) return;
    const sockaddr_in& to = to_target ? target : peer;
    if (::sendto(fd_, data, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0) ++forwarded_;
  };
  for (;;) {
    int timeout = -1;
    if (!pending.empty()) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(pending.begin()->first.first - Clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, wait.count()));
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0) continue;
    if (fds[1].revents) return;
    const auto now = Clock::now();
    while (!pending.empty() && pending.begin()->first.first <= now) {
      auto node = pending.extract(pending.begin());
      if (!cut_) send(node.mapped().bytes.data(), node.mapped().bytes.size(), node.mapped().to_target);
    }
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (n < 0 || cut_) continue;
    const bool from_target = from.sin_port == target.sin_port && from.sin_addr.s_addr == target.sin_addr.s_addr;
    if (!from_target) {
      peer = from;
      have_peer = true;
    }
    if (from_target && !have_peer) continue;
    const Direction direction = from_target ? Direction::FromTarget : Direction::ToTarget;
    std::chrono::milliseconds delay{0};
    bool drop = false;
    {
      std::lock_guard lock(shaping_lock_);
      auto& s = shaping_[index(direction)];
      delay = s.delay;
      if (s.loss > 0) drop = std::uniform_real_distribution<double>(0.0, 1.0)(s.random) < s.loss;
    }
    if (drop) {
      ++dropped_[index(direction)];
      continue;
    }
    if (delay.count() == 0 && pending.empty()) {
      send(buffer.data(), static_cast<size_t>(n), !from_target);
      continue;
    }
    pending.emplace(std::make_pair(now + delay, arrivals++),
                    Pending{std::string(buffer.data(), static_cast<size_t>(n)), !from_target});
  }
}

}  // namespace testing_support
