#include "link_budget.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <cstring>
#include <strings.h>

namespace m1 {

namespace {

constexpr uint32_t kRates[budget::kBitrateSteps] = {1500000,  3000000,  6000000,  8000000,
                                                    12000000, 20000000, 32000000, 45000000};
constexpr uint32_t kHeights[budget::kHeightSteps] = {540, 720, 1080, 1440, 2160};
constexpr int kMinStepForHeight[budget::kHeightSteps] = {0, 0, 1, 2, 3};

// Private ranges, and loopback: two ends on one machine share its network too.
bool private_ipv4(const std::string& address, uint32_t& out) {
  in_addr a{};
  if (inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
  const uint32_t v = ntohl(a.s_addr);
  out = v;
  return (v >> 24) == 10 || (v >> 20) == ((172u << 4) | 1u) || (v >> 16) == ((192u << 8) | 168u) || (v >> 24) == 127;
}

bool ipv6(const std::string& address, in6_addr& out) { return inet_pton(AF_INET6, address.c_str(), &out) == 1; }

bool finite_positive(double v) { return std::isfinite(v) && v > 0; }

}  // namespace

const char* route_name(int32_t route) {
  switch (route) {
    case kRouteLanDirect:
      return "lan_direct";
    case kRouteP2pDirect:
      return "p2p_direct";
    case kRouteTurnRelay:
      return "turn_relay";
    default:
      return "unknown";
  }
}

const char* transport_name(int32_t transport) {
  switch (transport) {
    case kTransportUdp:
      return "udp";
    case kTransportTcp:
      return "tcp";
    case kTransportTls:
      return "tls";
    default:
      return "unknown";
  }
}

int32_t transport_from_protocol(const std::string& protocol) {
  const char* p = protocol.c_str();
  if (strcasecmp(p, "udp") == 0) return kTransportUdp;
  if (strcasecmp(p, "tcp") == 0) return kTransportTcp;
  if (strcasecmp(p, "tls") == 0 || strcasecmp(p, "ssltcp") == 0) return kTransportTls;
  return kTransportUnknown;
}

RouteClass classify_route(const std::string& local_type, const std::string& remote_type,
                          const std::string& local_address, const std::string& remote_address,
                          const std::string& protocol) {
  RouteClass c;
  if (local_type.empty() || remote_type.empty()) return c;
  c.transport = transport_from_protocol(protocol);
  if (local_type == "relay" || remote_type == "relay") {
    c.route = kRouteTurnRelay;
    return c;
  }
  uint32_t l4 = 0, r4 = 0;
  in6_addr l6{}, r6{};
  if (local_type == "host" && remote_type == "host")
    c.route = kRouteLanDirect;
  else if (private_ipv4(local_address, l4) && private_ipv4(remote_address, r4))
    c.route = kRouteLanDirect;
  else if (ipv6(local_address, l6) && ipv6(remote_address, r6) && std::memcmp(&l6, &r6, 8) == 0)
    c.route = kRouteLanDirect;
  else
    c.route = kRouteP2pDirect;
  return c;
}

namespace budget {

uint32_t rate(int step) { return kRates[std::clamp(step, 0, kBitrateSteps - 1)]; }
uint32_t height(int step) { return kHeights[std::clamp(step, 0, kHeightSteps - 1)]; }
int min_bitrate_step_for_height(int height_step) {
  return kMinStepForHeight[std::clamp(height_step, 0, kHeightSteps - 1)];
}
int level_bitrate_top(int level) { return level <= 0 ? 1 : level == 1 ? 5 : 7; }
int level_height_top(int level) { return level <= 0 ? 1 : level == 1 ? 3 : 4; }
uint32_t level_fps_top(int level) { return level <= 0 ? 30 : 60; }

int route_bitrate_top(int32_t route, int32_t transport) {
  if (route != kRouteTurnRelay) return 7;
  if (transport == kTransportUdp) return 4;
  if (transport == kTransportTcp || transport == kTransportTls) return 3;
  return 2;
}

int route_height_top(int32_t route, int32_t transport) {
  if (route != kRouteTurnRelay) return 4;
  if (transport == kTransportUdp) return 3;
  return 2;
}

}  // namespace budget

void LinkBudget::change_route(int32_t route, int32_t transport, int64_t now_ms) {
  ++route_change_count;
  current_route = route;
  current_transport = transport;
  settle_until_ms = now_ms + 150;
  last_sample_ms = severe_since_ms = pending_since_ms = 0;
  pending_direction = 0;
  last_up_step = 0;
  last_up_ms = 0;
  blocked_step = 0;
  blocked_until_ms = block_backoff_ms = 0;
  if (route == kRouteTurnRelay) {
    const bool udp = transport == kTransportUdp;
    bitrate_step = std::min(bitrate_step, udp ? 2 : 1);
    height_step = std::min(height_step, udp ? 2 : 1);
    fps_cap = std::min<uint32_t>(fps_cap, udp ? 45 : 30);
    last_height_change_ms = now_ms;
  }
}

bool LinkBudget::held(int direction, int64_t hold_ms, int64_t now_ms) {
  if (pending_direction != direction || pending_since_ms == 0) {
    pending_direction = direction;
    pending_since_ms = now_ms;
    return false;
  }
  return now_ms - pending_since_ms >= hold_ms;
}

void LinkBudget::adapt(const BudgetSample& s, int64_t now) {
  using namespace budget;
  if (current_route == kRouteUnknown || s.route_count != route_change_count || s.sample_ms < settle_until_ms ||
      s.sample_ms <= last_sample_ms)
    return;
  if (s.sample_ms - last_sample_ms > 2500 || s.level != adapted_level) {
    severe_since_ms = 0;
    clear_pending();
  }
  last_sample_ms = s.sample_ms;
  adapted_level = s.level;

  const int top = level_bitrate_top(s.level), h_top = level_height_top(s.level);
  const uint32_t fps_top = level_fps_top(s.level);
  const int index = std::min(bitrate_step, top);
  const int floor_index = min_bitrate_step_for_height(std::min(height_step, h_top));
  const int route_top = route_bitrate_top(current_route, current_transport);
  const bool lan = current_route == kRouteLanDirect;

  const bool avail_valid = finite_positive(s.avail_bps);
  const double bandwidth = avail_valid ? s.avail_bps : s.target_bps;
  const bool valid = finite_positive(bandwidth);
  const bool below_target = valid && bandwidth < rate(index) * 0.74;
  const bool clean = s.loss < 0.006 && s.queue_ms < 25;
  const bool underused = valid && std::isfinite(s.send_bps) && s.send_bps >= 0 && s.send_bps < bandwidth * 0.55;
  const bool app_limited = clean && underused && bandwidth >= 1500000;
  const bool slow = s.rtt_s >= 0.045;
  const bool degrade = s.loss >= 0.012 || s.queue_ms >= (lan ? 90 : 55) ||
                       (below_target && !app_limited && (!lan || slow || bandwidth < rate(floor_index) * 0.74));
  const bool severe = s.loss >= 0.03 || s.queue_ms >= 120 ||
                      (valid && !app_limited && bandwidth < rate(floor_index) * 0.55 && (!lan || !underused));
  const bool lan_good = lan && clean && !slow && (!valid || bandwidth >= 1500000 || underused);

  if (blocked_step != 0 && index >= blocked_step && now - last_up_ms >= 12000) {
    blocked_step = 0;
    blocked_until_ms = block_backoff_ms = 0;
  }
  if (degrade && index > floor_index) {
    if (!held(-1, 1000, now)) return;
    clear_pending();
    bitrate_step = index - 1;
    // A step-up that did not hold is not tried again for a while.
    if (last_up_step == index && now - last_up_ms < 12000 && below_target) {
      block_backoff_ms =
          blocked_step == index && block_backoff_ms > 0 ? std::min<int64_t>(block_backoff_ms * 2, 60000) : 30000;
      blocked_until_ms = now + block_backoff_ms;
      blocked_step = index;
    }
    return;
  }
  if (!degrade && clean && index < std::min(top, route_top)) {
    const int next = index + 1;
    const bool blocked =
        blocked_step != 0 && next >= blocked_step && now < blocked_until_ms && s.avail_bps < rate(next) * 0.86;
    if (!blocked && (lan_good || s.avail_bps >= rate(index) * 0.86)) {
      const int64_t hold = lan ? 2000 : current_route == kRouteP2pDirect ? 4000 : 6000;
      if (held(1, hold, now)) {
        clear_pending();
        bitrate_step = next;
        last_up_step = next;
        last_up_ms = now;
      }
    } else {
      clear_pending();
    }
    return;
  }
  if (degrade) {  // at the floor: frame rate first, then height
    const uint32_t capped = std::min(fps_cap, fps_top);
    if (capped > 30) {
      if (held(-1, 1500, now)) {
        clear_pending();
        fps_cap = capped < 46 ? 30 : 45;
      }
    } else {
      clear_pending();
    }
    if (severe) {
      if (severe_since_ms == 0) severe_since_ms = now;
      const int h = std::min(height_step, h_top);
      // The height goes only from a frame rate that was at 30 before this sample: a cadence
      // step and a height step never come in one.
      if (capped <= 30 && h > 0 && now - severe_since_ms >= 6000 && now - last_height_change_ms >= 15000) {
        height_step = h - 1;
        last_height_change_ms = now;
      }
    } else {
      severe_since_ms = 0;
    }
    return;
  }
  clear_pending();
  if (!clean || !(lan_good || avail_valid)) return;
  const int up = height_step + 1;
  if (up <= std::min(h_top, route_height_top(current_route, current_transport)) &&
      index > min_bitrate_step_for_height(up) && now - last_height_change_ms > 14999) {
    height_step = up;
    last_height_change_ms = now;
  } else if (index > floor_index && (lan_good || bandwidth >= rate(index) * 0.86)) {
    fps_cap = std::min<uint32_t>(fps_top, fps_cap < 45 ? 45 : 60);
  }
}

void LinkBudget::take_over(uint32_t max_bitrate, uint32_t max_fps, uint32_t max_height, int level, int64_t now_ms) {
  using namespace budget;
  int h = kHeightSteps - 1;
  for (int i = 0; i < kHeightSteps; ++i)
    if (height(i) >= max_height) {
      h = i;
      break;
    }
  height_step = std::min(h, route_height_top(current_route, current_transport));
  int b = 0;
  for (int i = 0; i < kBitrateSteps; ++i)
    if (rate(i) <= max_bitrate) b = i;
  bitrate_step = std::min(b, route_bitrate_top(current_route, current_transport));
  fps_cap = std::min<uint32_t>(max_fps, 60);
  adapted_level = level;
  last_height_change_ms = now_ms;
  clear_pending();
  severe_since_ms = 0;
}

uint32_t LinkBudget::target_bitrate(int level) const {
  return budget::rate(std::min(bitrate_step, budget::level_bitrate_top(level)));
}
uint32_t LinkBudget::target_fps(int level) const { return std::min(fps_cap, budget::level_fps_top(level)); }
uint32_t LinkBudget::target_height(int level) const {
  return budget::height(std::min(height_step, budget::level_height_top(level)));
}

const char* lan_result_name(int result) {
  switch (result) {
    case kLanEnter:
      return "enter";
    case kLanUnavailable:
      return "unavailable";
    case kLanFallback:
      return "fallback";
    case kLanRecovered:
      return "recovered";
    default:
      return "none";
  }
}

uint32_t LanQualityController::floor_rate(const LanAvailability& a) {
  const uint32_t floor = a.fps > 60 ? 12000000 : a.height > 1440 ? 10000000 : 8000000;
  return std::min(floor, a.bitrate_bps);
}

int LanQualityController::update(const LanAvailability& a, int32_t route, double queue_ms, double loss,
                                 int64_t sample_ms, uint64_t route_count) {
  if (!lan_requested || !a.reason.empty()) {
    if (!lan_active) return kLanNone;
    lan_active = false;
    degraded_since_ms = good_since_ms = 0;
    return kLanUnavailable;
  }
  const uint32_t min_rate = floor_rate(a);
  if (!lan_active && !fallen_back) {
    lan_active = true;
    lan_bitrate_bps =
        lan_bitrate_bps == 0 ? a.bitrate_bps : std::min(a.bitrate_bps, std::max(lan_bitrate_bps, min_rate));
    return kLanEnter;
  }
  if (route != kRouteLanDirect || sample_ms <= last_sample_ms) return kLanNone;
  if (route_count != last_route_count || sample_ms - last_sample_ms > 2500) degraded_since_ms = good_since_ms = 0;
  last_sample_ms = sample_ms;
  last_route_count = route_count;
  const int64_t now = sample_ms;

  const bool queue_valid = std::isfinite(queue_ms) && queue_ms >= 0;
  const bool good = (!queue_valid || queue_ms < (fallen_back ? 20 : 15)) && loss < 0.006;
  if (!good)
    good_since_ms = 0;
  else if (good_since_ms == 0)
    good_since_ms = now;

  if (fallen_back) {
    if (good && now - good_since_ms >= 12000) {
      fallen_back = false;
      lan_active = true;
      lan_bitrate_bps = min_rate;
      good_since_ms = now;
      return kLanRecovered;
    }
    return kLanNone;
  }
  const bool severe = (queue_valid && queue_ms >= 160) || loss >= 0.05;
  if (lan_bitrate_bps <= min_rate && severe) {
    if (degraded_since_ms == 0) degraded_since_ms = now;
    if (now - degraded_since_ms >= 6000) {
      lan_active = false;
      fallen_back = true;
      good_since_ms = 0;
      degraded_since_ms = 0;
      return kLanFallback;
    }
  } else {
    degraded_since_ms = 0;
  }
  const bool congested = (queue_valid && queue_ms >= 35) || loss >= 0.012;
  if (congested) {
    if (last_decrease_ms == 0 || now - last_decrease_ms >= 500) {
      lan_bitrate_bps = std::max(min_rate, static_cast<uint32_t>(uint64_t{lan_bitrate_bps} * 3 / 4));
      last_decrease_ms = now;
    }
  } else if (good && now - good_since_ms >= 2000) {
    lan_bitrate_bps = std::min(lan_bitrate_bps + 4000000, a.bitrate_bps);
    good_since_ms = now;
  }
  return kLanNone;
}

}  // namespace m1
