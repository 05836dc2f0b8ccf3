#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace testing_support {

// A TCP hop on 127.0.0.1 to one target port: every connection made to `port()` is joined to a
// new connection to the target and bytes are copied both ways. `freeze()` stops all copying
// while keeping every connection open, the way a peer behaves that hangs without closing;
// connections made afterwards are accepted and counted but never joined.
class TcpForwarder {
 public:
  explicit TcpForwarder(uint16_t target_port);
  ~TcpForwarder();
  TcpForwarder(const TcpForwarder&) = delete;
  TcpForwarder& operator=(const TcpForwarder&) = delete;

  uint16_t port() const { return port_; }
  void freeze();
  bool is_frozen() const { return frozen_; }
  uint64_t accepted() const { return accepted_; }
  // Closes every joined connection once this many bytes in all went to the clients (a peer
  // that drops mid-reply), and refuses to copy more.
  void cutAfter(uint64_t bytes) { cut_ = bytes; }
  uint64_t bytesToClients() const { return to_clients_; }
  // Freezes as freeze() does once this many bytes in all went to the clients (a peer that hangs
  // mid-reply).
  void freezeAfter(uint64_t bytes) { freeze_at_ = bytes; }

 private:
  void loop();

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  uint16_t target_ = 0;
  std::atomic<bool> frozen_{false};
  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint64_t> cut_{UINT64_MAX};
  std::atomic<uint64_t> freeze_at_{UINT64_MAX};
  std::atomic<uint64_t> to_clients_{0};
  std::thread thread_;
};

}  // namespace testing_support
