// The statistics collector on synthetic reports: which reports count, the outbound series and the
// inbound stream it follows, the viewer's link text and the statistics lines.

#include "network_stats.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_harness.h"
#include "stats_fixture.h"

namespace m1 {
namespace {

using testing::LogLines;
using namespace stats_fixture;

// A collector with its own log switch and the texts it hands to the program.
struct Collector {
  explicit Collector(bool viewer = false, bool logging = false)
      : log_switch([this, logging] {
          ++probes;
          return logging;
        }),
        stats(std::make_shared<NetworkStats>(
            measurements, [this](std::string_view t) { texts.emplace_back(t); }, viewer, &log_switch)) {}
  // Accepts the report as the answer to a request under `route_count` made at `request_ms`.
  LinkSnapshot deliver(const StatsReport& r, uint64_t route_count = 1, int64_t request_ms = 0) {
    if (route_count != requested) stats_request(route_count);
    stats->on_report(r, route_count, request_ms ? request_ms : r.timestamp_us / 1000);
    return measurements->snapshot();
  }
  // A request under `route_count` whose answer never comes back.
  void stats_request(uint64_t route_count) {
    requested = route_count;
    testing::FakePeerTransport t(observer, runner);
    stats->request(t, route_count, 0);
  }
  struct NullObserver final : PeerTransportObserver {
    void on_connection_change(PeerConnectionState) override {}
    void on_ice_candidate(const IceCandidate&) override {}
    void on_data_channel(std::shared_ptr<DataChannel>) override {}
  };
  // Keeps what a transport posts: a request's answer that never comes back.
  struct HoldingRunner final : TaskRunner {
    void post(std::function<void()> task) override { tasks.push_back(std::move(task)); }
    void post_delayed(int64_t, std::function<void()> task) override { tasks.push_back(std::move(task)); }
    bool is_current() const override { return true; }
    std::vector<std::function<void()>> tasks;
  };
  NullObserver observer;
  HoldingRunner runner;
  int probes = 0;
  StatsLogSwitch log_switch;
  std::shared_ptr<LinkMeasurements> measurements = std::make_shared<LinkMeasurements>();
  std::vector<std::string> texts;
  std::shared_ptr<NetworkStats> stats;
  uint64_t requested = 0;
};

TEST(NetworkStats, OutboundSeriesRatesAndQueueDelay) {
  struct Step {
    const char* what;
    uint64_t route_count;
    std::string pair_id;
    Out out;
    double send_bps, queue_ms;
    bool queue_sampled;  // queue_sample_ms is this report's request time (else as noted below)
    int64_t queue_sample_ms;
    double target_bps;
  };
  const int64_t base = 10000000;
  auto o = [&](int64_t ms, std::optional<uint64_t> bytes, uint64_t packets, std::optional<double> delay,
               uint32_t frames) {
    Out x;
    x.ts_us = base + ms * 1000;
    x.bytes = bytes;
    x.packets = packets;
    x.delay_s = delay;
    x.frames = frames;
    x.target_bps = 5000000;
    return x;
  };
  const std::vector<Step> steps = {
      {"first sample", 1, "P1", o(0, 1000, 100, 0.1, 10), -1, -1, false, 0, 0},
      {"second sample", 1, "P1", o(1000, 126000, 200, 0.6, 20), 1000000, 5, true, 0, 5000000},
      {"no new packets: the queue figure stays", 1, "P1", o(2000, 126000, 200, 0.6, 20), 0, 5, false, 12000, 0},
      {"delay counter went back: new series", 1, "P1", o(3000, 250000, 300, 0.2, 30), 992000, -1, false, 0, 5000000},
      {"route update: new series", 2, "P1", o(4000, 375000, 400, 0.3, 40), -1, -1, false, 0, 0},
      {"same series again", 2, "P1", o(5000, 500000, 500, 0.4, 50), 1000000, 1, true, 0, 5000000},
      {"new selected pair: new series", 2, "P2", o(6000, 625000, 600, 0.5, 60), -1, -1, false, 0, 0},
      {"bytes absent: no rate, next sample cannot rate", 2, "P2", o(7000, std::nullopt, 700, 0.6, 70), -1, 1, true, 0,
       5000000},
      {"after absent bytes", 2, "P2", o(8000, 875000, 800, 0.7, 70), -1, 1, true, 0, 0},
      {"delay absent: new series", 2, "P2", o(9000, 1000000, 900, std::nullopt, 80), 1000000, -1, false, 0, 5000000},
  };
  Collector c;
  int64_t ts = base;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    Link link;
    link.pair_id = s.pair_id;
    ts += 1000000;
    const int64_t request_ms = ts / 1000;
    const LinkSnapshot m = c.deliver(report(ts, link, s.out), s.route_count, request_ms);
    EXPECT_DOUBLE_EQ(m.send_bps, s.send_bps);
    EXPECT_DOUBLE_EQ(m.queue_ms, s.queue_ms);
    EXPECT_EQ(m.queue_sample_ms, s.queue_sampled ? request_ms : s.queue_sample_ms);
    EXPECT_DOUBLE_EQ(m.target_bps, s.target_bps);
    EXPECT_EQ(m.route_count, s.route_count);
    EXPECT_EQ(m.sample_ms, request_ms);
  }
}

TEST(NetworkStats, OutboundTimestampsRoundHalfUpToMilliseconds) {
  Collector c;
  Link link;
  auto out = [](int64_t ts_us, uint64_t bytes) {
    Out o;
    o.ts_us = ts_us;
    o.bytes = bytes;
    o.delay_s = 0;
    return o;
  };
  c.deliver(report(1000000, link, out(1500, 0)));              // 2 ms
  auto m = c.deliver(report(2000000, link, out(2499, 1000)));  // 2 ms: the same millisecond
  EXPECT_DOUBLE_EQ(m.send_bps, -1);
  m = c.deliver(report(3000000, link, out(2500, 2000)));  // 3 ms
  EXPECT_DOUBLE_EQ(m.send_bps, 1000.0 * 8000 / 1);
}

TEST(NetworkStats, ReportsOfOlderRequestsOrNotNewerAreDropped) {
  Collector c(false, true);
  LogLines log;
  Link link;
  Out out;
  out.bytes = 100;
  c.deliver(report(5000000, link, out), 1);
  EXPECT_EQ(c.probes, 1);
  EXPECT_EQ(log.count("rtc_path_stats route=lan_direct rtt_ms=12.000"), 1);
  // A request under route count 2 is out: the answer to the one under 1 no longer counts.
  c.stats_request(2);
  link.rtt_s = 0.5;
  c.stats->on_report(report(6000000, link, out), 1, 6000);
  EXPECT_DOUBLE_EQ(c.measurements->snapshot().rtt_s, 0.012);
  // The same timestamp again, under the current count: dropped as well.
  c.stats->on_report(report(5000000, link, out), 2, 6000);
  EXPECT_DOUBLE_EQ(c.measurements->snapshot().rtt_s, 0.012);
  EXPECT_EQ(log.count("rtc_path_stats"), 1);
  c.stats->on_report(report(5000001, link, out), 2, 6000);
  EXPECT_DOUBLE_EQ(c.measurements->snapshot().rtt_s, 0.5);
  EXPECT_EQ(log.count("rtc_path_stats"), 2);
  EXPECT_EQ(c.probes, 1);  // the environment is looked at once
}

TEST(NetworkStats, NoUsablePairLeavesMeasurementsAndEndsTheSeries) {
  Collector c;
  Link link;
  Out out;
  out.bytes = 1000;
  out.delay_s = 0.1;
  out.packets = 10;
  out.ts_us = 1000000;
  c.deliver(report(1000000, link, out));
  out.ts_us = 2000000;
  out.bytes = 2000;
  out.packets = 20;
  out.delay_s = 0.2;
  const LinkSnapshot before = c.deliver(report(2000000, link, out));
  ASSERT_GT(before.send_bps, 0);
  Link failed = link;
  failed.pair_state = "in-progress";
  out.ts_us = 3000000;
  const LinkSnapshot unchanged = c.deliver(report(3000000, failed, out));
  EXPECT_EQ(unchanged.sample_ms, before.sample_ms);
  EXPECT_DOUBLE_EQ(unchanged.send_bps, before.send_bps);
  out.ts_us = 4000000;
  out.bytes = 4000;
  out.packets = 40;
  out.delay_s = 0.4;
  const LinkSnapshot after = c.deliver(report(4000000, link, out));
  EXPECT_DOUBLE_EQ(after.send_bps, -1);  // a new series
  EXPECT_DOUBLE_EQ(after.queue_ms, -1);
}

TEST(NetworkStats, InboundRateLossAndLastMedia) {
  Collector c;
  Link link;
  In in;
  in.bytes = 1000;
  in.packets = 100;
  in.lost = 2;
  in.fps = 30;
  auto m = c.deliver(report(1000000, link, std::nullopt, in, 0.2), 1, 1000);
  EXPECT_DOUBLE_EQ(m.recv_kbps, 0);
  EXPECT_DOUBLE_EQ(m.loss, 0.2);  // only the peer's figure yet
  EXPECT_EQ(m.last_media_ms, 0);
  EXPECT_DOUBLE_EQ(m.recv_fps, 30);
  in.bytes = 126000;
  in.packets = 197;
  in.lost = 5;  // 3 lost and 97 received since
  m = c.deliver(report(2000000, link, std::nullopt, in, 0.2), 1, 2000);
  EXPECT_DOUBLE_EQ(m.loss, 0.03);
  EXPECT_DOUBLE_EQ(m.recv_kbps, 1000);
  EXPECT_EQ(m.last_media_ms, 2000);
  m = c.deliver(report(3000000, link, std::nullopt, in, 0.2), 1, 3000);  // nothing new arrived
  EXPECT_EQ(m.last_media_ms, 2000);
  EXPECT_DOUBLE_EQ(m.loss, 0.2);
  // Another stream: its first report has no rate, keeps the peer's loss and does not move the
  // last media time.
  In replaced;
  replaced.id = "I2";
  replaced.bytes = 50;
  replaced.packets = 5;
  m = c.deliver(report(4000000, link, std::nullopt, replaced, 0.25), 1, 4000);
  EXPECT_DOUBLE_EQ(m.recv_kbps, 0);
  EXPECT_DOUBLE_EQ(m.loss, 0.25);
  EXPECT_EQ(m.last_media_ms, 2000);
  replaced.packets = 6;
  m = c.deliver(report(5000000, link, std::nullopt, replaced, 0.25), 1, 5000);
  EXPECT_EQ(m.last_media_ms, 5000);
  EXPECT_DOUBLE_EQ(m.loss, 0);
}

TEST(NetworkStats, InboundCountersGoingBackKeepThePeersLoss) {
  struct Case {
    const char* name;
    uint64_t packets;
    int64_t lost;
  };
  for (const Case& k : {Case{"lost went back", 200, 2}, Case{"received went back", 50, 9}}) {
    SCOPED_TRACE(k.name);
    Collector c;
    Link link;
    In in;
    in.packets = 100;
    in.lost = 5;
    c.deliver(report(1000000, link, std::nullopt, in, 0.1), 1, 1000);
    in.packets = k.packets;
    in.lost = k.lost;
    const LinkSnapshot m = c.deliver(report(2000000, link, std::nullopt, in, 0.1), 1, 2000);
    EXPECT_DOUBLE_EQ(m.loss, 0.1);
  }
}

TEST(NetworkStats, ViewerLinkTextAndRouteWords) {
  struct Case {
    const char* name;
    bool viewer;
    Link link;
    std::string text;  // empty: none
  };
  Link lan;
  lan.rtt_s = 0.0125;
  Link relay = lan;
  relay.local_type = "relay";
  relay.relay_protocol = "tcp";
  Link no_rtt = lan;
  no_rtt.rtt_s.reset();
  Link p2p = lan;
  p2p.local_type = "srflx";
  p2p.local_address = "203.0.113.4";
  const std::vector<Case> cases = {
      {"lan", true, lan, "link\tstats\tlan_direct\t12.5\t60\t15000\t3"},
      {"relay", true, relay, "link\tstats\trelay\t12.5\t60\t15000\t3"},
      {"direct internet", true, p2p, "link\tstats\tp2p_direct\t12.5\t60\t15000\t3"},
      {"no round trip", true, no_rtt, ""},
      {"host side", false, lan, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Collector c(k.viewer, true);
    LogLines log;
    In in;
    in.fps = 60;
    in.packets = 100;
    c.deliver(report(1000000, k.link, std::nullopt, in), 1, 1000);
    in.bytes = 1875000;  // 15 Mbit in a second
    in.packets = 197;
    in.lost = 3;
    c.deliver(report(2000000, k.link, std::nullopt, in), 1, 2000);
    if (k.text.empty()) {
      EXPECT_TRUE(c.texts.empty());
    } else {
      ASSERT_EQ(c.texts.size(), 2u);
      EXPECT_EQ(c.texts.back(), k.text);
    }
    if (k.link.rtt_s && k.link.local_type == "relay") {
      EXPECT_EQ(log.count("rtc_path_stats route=turn_relay rtt_ms=12.500"), 2);
    }
  }
  EXPECT_EQ(general_number(15000000), "1.5e+07");
  EXPECT_EQ(general_number(0), "0");
  EXPECT_EQ(general_number(1.0 / 3), "0.333333");
}

TEST(NetworkStats, StatisticsLinesNameCodecsAndCountAbsentMembersAsZero) {
  struct Case {
    std::optional<std::string> mime;
    std::string fmtp;
    const char* codec;
  };
  const std::vector<Case> cases = {
      {"video/H264", "", "h264"},
      {"video/H265", "level-id=93;profile-id=2;tier-flag=0", "h265_main10"},
      {"video/H265", "profile-id=1", "h265"},
      {"video/H265", "profile-id=21", "h265"},
      {"video/VP8", "", "unknown"},
      {std::nullopt, "", "unknown"},
  };
  for (const auto& k : cases) {
    Collector c(true, true);
    LogLines log;
    Link link;
    StatsReport r = report(1000000, link, std::nullopt);
    if (k.mime) r.objects.push_back(object("codec", "C1", 1000000, {{"mimeType", *k.mime}, {"sdpFmtpLine", k.fmtp}}));
    r.objects.push_back(object("inbound-rtp", "I1", 1000000,
                               {{"kind", std::string("video")},
                                {"codecId", std::string("C1")},
                                {"frameWidth", uint64_t{1920}},
                                {"frameHeight", uint64_t{1080}},
                                {"framesDecoded", uint64_t{42}},
                                {"framesPerSecond", 59.94},
                                {"packetsLost", int64_t{-1}},
                                {"jitterBufferDelay", 0.25}}));
    r.objects.push_back(
        object("inbound-rtp", "A1", 1000000, {{"kind", std::string("audio")}, {"packetsReceived", uint64_t{500}}}));
    r.objects.push_back(
        object("outbound-rtp", "AO", 1000000, {{"kind", std::string("audio")}, {"totalPacketSendDelay", 0.5}}));
    c.deliver(r);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "rtc_path_stats route=lan_direct rtt_ms=12.000",
                  std::string("rtc_receive_stats size=1920x1080 codec=") + k.codec +
                      " frames=42 fps=59.94 lost=-1 nack=0 pli=0 jitter_delay_s=0.250000 jitter_target_s=0.000000 "
                      "jitter_frames=0",
                  "rtc_audio_stats direction=recv packets=500 lost=0 jitter_delay_s=0.000000",
                  "rtc_audio_stats direction=send packets=0 send_delay_s=0.500000",
              }))
        << k.codec;
  }
  // Outbound video, and nothing at all without the switch.
  Collector quiet(false, false);
  Collector loud(false, true);
  LogLines log;
  Link link;
  Out out;
  out.bytes = 9000;
  out.packets = 7;
  out.frames = 3;
  out.target_bps = 2500000;
  out.delay_s = 0.001;
  quiet.deliver(report(1000000, link, out));
  EXPECT_TRUE(log.lines().empty());
  loud.deliver(report(1000000, link, out));
  EXPECT_EQ(log.lines().back(),
            "rtc_send_stats size=0x0 frames=3 fps=0.00 target_bps=2500000 nack=0 pli=0 send_queue_s=0.001000 "
            "packets=7 bytes=9000");
}

TEST(NetworkStats, PreferredTransportIsTheOutboundStreams) {
  Collector c;
  Link link;
  Out out;
  StatsReport r = report(1000000, link, out);
  // A second transport, listed first, whose pair is relayed: the stream's own transport wins.
  r.objects.insert(r.objects.begin(),
                   object("transport", "T0", 1000000, {{"selectedCandidatePairId", std::string("PX")}}));
  r.objects.push_back(
      object("candidate-pair", "PX", 1000000, {{"state", std::string("succeeded")}, {"currentRoundTripTime", 0.3}}));
  EXPECT_DOUBLE_EQ(c.deliver(r).rtt_s, 0.012);
  EXPECT_EQ(c.measurements->snapshot().route, kRouteLanDirect);
  EXPECT_EQ(c.measurements->snapshot().transport, kTransportUdp);
}

TEST(NetworkStats, AnswerAfterTheEngineLetGoStillLands) {
  auto measurements = std::make_shared<LinkMeasurements>();
  Collector::HoldingRunner runner;
  Collector::NullObserver observer;
  std::vector<std::string> texts;
  StatsLogSwitch off([] { return false; });
  {
    testing::FakePeerTransport transport(observer, runner);
    Link link;
    transport.scripted_reports.push_back(report(1000000, link, std::nullopt, In{}));
    auto stats = std::make_shared<NetworkStats>(
        measurements, [&](std::string_view t) { texts.emplace_back(t); }, true, &off);
    stats->request(transport, 0, 1000);
  }  // the collector's last outside reference and the transport are gone
  ASSERT_EQ(runner.tasks.size(), 1u);
  runner.tasks.front()();
  EXPECT_EQ(measurements->snapshot().sample_ms, 1000);
  EXPECT_EQ(texts.size(), 1u);
}

}  // namespace
}  // namespace m1
