// The host's stepped link budget and its LAN-mode controller, driven sample by sample on a fake
// time line, and the route classification of a selected candidate pair.

#include "link_budget.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace m1 {
namespace {

TEST(RouteClassification, PairsByTypesAddressesAndProtocol) {
  struct Case {
    const char* name;
    std::string local_type, remote_type, local_address, remote_address, protocol;
    int32_t route, transport;
  };
  const std::vector<Case> cases = {
      {"both host, public addresses", "host", "host", "203.0.113.1", "198.51.100.2", "udp", kRouteLanDirect,
       kTransportUdp},
      {"reflexive, both private", "srflx", "prflx", "10.1.2.3", "192.168.5.6", "udp", kRouteLanDirect, kTransportUdp},
      {"172.16/12 both ends", "srflx", "srflx", "172.31.0.1", "172.16.9.9", "tcp", kRouteLanDirect, kTransportTcp},
      {"172.32 is public", "srflx", "srflx", "172.32.0.1", "172.16.9.9", "udp", kRouteP2pDirect, kTransportUdp},
      {"loopback both ends", "host", "prflx", "127.0.0.1", "127.0.0.1", "udp", kRouteLanDirect, kTransportUdp},
      {"one private, one public", "srflx", "host", "10.0.0.2", "203.0.113.9", "udp", kRouteP2pDirect, kTransportUdp},
      {"IPv6 same /64", "srflx", "srflx", "2001:db8:1:2::10", "2001:db8:1:2:ffff::1", "udp", kRouteLanDirect,
       kTransportUdp},
      {"IPv6 other /64", "srflx", "srflx", "2001:db8:1:2::10", "2001:db8:1:3::1", "udp", kRouteP2pDirect,
       kTransportUdp},
      {"local relay over tcp", "relay", "host", "10.0.0.1", "10.0.0.2", "tcp", kRouteTurnRelay, kTransportTcp},
      {"remote relay over udp", "srflx", "relay", "10.0.0.1", "10.0.0.2", "udp", kRouteTurnRelay, kTransportUdp},
      {"relay over ssltcp", "relay", "relay", "", "", "ssltcp", kRouteTurnRelay, kTransportTls},
      {"relay, protocol unknown", "relay", "host", "", "", "quic", kRouteTurnRelay, kTransportUnknown},
      {"local type unknown", "", "host", "10.0.0.1", "10.0.0.2", "udp", kRouteUnknown, kTransportUnknown},
  };
  for (const auto& c : cases) {
    const RouteClass r = classify_route(c.local_type, c.remote_type, c.local_address, c.remote_address, c.protocol);
    EXPECT_EQ(r.route, c.route) << c.name;
    EXPECT_EQ(r.transport, c.transport) << c.name;
  }
  EXPECT_STREQ(route_name(kRouteTurnRelay), "turn_relay");
  EXPECT_STREQ(route_name(7), "unknown");
  EXPECT_STREQ(transport_name(kTransportTls), "tls");
}

// Feeds one sample per `step_ms` and reports the budget's target after each.
struct Drive {
  LinkBudget budget;
  int64_t now = 100000;
  int level = 2;
  BudgetSample sample() const {
    BudgetSample s;
    s.route_count = budget.route_change_count;
    s.sample_ms = now;
    s.level = level;
    return s;
  }
  void run(int64_t duration_ms, int64_t step_ms, BudgetSample s) {
    for (int64_t t = 0; t < duration_ms; t += step_ms) {
      now += step_ms;
      s.route_count = budget.route_change_count;
      s.sample_ms = now;
      s.level = level;
      budget.adapt(s, now);
    }
  }
  uint32_t rate() const { return budget.target_bitrate(level); }
  uint32_t height() const { return budget.target_height(level); }
  uint32_t fps() const { return budget.target_fps(level); }
};

BudgetSample clean_link(double avail_bps) {
  BudgetSample s;
  s.avail_bps = avail_bps;
  s.rtt_s = 0.01;
  s.queue_ms = 3;
  return s;
}

TEST(LinkBudget, RelayRoutesDropAtOnceAndRiseOnlyToTheirCeilings) {
  struct Case {
    int32_t transport;
    uint32_t drop_rate, drop_height, drop_fps;
    uint32_t ceiling_rate, ceiling_height;
  };
  const std::vector<Case> cases = {
      {kTransportTcp, 3000000, 720, 30, 8000000, 1080},
      {kTransportTls, 3000000, 720, 30, 8000000, 1080},
      {kTransportUdp, 6000000, 1080, 45, 12000000, 1440},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(transport_name(c.transport));
    Drive d;
    d.budget.change_route(kRouteTurnRelay, c.transport, d.now);
    EXPECT_EQ(d.rate(), c.drop_rate);
    EXPECT_EQ(d.height(), c.drop_height);
    EXPECT_EQ(d.fps(), c.drop_fps);
    uint32_t highest = 0;
    for (int i = 0; i < 240; ++i) {
      d.run(1000, 1000, clean_link(100000000));
      highest = std::max(highest, d.rate());
    }
    EXPECT_EQ(highest, c.ceiling_rate);
    EXPECT_EQ(d.rate(), c.ceiling_rate);
    EXPECT_EQ(d.height(), c.ceiling_height);
    EXPECT_EQ(d.fps(), 60u);
  }
  // Unknown transport over a relay: 6000000 and 1080 at most.
  Drive d;
  d.budget.change_route(kRouteTurnRelay, kTransportUnknown, d.now);
  d.run(240000, 1000, clean_link(100000000));
  EXPECT_EQ(d.rate(), 6000000u);
  EXPECT_EQ(d.height(), 1080u);
}

TEST(LinkBudget, ViewerLevelsCapTheTarget) {
  struct Case {
    int level;
    uint32_t rate, height, fps;
  };
  for (const Case& c : {Case{0, 3000000, 720, 30}, Case{1, 20000000, 1440, 60}, Case{2, 45000000, 2160, 60}}) {
    Drive d;
    d.level = c.level;
    d.budget.change_route(kRouteLanDirect, kTransportUdp, d.now);
    d.run(120000, 1000, clean_link(200000000));
    EXPECT_EQ(d.rate(), c.rate) << c.level;
    EXPECT_EQ(d.height(), c.height) << c.level;
    EXPECT_EQ(d.fps(), c.fps) << c.level;
  }
}

// Steady 8 % loss with one sample every `step_ms`, then a clean link.
void loss_steps_down_and_back_up(int64_t step_ms) {
  Drive d;
  d.budget.change_route(kRouteLanDirect, kTransportUdp, d.now);
  BudgetSample lossy = clean_link(100000000);
  lossy.loss = 0.08;
  std::vector<std::string> changes;
  uint32_t rate = d.rate(), fps = d.fps(), height = d.height();
  for (int i = 0; i < 40; ++i) {
    d.run(step_ms, step_ms, lossy);
    if (d.height() != height)
      changes.push_back("height " + std::to_string(d.height()));
    else if (d.fps() != fps)
      changes.push_back("fps " + std::to_string(d.fps()));
    else if (d.rate() != rate)
      changes.push_back("rate " + std::to_string(d.rate()));
    rate = d.rate(), fps = d.fps(), height = d.height();
  }
  ASSERT_GE(changes.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(changes.begin(), changes.begin() + 7),
            (std::vector<std::string>{"rate 32000000", "rate 20000000", "rate 12000000", "rate 8000000", "fps 45",
                                      "fps 30", "height 1440"}));
  // Loss gone: the budget climbs back.
  d.run(200000, 1000, clean_link(100000000));
  EXPECT_EQ(d.rate(), 45000000u);
  EXPECT_EQ(d.height(), 2160u);
  EXPECT_EQ(d.fps(), 60u);
}

TEST(LinkBudget, LossStepsBitRateToTheFloorThenCadenceThenHeight) {
  // Samples a second apart, and two seconds apart, where the severe period has lasted its 6 s
  // by the time the frame rate reaches 30: the height still waits for a sample of its own.
  for (const int64_t step_ms : {1000, 2000}) {
    SCOPED_TRACE(step_ms);
    loss_steps_down_and_back_up(step_ms);
  }
}

TEST(LinkBudget, StaleOrUnsettledSamplesLeaveTheBudget) {
  Drive d;
  d.budget.change_route(kRouteP2pDirect, kTransportUdp, d.now);
  BudgetSample lossy = clean_link(100000000);
  lossy.loss = 0.2;
  const uint64_t count = d.budget.route_change_count;
  for (int i = 0; i < 20; ++i) {
    d.now += 1000;
    BudgetSample s = lossy;
    s.sample_ms = d.now;
    s.route_count = count - 1;  // taken before the last route change
    d.budget.adapt(s, d.now);
  }
  EXPECT_EQ(d.rate(), 45000000u);
  // Samples inside the settle time, or not newer than the last one used, count neither.
  d.budget.change_route(kRouteP2pDirect, kTransportUdp, d.now);
  BudgetSample early = lossy;
  early.route_count = d.budget.route_change_count;
  early.sample_ms = d.now + 100;
  for (int i = 0; i < 5; ++i) d.budget.adapt(early, d.now += 1000);
  EXPECT_EQ(d.budget.pending_direction, 0);
  early.sample_ms = d.budget.settle_until_ms;
  d.budget.adapt(early, d.now);
  EXPECT_EQ(d.budget.pending_direction, -1);
  const int64_t since = d.budget.pending_since_ms;
  d.budget.adapt(early, d.now + 5000);  // the same sample again
  EXPECT_EQ(d.rate(), 45000000u);
  EXPECT_EQ(d.budget.pending_since_ms, since);
}

TEST(LinkBudget, FailedStepUpIsBlockedThirtyThenSixtySeconds) {
  Drive d;
  d.budget.change_route(kRouteP2pDirect, kTransportUdp, d.now);
  d.budget.bitrate_step = 3;
  d.budget.height_step = 2;  // floor step 1
  // 20 Mbit/s available: a step-up to 12 Mbit/s after 4 s on a direct internet route.
  while (d.budget.bitrate_step == 3) d.run(500, 500, clean_link(20000000));
  ASSERT_EQ(d.budget.bitrate_step, 4);
  // Now only 7 Mbit/s: the new step does not hold.
  const BudgetSample narrow = clean_link(7000000);
  while (d.budget.bitrate_step == 4) d.run(500, 500, narrow);
  EXPECT_EQ(d.budget.blocked_step, 4);
  EXPECT_EQ(d.budget.blocked_until_ms - d.now, 30000);
  const int64_t first_block_end = d.budget.blocked_until_ms;
  while (d.budget.bitrate_step == 3) d.run(500, 500, narrow);
  EXPECT_GE(d.now, first_block_end);
  EXPECT_LE(d.now, first_block_end + 4500);  // the hold starts once the block is over
  while (d.budget.bitrate_step == 4) d.run(500, 500, narrow);
  EXPECT_EQ(d.budget.blocked_until_ms - d.now, 60000);
  // With the bit rate there, the block gives way.
  d.run(4500, 500, clean_link(20000000));
  EXPECT_EQ(d.budget.bitrate_step, 4);
}

TEST(LinkBudget, StepUpsWaitLongerOnFartherRoutes) {
  struct Case {
    int32_t route;
    int64_t hold_ms;
  };
  for (const Case& c : {Case{kRouteLanDirect, 2000}, Case{kRouteP2pDirect, 4000}, Case{kRouteTurnRelay, 6000}}) {
    SCOPED_TRACE(route_name(c.route));
    Drive d;
    d.budget.change_route(c.route, kTransportUdp, d.now);
    d.budget.bitrate_step = 2;
    d.budget.height_step = 2;  // floor step 1
    d.run(250, 250, clean_link(100000000));
    const int64_t first = d.now;
    while (d.budget.bitrate_step == 2 && d.now - first < 10000) d.run(250, 250, clean_link(100000000));
    EXPECT_EQ(d.budget.bitrate_step, 3);
    EXPECT_EQ(d.now - first, c.hold_ms);
  }
}

TEST(LinkBudget, RepeatedFailedStepUpsStayBlockedSixtySeconds) {
  Drive d;
  d.budget.change_route(kRouteP2pDirect, kTransportUdp, d.now);
  d.budget.bitrate_step = 3;
  d.budget.height_step = 2;
  while (d.budget.bitrate_step == 3) d.run(500, 500, clean_link(20000000));
  const BudgetSample narrow = clean_link(7000000);
  std::vector<int64_t> blocks;
  for (int i = 0; i < 3; ++i) {
    while (d.budget.bitrate_step == 4) d.run(500, 500, narrow);
    blocks.push_back(d.budget.blocked_until_ms - d.now);
    while (d.budget.bitrate_step == 3) d.run(500, 500, narrow);
  }
  EXPECT_EQ(blocks, (std::vector<int64_t>{30000, 60000, 60000}));
}

TEST(LinkBudget, QueueDelayOfOneHundredTwentyMillisecondsIsSevere) {
  struct Case {
    double queue_ms;
    bool severe;
  };
  for (const Case& c : {Case{119.9, false}, Case{120, true}}) {
    SCOPED_TRACE(c.queue_ms);
    Drive d;
    d.budget.change_route(kRouteP2pDirect, kTransportUdp, d.now);
    d.budget.bitrate_step = 1;
    d.budget.height_step = 2;  // at the floor: step 1
    BudgetSample s = clean_link(100000000);
    s.queue_ms = c.queue_ms;  // above 55 ms: degrading off the LAN
    d.run(1000, 1000, s);
    EXPECT_EQ(d.budget.severe_since_ms != 0, c.severe);
  }
}

TEST(LinkBudget, FallbackTakesTheStepsNearestTheLanMaxima) {
  LinkBudget b;
  b.change_route(kRouteLanDirect, kTransportUdp, 1000);
  b.bitrate_step = 0;
  b.height_step = 0;
  b.take_over(40000000, 120, 1600, 2, 5000);
  EXPECT_EQ(b.bitrate_step, 6);  // 32000000
  EXPECT_EQ(b.height_step, 4);   // 2160, the first at least 1600
  EXPECT_EQ(b.fps_cap, 60u);
  EXPECT_EQ(b.last_height_change_ms, 5000);
  LinkBudget relay;
  relay.change_route(kRouteTurnRelay, kTransportTcp, 1000);
  relay.take_over(45000000, 30, 2160, 2, 5000);
  EXPECT_EQ(relay.bitrate_step, 3);
  EXPECT_EQ(relay.height_step, 2);
  EXPECT_EQ(relay.fps_cap, 30u);
}

LanAvailability available(uint32_t w, uint32_t h, uint32_t fps, uint32_t bps) { return {w, h, fps, "", bps}; }

TEST(LanQualityController, FloorsByFrameRateAndHeight) {
  EXPECT_EQ(LanQualityController::floor_rate(available(2560, 1440, 120, 60000000)), 12000000u);
  EXPECT_EQ(LanQualityController::floor_rate(available(3840, 2160, 60, 45000000)), 10000000u);
  EXPECT_EQ(LanQualityController::floor_rate(available(2560, 1440, 60, 45000000)), 8000000u);
  EXPECT_EQ(LanQualityController::floor_rate(available(1920, 1080, 60, 5000000)), 5000000u);
}

struct LanDrive {
  LanQualityController lan;
  LanAvailability a = available(3840, 2160, 60, 45000000);
  int64_t now = 50000;
  uint64_t route_count = 1;
  // Samples every `step_ms` until `result` comes or `limit_ms` passes; the time it came (or -1).
  int64_t until(int result, double queue_ms, double loss, int64_t limit_ms, int64_t step_ms = 250) {
    for (int64_t t = 0; t < limit_ms; t += step_ms) {
      now += step_ms;
      if (lan.update(a, kRouteLanDirect, queue_ms, loss, now, route_count) == result) return now;
    }
    return -1;
  }
};

TEST(LanQualityController, FallsBackAfterSixSecondsSevereAtTheFloorAndRecoversAfterTwelveGood) {
  LanDrive d;
  ASSERT_EQ(d.lan.update(d.a, kRouteUnknown, -1, 0, 0, 0), kLanEnter);
  EXPECT_EQ(d.lan.lan_bitrate_bps, 45000000u);
  // Congestion steps the rate down by a quarter at most every 500 ms, to the floor.
  int64_t at_floor = -1;
  for (int i = 0; i < 40 && at_floor < 0; ++i) {
    d.now += 250;
    d.lan.update(d.a, kRouteLanDirect, 200, 0, d.now, d.route_count);
    if (d.lan.lan_bitrate_bps == 10000000u) at_floor = d.now;
  }
  ASSERT_GT(at_floor, 0);
  // Severe at the floor: the first such sample starts the six seconds (the one that reached the
  // floor was not yet at it).
  const int64_t fell = d.until(kLanFallback, 200, 0, 10000);
  EXPECT_EQ(fell - (at_floor + 250), 6000);
  EXPECT_FALSE(d.lan.lan_active);
  EXPECT_TRUE(d.lan.fallen_back);
  // Queue at 18 ms counts as good only while fallen back; twelve seconds of it bring LAN back.
  const int64_t start = d.now;
  const int64_t back = d.until(kLanRecovered, 18, 0.001, 20000);
  EXPECT_EQ(back - (start + 250), 12000);
  EXPECT_TRUE(d.lan.lan_active);
  EXPECT_EQ(d.lan.lan_bitrate_bps, 10000000u);
  // Good samples raise the rate by 4 Mbit/s every 2 s; 18 ms of queue no longer counts as good.
  d.until(-1, 18, 0, 4000);
  EXPECT_EQ(d.lan.lan_bitrate_bps, 10000000u);
  d.until(-1, 5, 0, 4000);
  EXPECT_EQ(d.lan.lan_bitrate_bps, 14000000u);
}

TEST(LanQualityController, GapsAndRouteChangesRestartTheTimers) {
  LanDrive d;
  d.lan.update(d.a, kRouteUnknown, -1, 0, 0, 0);
  d.lan.lan_bitrate_bps = 10000000;  // at the floor
  d.until(-1, 200, 0, 5000);
  EXPECT_GT(d.lan.degraded_since_ms, 0);
  d.now += 2600;  // a gap: the severe period starts again
  EXPECT_EQ(d.until(kLanFallback, 200, 0, 5750), -1);
  ++d.route_count;
  EXPECT_EQ(d.until(kLanFallback, 200, 0, 5750), -1);
  EXPECT_NE(d.until(kLanFallback, 200, 0, 1000), -1);
  // Measurements of another route never count.
  LanDrive other;
  other.lan.update(other.a, kRouteUnknown, -1, 0, 0, 0);
  other.lan.lan_bitrate_bps = 10000000;
  for (int i = 0; i < 60; ++i) EXPECT_EQ(other.lan.update(other.a, kRouteP2pDirect, 500, 0.5, other.now += 250, 1), 0);
  EXPECT_TRUE(other.lan.lan_active);
}

TEST(LanQualityController, UnavailableOrNotRequestedLeavesLanMode) {
  LanQualityController lan;
  LanAvailability a = available(1920, 1080, 60, 45000000);
  EXPECT_EQ(lan.update(a, kRouteLanDirect, -1, 0, 1000, 1), kLanEnter);
  a.reason = "route";
  EXPECT_EQ(lan.update(a, kRouteLanDirect, -1, 0, 1250, 1), kLanUnavailable);
  EXPECT_EQ(lan.update(a, kRouteLanDirect, -1, 0, 1500, 1), kLanNone);
  a.reason.clear();
  lan.lan_bitrate_bps = 2000000;  // re-entry starts at least at the floor
  EXPECT_EQ(lan.update(a, kRouteLanDirect, -1, 0, 1750, 1), kLanEnter);
  EXPECT_EQ(lan.lan_bitrate_bps, 8000000u);
  lan.lan_requested = false;
  EXPECT_EQ(lan.update(a, kRouteLanDirect, -1, 0, 2000, 1), kLanUnavailable);
}

}  // namespace
}  // namespace m1
