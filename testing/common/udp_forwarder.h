#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>

namespace testing_support {

// A UDP hop on 127.0.0.1 between a peer and one target port: datagrams that reach its own port
// go to the target, the target's answers go back to whoever sent last. A test points a peer at
// `port()` instead of the target and can cut the hop (everything is dropped from then on) to
// break a link the way a lost network does, or give each direction a delay and a loss rate.
// Loss is drawn from a seeded generator, so a seed drops the same datagrams of a direction every
// run; delayed datagrams leave in order once their time has come.
class UdpForwarder {
 public:
  enum class Direction { ToTarget, FromTarget };

  explicit UdpForwarder(uint16_t target_port);
  ~UdpForwarder();
  UdpForwarder(const UdpForwarder&) = delete;
  UdpForwarder& operator=(const UdpForwarder&) = delete;

  uint16_t port() const { return port_; }
  uint16_t target_port() const { return target_; }
  void cut() { cut_ = true; }
  bool is_cut() const { return cut_; }
  uint64_t forwarded() const { return forwarded_; }
  uint64_t dropped(Direction d) const { return dropped_[index(d)]; }

  // Every datagram of the direction waits `delay` before it is sent on.
  void set_delay(Direction d, std::chrono::milliseconds delay);
  // Each datagram of the direction is dropped with probability `fraction` (0 turns loss off),
  // decided by a generator started from `seed`.
  void set_loss(Direction d, double fraction, uint64_t seed = 1);

 private:
  static size_t index(Direction d) { return d == Direction::ToTarget ? 0 : 1; }
  void loop();

  struct Shaping {
    std::chrono::milliseconds delay{0};
    double loss = 0;
    std::mt19937_64 random{1};
  };

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  uint16_t target_ = 0;
  std::atomic<bool> cut_{false};
  std::atomic<uint64_t> forwarded_{0};
  std::atomic<uint64_t> dropped_[2] = {0, 0};
  std::mutex shaping_lock_;
  Shaping shaping_[2];
  std::thread thread_;
};

}  // namespace testing_support
