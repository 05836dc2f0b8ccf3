#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace testing_support {

// A UDP hop on 127.0.0.1 between a peer and one target port: datagrams that reach its own port
// go to the target, the target's answers go back to whoever sent last. A test points a peer at
// `port()` instead of the target and can cut the hop (everything is dropped from then on) to
// break a link the way a lost network does.
class UdpForwarder {
 public:
  explicit UdpForwarder(uint16_t target_port);
  ~UdpForwarder();
  UdpForwarder(const UdpForwarder&) = delete;
  UdpForwarder& operator=(const UdpForwarder&) = delete;

  uint16_t port() const { return port_; }
  uint16_t target_port() const { return target_; }
  void cut() { cut_ = true; }
  bool is_cut() const { return cut_; }
  uint64_t forwarded() const { return forwarded_; }

 private:
  void loop();

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  uint16_t target_ = 0;
  std::atomic<bool> cut_{false};
  std::atomic<uint64_t> forwarded_{0};
  std::thread thread_;
};

}  // namespace testing_support
