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

// Whether the statistics lines are written: examined once, at the first accepted report of the
// process. A test gives its collector its own switch with its own probe.
class StatsLogSwitch {
 public:
  explicit StatsLogSwitch(std::function<bool()> probe) : probe_(std::move(probe)) {}
  bool enabled();

 private:
  std::once_flag once_;
  std::function<bool()> probe_;
  bool enabled_ = false;
};
// The process's switch: M1_STATS_LOG or M1_WIN_TRACE set to any value.
StatsLogSwitch& process_stats_log_switch();

// A number as "%g" writes it: six significant digits, no trailing zeros, exponent form for very
// large or small values.
std::string general_number(double value);

// Digests the stack's statistics reports into the shared measurements. Signalling thread only;
// a request keeps the collector alive until its report has been handled.
class NetworkStats : public std::enable_shared_from_this<NetworkStats> {
 public:
  NetworkStats(std::shared_ptr<LinkMeasurements> measurements, std::function<void(std::string_view)> text_callback,
               bool is_viewer, StatsLogSwitch* log_switch = nullptr);

  void request(IPeerTransport& transport, uint64_t route_count, int64_t request_ms);
  void on_report(const StatsReport& report, uint64_t route_count, int64_t request_ms);

 private:
  void update_measurements(const StatsReport& report, uint64_t route_count, int64_t request_ms);
  void write_lines(const StatsReport& report, int32_t route) const;

  std::shared_ptr<LinkMeasurements> measurements_;
  std::function<void(std::string_view)> text_callback_;
  bool is_viewer_;
  StatsLogSwitch* log_switch_;
  uint64_t requested_route_count_ = 0;
  int64_t last_report_us_ = 0;
  uint64_t in_bytes_ = 0;
  int64_t in_sample_ms_ = 0;
  uint64_t in_packets_ = 0;
  int64_t in_lost_ = 0;
  int64_t in_last_media_ms_ = 0;
  std::string in_stream_id_;
  bool in_has_sample_ = false;
  std::string pair_id_;
  std::string out_stream_id_;
  int64_t queue_sample_ms_ = 0;
  uint64_t out_packets_ = 0;
  uint64_t out_bytes_ = 0;
  int64_t out_sample_ms_ = 0;
  uint64_t out_route_count_ = 0;
  uint32_t out_frames_encoded_ = 0;
  double out_send_delay_s_ = 0;
  double queue_ms_ = -1;
};

}  // namespace m1
