// Liveness on the fake transport and a manual clock: the host watchdog, the viewer heartbeat,
// the data-only deadman, ICE recovery by a rebuilt transport, and ICE server lists applied to
// the transports the engine builds.

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "engine_harness.h"
#include "engine_test_support.h"

namespace m1::testing {
namespace {

using PCS = PeerConnectionState;

const std::string kTurnList = "alice\ts3cr:t@x\tturn:turn.example.org:3478?transport=udp";
const std::string kSecondTurnList = "bob\tn3w-p@ss\tturn:turn.example.org:3478?transport=udp";

bool stopped(Harness& h) { return Access::stopped(h.engine); }

// Runs the engine's command loop once it has stopped: the exit code the program returns.
int exit_code(Harness& h) { return m1_run(h.engine); }

bool out_has(Harness& h, const std::string& line) {
  const auto out = h.snapshot(h.out);
  return std::find(out.begin(), out.end(), line) != out.end();
}

int count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<int>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// A host that answered generation 1 and is connected.
void connect_host(Harness& h) {
  h.command("offer", 1, 0, "", fake_sdp("H264"));
  ASSERT_TRUE(h.wait_out("rtc\tanswer\t1\t", std::chrono::seconds(2)));
  h.open_remote_channels();
  for (const char* label : {"input_fast", "input_reliable", "ctrl"}) h.set_state(label, DataChannelState::Open);
  h.connection(PCS::Connected);
}

// A desktop viewer whose offer of generation 1 was answered, connected with its channels open.
void connect_viewer(Harness& h) {
  h.command("ready", 0);
  ASSERT_TRUE(h.wait_out("rtc\toffer\t1\t", std::chrono::seconds(2)));
  h.command("answer", 1, 0, "", fake_sdp("H264"));
  for (const char* label : {"input_fast", "input_reliable", "ctrl"}) h.set_state(label, DataChannelState::Open);
  h.connection(PCS::Connected);
}

void open_channels(Harness& h) {
  for (const char* label : {"input_fast", "input_reliable", "ctrl"}) h.set_state(label, DataChannelState::Open);
}

void frame(Harness& h) {
  static const uint8_t pixels[6] = {};
  h.on_engine_thread([&] {
    h.transport().video_sink_->on_frame(VideoFrame{2, 2, 0, pixels, sizeof pixels, nullptr, 0});
  });
}

TEST(HostWatchdog, TimeoutsEndTheSessionWithTheirLineAndExitCode2) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> run;
    std::string line;  // empty: the host keeps running
  };
  const Case cases[] = {
      {"never connected, 45 s",
       [](Harness& h) {
         h.advance(44999);
         EXPECT_FALSE(stopped(h));
         h.advance(1);
       },
       "rtc_host_watchdog_exit reason=initial_connect_timeout elapsed_ms=45000"},
      {"disconnected 19 s, then back",
       [](Harness& h) {
         connect_host(h);
         h.connection(PCS::Disconnected);
         h.advance(19000);
         h.connection(PCS::Connected);
         h.advance(60000);
       },
       ""},
      {"disconnected 20 s",
       [](Harness& h) {
         connect_host(h);
         h.connection(PCS::Disconnected);
         h.advance(19000);
         EXPECT_FALSE(stopped(h));
         h.connection(PCS::Failed);  // still the same loss
         h.advance(1000);
       },
       "rtc_host_watchdog_exit reason=disconnected elapsed_ms=20000"},
      {"pings stop for 25 s",
       [](Harness& h) {
         connect_host(h);
         h.deliver("ctrl", "ping", false);
         h.advance(24000);
         EXPECT_FALSE(stopped(h));
         h.advance(1000);
       },
       "rtc_host_watchdog_exit reason=ctrl_ping_timeout elapsed_ms=25000"},
      // This stack never reports a lost path: the viewer's rebuilt offer shows it, dated from the
      // viewer's last ping.
      {"the viewer rebuilt after losing the link",
       [](Harness& h) {
         auto offer = [](const std::string& ufrag) {
           std::string sdp = fake_sdp("H264");
           return sdp.insert(sdp.find("m=video"), "a=ice-ufrag:" + ufrag + "\r\n");
         };
         h.command("offer", 1, 0, "", offer("first"));
         h.open_remote_channels();
         h.set_state("ctrl", DataChannelState::Open);
         h.connection(PCS::Connected);
         h.deliver("ctrl", "ping", false);
         h.advance(7000);
         h.command("offer", 2, 0, "", offer("second"));
         EXPECT_EQ(h.snapshot(h.events).back(), "state 0");
         h.advance(12000);
         EXPECT_FALSE(stopped(h));
         h.advance(1000);
       },
       "rtc_host_watchdog_exit reason=disconnected elapsed_ms=20000"},
      {"a viewer that never pings",
       [](Harness& h) {
         connect_host(h);
         h.advance(90000);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    Harness h(true);
    c.run(h);
    if (c.line.empty()) {
      EXPECT_FALSE(stopped(h));
      EXPECT_EQ(log.count("rtc_host_watchdog_exit"), 0);
      continue;
    }
    EXPECT_TRUE(stopped(h));
    EXPECT_EQ(log.count("rtc_host_watchdog_exit"), 1);
    EXPECT_TRUE(log.has(c.line)) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(exit_code(h), 2);
    // A watchdog exit tells the peer nothing.
    if (h.on_engine_thread([&] { return h.transport().channels_.size(); }) > 0) {
      for (const auto& t : h.sent_texts("ctrl")) EXPECT_EQ(t.rfind("host_health", 0), std::string::npos) << t;
    }
  }
}

TEST(HostWatchdog, EncoderHealth) {
  struct Case {
    const char* name;
    std::vector<SdpVideoFormat> formats;
    int32_t encoder_failure;  // set by the encoder before the ticks run
    int64_t after_connect_ms;
    std::string reason;  // empty: no failure
  };
  const std::vector<SdpVideoFormat> h264 = {{"H264", {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}}}};
  const std::vector<SdpVideoFormat> hevc = {make_hevc_format(false, false)};
  const Case cases[] = {
      {"no key frame 9 s after connecting", h264, 0, 9000, ""},
      {"no key frame 10 s after connecting", h264, 0, 10000, "host_encoder_first_frame_timeout"},
      {"output failure wins over the first-frame limit", h264, 2, 10000, "host_encoder_output_failed"},
      {"initialisation failure", h264, 1, 1000, "host_encoder_init_failed"},
      {"HEVC without link caps has no first-frame limit", hevc, 0, 30000, ""},
  };
  struct Formats final : VideoEncoderFactory {
    explicit Formats(std::vector<SdpVideoFormat> f) : formats(std::move(f)) {}
    std::vector<SdpVideoFormat> supported_formats() const override { return formats; }
    std::vector<SdpVideoFormat> formats;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto health = std::make_shared<DesktopEncoderHealth>();
    Harness h(true, false, true, [&](M1EngineConfig& config) {
      config.encoder_health = health;
      config.encoder_factory = std::make_unique<Formats>(c.formats);
    });
    h.command("offer", 1, 0, "", fake_sdp(c.formats[0].name));
    ASSERT_TRUE(h.wait_out("rtc\tanswer\t1\t", std::chrono::seconds(2)));
    h.open_remote_channels();
    h.set_state("ctrl", DataChannelState::Open);
    h.connection(PCS::Connected);
    // The encoder's failure lands in the last second before the check that reports.
    h.advance(c.after_connect_ms - 1);
    if (c.encoder_failure) health->failure = c.encoder_failure;
    h.advance(1);
    if (c.reason.empty()) {
      EXPECT_FALSE(stopped(h));
      EXPECT_EQ(health->failure.load(), 0);
      continue;
    }
    EXPECT_TRUE(stopped(h));
    EXPECT_TRUE(out_has(h, "rtc_desktop_health_failed reason=" + c.reason + "\n"));
    EXPECT_EQ(h.sent_texts("ctrl").back(), "host_health\tencoder_failed");
    EXPECT_EQ(h.snapshot(h.events).back(), "state 0");
    EXPECT_EQ(health->failure.load(), c.encoder_failure ? c.encoder_failure : 3);
    EXPECT_EQ(exit_code(h), 2);
  }
  // A key frame that reached the viewer keeps the session.
  auto health = std::make_shared<DesktopEncoderHealth>();
  Harness h(true, false, true, [&](M1EngineConfig& config) { config.encoder_health = health; });
  connect_host(h);
  health->key_delivered = 1;
  h.advance(30000);
  EXPECT_FALSE(stopped(h));
}

TEST(HostWatchdog, CaptureRecoveryTimeoutAndTheProgramsTick) {
  bool capture_failed = false;
  int ticks = 0;
  Harness h(true, false, true, [&](M1EngineConfig& config) {
    config.capture_failed = [&] { return capture_failed; };
    config.watchdog_tick = [&] { ++ticks; };
  });
  connect_host(h);
  h.advance(3000);
  EXPECT_EQ(h.on_engine_thread([&] { return ticks; }), 4);  // the first tick at start, then one a second
  h.on_engine_thread([&] { capture_failed = true; });
  h.advance(1000);
  EXPECT_TRUE(out_has(h, "rtc_desktop_health_failed reason=capture_recovery_timeout\n"));
  EXPECT_EQ(h.sent_texts("ctrl").back(), "host_health\tcapture_failed");
  EXPECT_EQ(h.on_engine_thread([&] { return ticks; }), 4);
  EXPECT_EQ(exit_code(h), 2);
}

TEST(ViewerHeartbeat, PingsAndCongestionTimer) {
  LogLines log;
  Harness h(false);
  connect_viewer(h);
  const auto pings = [&] { return count_prefix(h.sent_texts("ctrl"), "ping"); };
  h.advance(1000);
  EXPECT_EQ(pings(), 1);
  h.deliver("ctrl", "pong", false);
  // 2.9 s of congestion, then one healthy tick: the timer starts again from nothing.
  h.on_engine_thread([&] { h.channel("input_reliable").buffered_ = 4097; });
  h.advance(2900);
  h.on_engine_thread([&] { h.channel("input_reliable").buffered_ = 4096; });
  h.advance(100);
  h.deliver("ctrl", "pong", false);
  h.on_engine_thread([&] { h.channel("input_reliable").buffered_ = 5000; });
  h.advance(2000);
  h.deliver("ctrl", "pong", false);
  h.advance(1000);
  EXPECT_FALSE(stopped(h));
  h.advance(1000);  // 3 s seen congested
  EXPECT_TRUE(stopped(h));
  EXPECT_TRUE(log.has("rtc_desktop_health_failed reason=channel_congested"));
  EXPECT_GE(pings(), 5);
  EXPECT_EQ(exit_code(h), 2);
  // A second failure after the first writes nothing.
  h.set_state("input_fast", DataChannelState::Closed);
  h.advance(3000);
  EXPECT_EQ(log.count("rtc_desktop_health_failed"), 1);
  EXPECT_EQ(pings(), count_prefix(h.sent_texts("ctrl"), "ping"));
}

TEST(ViewerHeartbeat, ClosingInputChannelAndTheFastChannelsLimit) {
  {
    LogLines log;
    Harness h(false);
    connect_viewer(h);
    h.set_state("input_fast", DataChannelState::Closing);
    h.advance(1000);
    EXPECT_TRUE(log.has("rtc_desktop_health_failed reason=channel_closed"));
  }
  LogLines log;
  Harness h(false);
  connect_viewer(h);
  h.on_engine_thread([&] { h.channel("input_fast").buffered_ = 97; });
  h.advance(3000);  // congested since the first of these ticks: 2 s
  h.deliver("ctrl", "pong", false);
  EXPECT_FALSE(stopped(h));
  h.advance(1000);
  EXPECT_TRUE(log.has("rtc_desktop_health_failed reason=channel_congested"));
}

// Host and media quiet: the heartbeat restarts ICE on a new transport at the next generation;
// the rebuilt channels are not taken for missing while it connects; the connection reports the
// recovery.
TEST(IceRecovery, QuietHostAndMediaRebuildTheTransportAndRecover) {
  LogLines log;
  Harness h(false);
  connect_viewer(h);
  // Media keeps flowing while pongs stop: nothing to recover.
  for (int i = 0; i < 8; ++i) {
    frame(h);
    h.advance(1000);
  }
  EXPECT_EQ(log.count("rtc_ice_restart"), 0);
  // Media stops too: 2 s after the last picture the link is taken for lost.
  h.advance(1000);
  EXPECT_TRUE(log.has("rtc_ice_restart reason=heartbeat_and_media_silent"));
  EXPECT_TRUE(log.has("rtc_ice_recovery active=1"));
  EXPECT_EQ(h.snapshot(h.events).back(), "state 0");
  EXPECT_EQ(h.transports_created(), 2);
  ASSERT_TRUE(h.wait_out("rtc\toffer\t2\t", std::chrono::seconds(2)));
  // The new transport's channels open only after it connects: no channel failure meanwhile.
  h.advance(5000);
  EXPECT_FALSE(stopped(h));
  h.command("answer", 2, 0, "", fake_sdp("H264"));
  h.connection(PCS::Connected);
  EXPECT_TRUE(log.has("rtc_media_recovered elapsed_ms=5000"));
  EXPECT_EQ(h.snapshot(h.events).back(), "state 1");
  for (const char* label : {"input_fast", "input_reliable", "ctrl"}) h.set_state(label, DataChannelState::Open);
  h.advance(2000);
  EXPECT_FALSE(stopped(h));
  EXPECT_EQ(log.count("rtc_desktop_health_failed"), 0);
  EXPECT_EQ(count_prefix(h.sent_texts("ctrl"), "ping"), 2);  // the new ctrl carries the pings
}

TEST(IceRecovery, RestartRequestsAreRateLimitedTo6Seconds) {
  LogLines log;
  Harness h(false);
  connect_viewer(h);
  h.deliver("ctrl", "pong", false);
  EXPECT_TRUE(Access::request_ice_restart(h.engine, false, "first"));
  h.command("answer", 2, 0, "", fake_sdp("H264"));
  open_channels(h);
  h.clock->advance(5000);
  h.deliver("ctrl", "pong", false);  // no heartbeat restart of its own meanwhile
  EXPECT_FALSE(Access::request_ice_restart(h.engine, false, "five_seconds_later"));
  h.clock->advance(999);
  EXPECT_FALSE(Access::request_ice_restart(h.engine, false, "at_5999"));
  h.clock->advance(1);
  EXPECT_TRUE(Access::request_ice_restart(h.engine, false, "at_6000"));
  EXPECT_EQ(log.count("rtc_ice_restart reason="), 2);
  EXPECT_TRUE(log.has("rtc_ice_restart reason=at_6000"));
  // Refused while its own offer is unanswered.
  h.clock->advance(6000);
  EXPECT_FALSE(Access::request_ice_restart(h.engine, false, "unanswered"));
  EXPECT_EQ(h.transports_created(), 3);
}

TEST(IceRecovery, DelayedChecksAfterFailedOrDisconnected) {
  struct Case {
    const char* name;
    PCS state;
    int64_t wait_ms;
    bool reconnect_first;
    bool media;
    std::string restart;  // empty: none
  };
  const Case cases[] = {
      {"failed, 750 ms", PCS::Failed, 750, false, false, "rtc_ice_restart reason=ice_failed"},
      {"failed, 749 ms", PCS::Failed, 749, false, false, ""},
      {"disconnected, 6 s, media silent", PCS::Disconnected, 6000, false, false,
       "rtc_ice_restart reason=ice_disconnected"},
      {"disconnected, 6 s, media flowing", PCS::Disconnected, 6000, false, true, ""},
      {"disconnected, then reconnected", PCS::Disconnected, 6000, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    Harness h(false);
    connect_viewer(h);
    h.connection(c.state);
    EXPECT_TRUE(log.has("rtc_ice_recovery active=1"));
    if (c.reconnect_first) h.connection(PCS::Connected);
    for (int64_t t = 0; t < c.wait_ms; t += 500) {
      if (c.media) frame(h);
      h.deliver("ctrl", "pong", false);
      h.advance(std::min<int64_t>(500, c.wait_ms - t));
    }
    if (c.restart.empty()) {
      EXPECT_EQ(log.count("rtc_ice_restart"), 0);
    } else {
      EXPECT_TRUE(log.has(c.restart)) << ::testing::PrintToString(log.lines());
    }
  }
}

TEST(DataOnlyDeadman, EndsWhenPongsStopAndStaysWhileTheyCome) {
  ::setenv("M1_PERIPHERAL_DIAGNOSTICS", "1", 1);
  LogLines log;
  Harness h(false, /*data_only=*/true);
  for (const char* label : {"input_fast", "input_reliable", "ctrl"}) h.set_state(label, DataChannelState::Open);
  h.connection(PCS::Connected);
  const auto events = h.snapshot(h.events);
  EXPECT_NE(std::find(events.begin(), events.end(), "state 1"), events.end());
  // Each ping answered: the watch moves on with every pong.
  for (int i = 0; i < 6; ++i) {
    h.advance(1000);
    const auto sent = h.sent_texts("ctrl");
    ASSERT_FALSE(sent.empty());
    ASSERT_EQ(sent.back().rfind("ping\t", 0), 0u);
    h.deliver("ctrl", "pong\t" + sent.back().substr(5), false);
  }
  EXPECT_FALSE(stopped(h));
  // Pongs stop: 2500 ms after the last one the link is lost.
  h.advance(2499);
  EXPECT_FALSE(stopped(h));
  h.advance(1);
  EXPECT_TRUE(stopped(h));
  EXPECT_TRUE(log.has("rtc_peripheral_deadman"));
  EXPECT_TRUE(log.has("rtc_peripheral_deadline elapsed_ms=2500"));
  ::unsetenv("M1_PERIPHERAL_DIAGNOSTICS");
  EXPECT_EQ(h.snapshot(h.events).back(), "state 0");
  EXPECT_EQ(exit_code(h), 2);
}

TEST(DataOnlyDeadman, HostSideWatchesThePingsAndOnlyTheInitialLimit) {
  LogLines log;
  Harness h(true, /*data_only=*/true);
  h.open_remote_channels();
  for (const char* label : {"input_fast", "input_reliable", "ctrl"}) h.set_state(label, DataChannelState::Open);
  h.connection(PCS::Connected);
  h.advance(2000);
  h.deliver("ctrl", "ping\t12", false);
  EXPECT_EQ(h.sent_texts("ctrl").back(), "pong\t12");
  h.advance(2499);
  EXPECT_FALSE(stopped(h));
  h.advance(1);
  EXPECT_TRUE(log.has("rtc_peripheral_deadman"));
  EXPECT_EQ(log.count("rtc_host_watchdog_exit"), 0);
  EXPECT_EQ(exit_code(h), 2);
}

// ICE server lists: the first applies to the transport the session starts on, a later one to the
// next transport build; invalid or refused lists change nothing; credentials never reach a line.
TEST(IceServers, ListsReachTheTransportsTheEngineBuilds) {
  LogLines log;
  Harness h(false);
  EXPECT_EQ(h.transports_created(), 1);
  EXPECT_TRUE(Access::ice_list(h.engine, "ice-v1", kTurnList, true, false));
  EXPECT_TRUE(log.has("rtc_ice_policy=relay"));
  EXPECT_EQ(h.transports_created(), 2);  // the unused first transport is replaced
  auto built = h.on_engine_thread([&] { return h.transport().options_; });
  EXPECT_TRUE(built.config.relay_only);
  ASSERT_EQ(built.config.ice_servers.size(), 1u);
  EXPECT_EQ(built.config.ice_servers[0].credential, "s3cr:t@x");
  EXPECT_TRUE(built.config.tuning.applied);
  EXPECT_EQ(built.config.tuning.vpn_list,
            (std::vector<std::string>{"198.18.0.0/15", "169.254.0.0/16", "fdfe:dcba:9876::/48", "fc00::/7"}));
  for (const auto& a : built.local_addresses) EXPECT_FALSE(ice::is_fake_candidate_address(a)) << a;

  // Invalid: refused, the previous list and policy stay.
  EXPECT_FALSE(Access::ice_list(h.engine, "ice-v1", "\t\tstun:stun.example.org", true, false));
  EXPECT_FALSE(Access::ice_list(h.engine, "ice-v1", kTurnList + "\n", false, false));
  EXPECT_EQ(h.transports_created(), 2);
  EXPECT_TRUE(Access::ice_config(h.engine).relay_only);
  EXPECT_EQ(log.count("rtc_ice_policy="), 1);

  // Mid-session: the live transport keeps its servers; the relay policy still holds back every
  // local candidate that is not relayed.
  connect_viewer(h);
  h.on_engine_thread([&] {
    h.transport().observer_.on_ice_candidate({"0", 0, "candidate:1 1 UDP 2015364095 192.168.1.7 5000 typ host"});
    h.transport().observer_.on_ice_candidate(
        {"0", 0, "candidate:2 1 UDP 16777215 203.0.113.9 7000 typ relay raddr 0.0.0.0 rport 0"});
  });
  h.settle();
  const auto out = h.snapshot(h.out);
  EXPECT_EQ(count_prefix(out, "rtc\tcandidate\t1\t"), 1);
  EXPECT_NE(out.back().find(test_support::hex("typ relay")), std::string::npos);
  EXPECT_TRUE(Access::ice_list(h.engine, "ice-v1", kSecondTurnList, true, false));
  EXPECT_EQ(h.transports_created(), 2);
  EXPECT_EQ(h.on_engine_thread([&] { return h.transport().options_.config.ice_servers[0].username; }), "alice");

  // A refresh on a relay-only session restarts ICE on a transport built with the new list.
  EXPECT_TRUE(Access::ice_list(h.engine, "ice-v1", kSecondTurnList, true, true));
  EXPECT_TRUE(log.has("rtc_ice_refresh relay=0 forced=1 ice_restart=1"));
  EXPECT_TRUE(log.has("rtc_ice_restart reason=turn_credentials"));
  EXPECT_EQ(h.transports_created(), 3);
  EXPECT_EQ(h.on_engine_thread([&] { return h.transport().options_.config.ice_servers[0].username; }), "bob");
  ASSERT_TRUE(h.wait_out("rtc\toffer\t2\t", std::chrono::seconds(2)));
  // A second refresh while that offer is unanswered: applied, no restart.
  EXPECT_TRUE(Access::ice_list(h.engine, "ice-v1", kTurnList, true, true));
  EXPECT_TRUE(log.has("rtc_ice_refresh relay=0 forced=1 ice_restart=0"));
  // An all-transport refresh while the route is direct restarts nothing.
  h.command("answer", 2, 0, "", fake_sdp("H264"));
  open_channels(h);
  h.advance(3000);
  h.deliver("ctrl", "pong", false);
  h.advance(3000);
  EXPECT_TRUE(Access::ice_list(h.engine, "ice-v1", "\t\tstun:stun.example.org", false, true));
  EXPECT_TRUE(log.has("rtc_ice_refresh relay=0 forced=0 ice_restart=0"));
  Access::set_route_is_relay(h.engine, true);
  EXPECT_TRUE(Access::ice_list(h.engine, "ice-v1", kTurnList, false, true));
  EXPECT_TRUE(log.has("rtc_ice_refresh relay=1 forced=0 ice_restart=1"));

  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("s3cr"), std::string::npos) << line;
    EXPECT_EQ(line.find("n3w-p"), std::string::npos) << line;
    EXPECT_EQ(line.find("turn.example.org"), std::string::npos) << line;
  }
}

TEST(IceServers, RefusedConfigurationKeepsThePreviousServersAndPolicy) {
  LogLines log;
  Harness h(true);
  h.on_engine_thread([&] { h.factory().refuse_servers = true; });
  EXPECT_FALSE(Access::ice_list(h.engine, "ice-v1", kTurnList, true, false));
  EXPECT_TRUE(log.has("rtc_operation_error operation=Configure TURN code=1"));
  EXPECT_EQ(log.count("rtc_ice_policy="), 0);
  EXPECT_FALSE(stopped(h));
  EXPECT_FALSE(Access::ice_config(h.engine).relay_only);
  EXPECT_TRUE(h.on_engine_thread([&] { return h.transport().options_.config.ice_servers.empty(); }));
  h.on_engine_thread([&] { h.factory().refuse_servers = false; });
  EXPECT_TRUE(Access::ice_list(h.engine, "ice-v1", kTurnList, false, false));
  EXPECT_TRUE(log.has("rtc_ice_policy=all"));
  // Host refreshes never restart ICE (the viewer drives recovery).
  EXPECT_TRUE(Access::ice_list(h.engine, "ice-v1", kSecondTurnList, false, true));
  EXPECT_EQ(log.count("rtc_ice_refresh"), 0);
}

// Candidates with proxy-tool, link-local or loopback addresses never leave or enter the engine
// outside a loopback test configuration.
TEST(IceServers, FakeAddressCandidatesDroppedBothWays) {
  LogLines log;
  Harness h(false);
  h.command("ready", 0);
  ASSERT_TRUE(h.wait_out("rtc\toffer\t1\t", std::chrono::seconds(2)));
  const std::vector<std::string> fake = {"198.18.0.7", "169.254.3.4",       "127.0.0.1",
                                         "fe80::1",    "fdfe:dcba:9876::9", "::1"};
  for (const auto& address : fake) {
    const std::string c = "candidate:9 1 UDP 2015364095 " + address + " 5000 typ host";
    h.on_engine_thread([&] { h.transport().observer_.on_ice_candidate({"0", 0, c}); });
    h.command("candidate", 1, 0, "0", c);
  }
  h.command("answer", 1, 0, "", fake_sdp("H264"));
  h.clock->advance(1000);
  h.settle();
  EXPECT_EQ(count_prefix(h.snapshot(h.out), "rtc\tcandidate"), 0);
  EXPECT_TRUE(h.on_engine_thread([&] { return h.transport().added_candidates_.empty(); }));
  EXPECT_EQ(log.count("rtc_candidate_dropped direction=local reason=fake_ip"), 6);
  EXPECT_EQ(log.count("rtc_candidate_dropped direction=remote reason=fake_ip"), 6);
}

}  // namespace
}  // namespace m1::testing
