#pragma once

// The engine's measurements of its connection, digested from the stack's statistics reports.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "m1/peer_transport.h"

namespace m1 {

// One measurement of the link; the empty snapshot has every number 0 but queue_ms and send_bps (-1).
struct LinkSnapshot {
  double rtt_s = 0;
  double avail_bps = 0;
  double loss = 0;
  int64_t sample_ms = 0;
  double recv_fps = 0;
  double recv_kbps = 0;
  int32_t route = 0;      // 0 unknown, 1 lan_direct, 2 p2p_direct, 3 turn_relay
  int32_t transport = 0;  // 0 unknown, 1 udp, 2 tcp, 3 tls
  int64_t last_media_ms = 0;
  double queue_ms = -1;
  uint32_t pli_count = 0;
  int64_t queue_sample_ms = 0;
  uint64_t route_count = 0;
  double target_bps = 0;
  double send_bps = -1;
};

// Shared between the engine and its collector: replaced and copied whole under the mutex.
class LinkMeasurements {
 public:
  LinkSnapshot snapshot() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
  }
  void store(const LinkSnapshot& s) {
    std::lock_guard lock(mutex_);
    snapshot_ = s;
  }

 private:
  mutable std::mutex mutex_;
  LinkSnapshot snapshot_;
};

}  // namespace m1
