#pragma once

// The host's link budget: the target profile from the viewer's choice, the route and the measured link.

#include <cstdint>
#include <string>

namespace m1 {

struct LanAvailability {
  uint32_t width = 0, height = 0, fps = 0;
  std::string reason;  // empty: available
  uint32_t bitrate_bps = 0;
};

enum Route : int32_t { kRouteUnknown = 0, kRouteLanDirect = 1, kRouteP2pDirect = 2, kRouteTurnRelay = 3 };
enum RouteTransport : int32_t { kTransportUnknown = 0, kTransportUdp = 1, kTransportTcp = 2, kTransportTls = 3 };

const char* route_name(int32_t route);
const char* transport_name(int32_t transport);
// "udp", "tcp", "tls"/"ssltcp"; anything else unknown.
int32_t transport_from_protocol(const std::string& protocol);

struct RouteClass {
  int32_t route = kRouteUnknown;
  int32_t transport = kTransportUnknown;
};
// A selected pair from its candidates' types, addresses and protocol (the relay candidate's relay
// protocol, else the local candidate's protocol).
RouteClass classify_route(const std::string& local_type, const std::string& remote_type,
                          const std::string& local_address, const std::string& remote_address,
                          const std::string& protocol);

// The step tables and the limits of the viewer's levels (0 low, 1 balanced, 2 best) and routes.
namespace budget {
inline constexpr int kBitrateSteps = 8;
inline constexpr int kHeightSteps = 5;
uint32_t rate(int step);
uint32_t height(int step);
int min_bitrate_step_for_height(int height_step);
int level_bitrate_top(int level);
int level_height_top(int level);
uint32_t level_fps_top(int level);
int route_bitrate_top(int32_t route, int32_t transport);
int route_height_top(int32_t route, int32_t transport);
}  // namespace budget

// One measurement as the weak-link adaptation reads it.
struct BudgetSample {
  uint64_t route_count = 0;
  int64_t sample_ms = 0;
  double avail_bps = 0;
  double rtt_s = 0;
  double loss = 0;
  double queue_ms = -1;
  double target_bps = 0;
  double send_bps = -1;
  int level = 2;
};

// The stepped budget: bit-rate, height and frame-rate steps moved by route changes, measurements
// and LAN fallbacks. Pure state; times are the engine clock's.
struct LinkBudget {
  int32_t current_route = kRouteUnknown;
  int32_t current_transport = kTransportUnknown;
  uint64_t route_change_count = 0;
  int bitrate_step = 7;
  int height_step = 4;
  uint32_t fps_cap = 60;
  int adapted_level = 2;
  int64_t settle_until_ms = 0;
  int64_t last_sample_ms = 0;
  int64_t last_height_change_ms = -15000;
  int64_t severe_since_ms = 0;
  int pending_direction = 0;
  int64_t pending_since_ms = 0;
  int last_up_step = 0;
  int64_t last_up_ms = 0;
  int blocked_step = 0;
  int64_t blocked_until_ms = 0;
  int64_t block_backoff_ms = 0;

  // A new route: settles for 150 ms and, on a relay, drops to the relay's starting steps.
  void change_route(int32_t route, int32_t transport, int64_t now_ms);
  // The weak-link adaptation of one statistics sample.
  void adapt(const BudgetSample& s, int64_t now_ms);
  // After a LAN fallback: the steps nearest the LAN maxima within the route's limits.
  void take_over(uint32_t max_bitrate, uint32_t max_fps, uint32_t max_height, int level, int64_t now_ms);
  // The stepped target for a level (bit rate, fps, height).
  uint32_t target_bitrate(int level) const;
  uint32_t target_fps(int level) const;
  uint32_t target_height(int level) const;

 private:
  // True once a step in `direction` has been pending for `hold_ms`; a new direction restarts it.
  bool held(int direction, int64_t hold_ms, int64_t now_ms);
  void clear_pending() {
    pending_direction = 0;
    pending_since_ms = 0;
  }
};

// Results of LanQualityController::update.
enum LanResult : int { kLanNone = 0, kLanEnter = 1, kLanUnavailable = 2, kLanFallback = 3, kLanRecovered = 4 };
const char* lan_result_name(int result);

// Watches LAN mode: enters while available, steps its own bit rate on queue delay and loss, falls
// back to the stepped budget when even its floor does not fit and recovers after a good spell.
struct LanQualityController {
  bool lan_requested = true;
  bool lan_active = false;
  bool fallen_back = false;
  int64_t degraded_since_ms = 0;
  int64_t good_since_ms = 0;
  int64_t last_sample_ms = 0;
  int64_t last_decrease_ms = 0;
  uint64_t last_route_count = 0;
  uint32_t lan_bitrate_bps = 0;

  // `route` is the measured route (0 when the measurement does not count).
  int update(const LanAvailability& availability, int32_t route, double queue_ms, double loss, int64_t sample_ms,
             uint64_t route_count);
  static uint32_t floor_rate(const LanAvailability& availability);
};

}  // namespace m1
