// The UDP hop the two-engine tests shape links with: seeded loss that repeats, delays per
// direction that keep the order, and the cut.

#include "common/udp_forwarder.h"

#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "common/loopback_address.h"

namespace {

using testing_support::UdpForwarder;
using Dir = UdpForwarder::Direction;
using Clock = std::chrono::steady_clock;

struct Socket {
  Socket() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = testing_support::loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    port = ntohs(a.sin_port);
  }
  ~Socket() { ::close(fd); }
  void send_to(uint16_t to, const std::string& bytes) const {
    const sockaddr_in a = testing_support::loopback(to);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  // The next datagram within `wait_ms`, and who sent it; empty when none came.
  std::string receive(int wait_ms, uint16_t* from = nullptr) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) != 1) return {};
    char buffer[2048];
    sockaddr_in a{};
    socklen_t size = sizeof a;
    const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&a), &size);
    if (from) *from = ntohs(a.sin_port);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }
  int fd = -1;
  uint16_t port = 0;
};

// Sends `count` numbered datagrams through a hop with the given loss and returns the numbers
// that arrived.
std::vector<int> survivors(double loss, uint64_t seed, int count) {
  Socket peer, target;
  UdpForwarder hop(target.port);
  hop.set_loss(Dir::ToTarget, loss, seed);
  // One at a time, so nothing is lost beside what the hop drops.
  std::vector<int> got;
  for (int i = 0; i < count; ++i) {
    peer.send_to(hop.port(), std::to_string(i));
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (static_cast<int>(got.size() + hop.dropped(Dir::ToTarget)) <= i && Clock::now() < deadline) {
      const std::string d = target.receive(20);
      if (!d.empty()) got.push_back(std::stoi(d));
    }
  }
  return got;
}

TEST(UdpForwarder, SeededLossDropsTheSameDatagramsEveryRun) {
  const auto first = survivors(0.3, 42, 300);
  const auto again = survivors(0.3, 42, 300);
  const auto other = survivors(0.3, 43, 300);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
  EXPECT_GT(first.size(), 150u);
  EXPECT_LT(first.size(), 260u);
  EXPECT_EQ(survivors(0, 42, 50).size(), 50u);
}

TEST(UdpForwarder, DelaysEachDirectionAndKeepsTheOrder) {
  Socket peer, target;
  UdpForwarder hop(target.port);
  hop.set_delay(Dir::ToTarget, std::chrono::milliseconds(60));
  hop.set_delay(Dir::FromTarget, std::chrono::milliseconds(30));
  const auto sent = Clock::now();
  for (int i = 0; i < 40; ++i) peer.send_to(hop.port(), std::to_string(i));
  uint16_t from = 0;
  std::vector<int> order;
  for (int i = 0; i < 40; ++i) {
    const std::string d = target.receive(10000, &from);
    ASSERT_FALSE(d.empty());
    if (i == 0) {
      EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(60));
    }
    order.push_back(std::stoi(d));
  }
  for (int i = 0; i < 40; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
  EXPECT_EQ(from, hop.port());
  const auto answered = Clock::now();
  target.send_to(hop.port(), "back");
  EXPECT_EQ(peer.receive(10000), "back");
  EXPECT_GE(Clock::now() - answered, std::chrono::milliseconds(30));
  // A cut hop drops even what is already waiting.
  peer.send_to(hop.port(), "late");
  hop.cut();
  EXPECT_TRUE(target.receive(200).empty());
}

}  // namespace
