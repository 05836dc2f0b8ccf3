// The engine's statistics tick and link budget over the fake transport and the manual clock:
// scripted reports in, tick schedule, routes, targets, send limits and texts out.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "engine_harness.h"
#include "m1/video_codec_settings.h"
#include "stats_fixture.h"

namespace m1::testing {
namespace {

using namespace stats_fixture;

// A host over the fake transport with its own quality profile and, when asked, an idle-desktop record.
struct Host {
  explicit Host(std::shared_ptr<StaticDesktopVideo> video = nullptr, std::function<void(M1EngineConfig&)> more = {})
      : profile(std::make_shared<QualityProfile>()),
        static_video(std::move(video)),
        h(true, false, true, [this, more](M1EngineConfig& c) {
          c.quality_profile = profile;
          c.static_video = static_video;
          c.budget_change_callback = [this] { ++budget_changes; };
          if (more) more(c);
        }) {}
  FakePeerTransport& t() { return h.transport(); }
  ProfileTarget target() {
    std::lock_guard lock(profile->lock);
    return profile->target;
  }
  // Control ready with the viewer's channels open.
  void open() {
    h.open_remote_channels();
    for (const char* label : {"input_fast", "input_reliable", "ctrl"}) h.set_state(label, DataChannelState::Open);
  }
  void script(const StatsReport& r) {
    h.on_engine_thread([&] { t().scripted_reports.push_back(r); });
  }
  void pair(const SelectedCandidatePair& p) {
    h.on_engine_thread([&] { t().select_pair(p); });
    h.settle();
  }
  std::vector<std::string> quality_texts() {
    std::vector<std::string> out;
    for (const auto& s : h.sent_texts("ctrl"))
      if (s.rfind("quality\t", 0) == 0) out.push_back(s);
    return out;
  }
  std::shared_ptr<QualityProfile> profile;
  std::shared_ptr<StaticDesktopVideo> static_video;
  int budget_changes = 0;
  Harness h;
};

struct NullVideoSource final : VideoTrackSource {
  void set_sink(std::function<void(const VideoFrame&)>) override {}
  int32_t width() const override { return 2; }
  int32_t height() const override { return 2; }
  int32_t fps() const override { return 1; }
};

const std::string kRelayList = "alice\ts3cr:t\tturn:turn.example.org:3478?transport=udp";

SelectedCandidatePair host_pair() { return {"host", "host", "127.0.0.1", "127.0.0.1", "udp", "", ""}; }
SelectedCandidatePair relay_pair(const std::string& protocol) {
  return {"relay", "host", "127.0.0.1", "127.0.0.1", "udp", protocol, ""};
}

// Times of the statistics requests, relative to the engine's start.
std::vector<int64_t> request_times(Harness& h, int64_t start, const std::function<void()>& drive) {
  auto times = std::make_shared<std::vector<int64_t>>();
  auto clock = h.clock;
  h.on_engine_thread(
      [&] { h.transport().on_get_stats = [times, clock, start] { times->push_back(clock->now_ms() - start); }; });
  drive();
  return h.on_engine_thread([&] { return *times; });
}

TEST(EngineStatsTick, DesktopTicksFastUntilThreeSecondsAfterConnecting) {
  struct Case {
    int64_t connect_after_ms;
    std::vector<int64_t> ticks_from_2750;
  };
  // Connected at a tick: 3.0 s later the next comes after 1000 ms; connected 100 ms later, the
  // tick 2.9 s after it still comes after 250 ms.
  for (const Case& c : {Case{0, {2750, 3000, 4000, 5000}}, Case{100, {2750, 3000, 3250, 4250}}}) {
    SCOPED_TRACE(c.connect_after_ms);
    Harness h(true);
    const int64_t start = h.clock->now_ms();
    auto times = request_times(h, start, [&] {
      h.advance(c.connect_after_ms);
      h.connection(PeerConnectionState::Connected);
      h.advance(5000 - c.connect_after_ms);
    });
    std::vector<int64_t> tail;
    for (int64_t t : times)
      if (t >= 2750) tail.push_back(t);
    EXPECT_EQ(tail, c.ticks_from_2750);
    EXPECT_EQ(times.front(), 250);  // unconnected: every 250 ms
  }
  Harness data_only(true, true);
  const int64_t start = data_only.clock->now_ms();
  auto times = request_times(data_only, start, [&] { data_only.advance(3000); });
  EXPECT_EQ(times, (std::vector<int64_t>{1000, 2000, 3000}));
}

TEST(EngineStatsTick, PictureLossRequestsRefreshOncePerTick) {
  auto video = std::make_shared<StaticDesktopVideo>();
  Host host(video);
  auto refreshes = [&] { return (video->refresh_word.load() >> 2) & 0x3FFFFFFF; };
  const uint64_t before = refreshes();
  Link link;
  int64_t ts = 1000000;
  for (uint32_t pli : {0u, 2u, 2u, 5u}) {
    Out out;
    out.pli = pli;
    host.script(report(ts += 1000000, link, out));
  }
  host.h.advance(250 * 6);
  EXPECT_EQ(refreshes() - before, 2u);  // 0 -> 2 once, 2 -> 5 once
}

TEST(EngineStatsTick, IdleDesktopEstimateAndCounters) {
  struct Case {
    bool enabled;
    bool written;
  };
  for (const Case& c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.enabled);
    LogLines log;
    auto video = std::make_shared<StaticDesktopVideo>();
    video->enabled = c.enabled;
    video->stats_log = true;
    video->counters[StaticDesktopVideo::kCaptureEmit] = 4;
    video->capture_to_submit = (uint64_t{4} << 40) | 4002;
    Host host(video);
    Link link;
    link.avail_bps = 7000000;
    int64_t ts = 1000000;
    for (int i = 0; i < 8; ++i) host.script(report(ts += 1000000, link, Out{}));
    host.h.advance(250 * 8);
    std::lock_guard lock(video->estimate_lock);
    if (c.written) {
      EXPECT_GT(video->sample_ms, 0);
      EXPECT_DOUBLE_EQ(video->bps, 7000000);
      EXPECT_TRUE(video->direct);  // the route from the statistics has settled
      EXPECT_TRUE(video->healthy);
    } else {
      EXPECT_EQ(video->sample_ms, 0);
      EXPECT_DOUBLE_EQ(video->bps, 0);
      EXPECT_FALSE(video->healthy);
    }
    EXPECT_TRUE(log.has("rtc_capture_to_submit frames=4 mean_us=1000"));
    EXPECT_TRUE(log.has(std::string("rtc_static_video enabled=") + (c.enabled ? "1" : "0") +
                        " sck_complete=0 sck_idle=0 sck_small_dirty=0 dxgi_changed=0 dxgi_idle=0 capture_emit=4 "
                        "encoder_encode=0 encoder_submit=0 lan_unique=0 lan_repeat=0"));
    // The counters were taken: the next report has none, and no capture line without frames.
    EXPECT_EQ(log.count("rtc_capture_to_submit"), 1);
    EXPECT_TRUE(log.has("rtc_static_video enabled=" + std::string(c.enabled ? "1" : "0") +
                        " sck_complete=0 sck_idle=0 sck_small_dirty=0 dxgi_changed=0 dxgi_idle=0 capture_emit=0"));
    EXPECT_TRUE(log.has("rtc_pair route=lan_direct transport=udp relay=0 source=stats"));
  }
}

TEST(EngineLinkBudget, WeakProfilePinsTheLowPreset) {
  LogLines log;
  ::setenv("M1_WEAK_PROFILE", "1", 1);
  Host host;
  ::unsetenv("M1_WEAK_PROFILE");
  EXPECT_TRUE(
      log.has("rtc_link_budget change=resolution route=unknown transport=unknown cap_bps=3000000 target_height=720 "
              "target_fps=30 weak_steps=6 rtt_ms=0.000 loss=0.0000 avail_bps=0 send_bps=-1 queue_ms=-1.000 "
              "target_bps=0"));
  auto calls = host.h.on_engine_thread([&] { return host.t().bitrate_calls; });
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].start_bps, 1000000);  // constrained
  EXPECT_EQ(calls[0].max_bps, 3000000);
  host.open();
  host.h.deliver("ctrl", "quality\tset\tbest", false);
  const ProfileTarget t = host.target();
  EXPECT_EQ(t.bitrate_bps, 3000000u);
  EXPECT_EQ(t.fps, 30u);
  EXPECT_EQ(t.height, 720u);
  {
    std::lock_guard lock(host.profile->lock);
    EXPECT_TRUE(host.profile->low_rate_cap);
  }
}

TEST(EngineLinkBudget, StartBitRatesFollowTheIceListAndARefusalFailsTheStart) {
  Host host;
  auto calls = [&] { return host.h.on_engine_thread([&] { return host.t().bitrate_calls; }); };
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].start_bps, 16000000);
  EXPECT_EQ(calls()[0].max_bps, 45000000);
  // A relay-only list before the first connection: the start rate of a constrained link.
  ASSERT_TRUE(Access::ice_list(host.h.engine, "ice-v1", kRelayList, true, false));
  ASSERT_FALSE(calls().empty());
  EXPECT_EQ(calls().back().start_bps, 1000000);
  EXPECT_EQ(calls().back().max_bps, 45000000);
  {
    std::lock_guard lock(host.profile->lock);
    EXPECT_TRUE(host.profile->low_rate_cap);
    EXPECT_EQ(host.profile->hold_floor_bps, 0u);
  }

  LogLines log;
  M1EngineConfig config;
  config.role = true;
  config.video_source = std::make_shared<NullVideoSource>();
  EngineOptions options;
  auto factory = std::make_unique<FakeTransportFactory>();
  factory->refuse_bitrate = 3;
  options.transport_factory = std::move(factory);
  options.input_fd = -1;
  options.output = [](const std::string&) {};
  options.clock = std::make_shared<ManualClock>();
  EXPECT_EQ(create_engine(std::move(config), std::move(options)), nullptr);
  EXPECT_TRUE(log.has("rtc_init_failed step=set_bitrate"));
}

TEST(EngineLinkBudget, RelayPairDropsTheTargetAtOnce) {
  LogLines log;
  Host host;
  host.h.on_engine_thread([&] { host.t().video_sender = true; });
  host.h.connection(PeerConnectionState::Connected);
  host.pair(relay_pair("tcp"));
  EXPECT_TRUE(log.has("rtc_pair route=turn_relay transport=tcp relay=1 source=ice"));
  EXPECT_TRUE(
      log.has("rtc_link_budget change=resolution route=turn_relay transport=tcp cap_bps=3000000 "
              "target_height=720 target_fps=30 weak_steps=6"));
  const ProfileTarget t = host.target();
  EXPECT_EQ(t.bitrate_bps, 3000000u);
  EXPECT_EQ(t.fps, 30u);
  EXPECT_EQ(t.height, 720u);
  EXPECT_EQ(host.budget_changes, 1);
  {
    std::lock_guard lock(host.profile->lock);
    EXPECT_TRUE(host.profile->low_rate_cap);
  }
  auto params = host.h.on_engine_thread([&] { return host.t().send_parameter_calls; });
  ASSERT_FALSE(params.empty());
  EXPECT_EQ(params.back().max_bitrate_bps, 3000000u);
  EXPECT_EQ(params.back().max_fps, 30u);
  EXPECT_EQ(params.back().degradation, DegradationPreference::MaintainResolution);
  // The pair goes back to a direct one: the relay limits stay in the steps, the cap is lifted.
  host.pair(host_pair());
  std::lock_guard lock(host.profile->lock);
  EXPECT_FALSE(host.profile->low_rate_cap);
}

TEST(EngineLinkBudget, SelectedPairWithoutCandidateTypesLeavesTheRoute) {
  LogLines log;
  Host host;
  host.pair(host_pair());
  ASSERT_EQ(log.count("rtc_pair "), 1);
  host.pair({"", "host", "10.0.0.1", "10.0.0.2", "udp", "", ""});
  host.pair({"relay", "", "10.0.0.1", "10.0.0.2", "udp", "tcp", ""});
  EXPECT_EQ(log.count("rtc_pair "), 1);
  EXPECT_FALSE(host.profile->snapshot().lan_mode);
  EXPECT_EQ(host.target().bitrate_bps, 45000000u);  // no relay limits
}

TEST(EngineLinkBudget, QualityRequestsSetLevelsAndRefusedSettingsAreRetried) {
  LogLines log;
  Host host;
  host.h.on_engine_thread([&] {
    host.t().video_sender = true;
    host.t().refuse_send_parameters = 7;
  });
  host.open();
  EXPECT_EQ(host.quality_texts(), std::vector<std::string>{"quality\tstate\tbest"});
  host.h.deliver("ctrl", "quality\tset\tlow", false);
  EXPECT_EQ(host.target().bitrate_bps, 3000000u);
  EXPECT_EQ(host.target().height, 720u);
  EXPECT_EQ(host.target().fps, 30u);
  EXPECT_TRUE(log.has("rtc_operation_error operation=Set desktop link budget code=7"));
  host.h.on_engine_thread([&] { host.t().refuse_send_parameters = 0; });
  host.h.advance(250);  // the next tick's evaluation tries again
  auto params = host.h.on_engine_thread([&] { return host.t().send_parameter_calls; });
  ASSERT_GE(params.size(), 2u);
  EXPECT_EQ(params.back().degradation, DegradationPreference::MaintainFramerate);
  EXPECT_EQ(params.back().max_bitrate_bps, 3000000u);
  const size_t applied = params.size();
  host.h.advance(1000);
  EXPECT_EQ(host.h.on_engine_thread([&] { return host.t().send_parameter_calls.size(); }), applied);

  host.h.deliver("ctrl", "quality\tset\tbalanced", false);
  EXPECT_EQ(host.target().bitrate_bps, 20000000u);
  EXPECT_EQ(host.target().height, 1440u);
  host.h.deliver("ctrl", "quality\tset\tbogus", false);
  host.h.deliver("ctrl", "quality\tset\tlan", false);  // not available: only the state is told
  EXPECT_EQ(host.target().bitrate_bps, 20000000u);
  EXPECT_EQ(host.quality_texts(), (std::vector<std::string>{"quality\tstate\tbest", "quality\tstate\tlow",
                                                            "quality\tstate\tbalanced", "quality\tstate\tbalanced"}));
}

TEST(EngineLinkBudget, LanStatusSaysWhyAndLanModeEntersWithAnEncoderThatCanDoIt) {
  LogLines log;
  auto video = std::make_shared<StaticDesktopVideo>();
  Host host(video, [](M1EngineConfig& c) { c.display_mode = [] { return DesktopDisplayMode{2560, 1440, 144}; }; });
  host.h.on_engine_thread([&] { host.t().video_sender = true; });
  host.open();
  host.h.deliver("ctrl", "quality\tcap\tlan_v1", false);
  EXPECT_EQ(host.quality_texts().back(), "quality\tstate\tbest");
  EXPECT_EQ(host.quality_texts()[1], "quality\tlan\t0\t0\t0\troute");
  host.pair(host_pair());
  host.h.advance(1000);
  // A software H.264 encoder gives no LAN height: the codec is why.
  auto lan_texts = [&] {
    std::vector<std::string> out;
    for (const auto& t : host.quality_texts())
      if (t.rfind("quality\tlan\t", 0) == 0) out.push_back(t);
    return out;
  };
  EXPECT_EQ(lan_texts(), (std::vector<std::string>{"quality\tlan\t0\t0\t0\troute", "quality\tlan\t0\t0\t0\tcodec"}));

  host.h.command("offer", 1, 0, "", fake_sdp("H264"));
  host.profile->encoder_height_hint = 2160;  // as a hardware encoder announces it
  host.h.deliver("ctrl", "quality\tcap\tlan_v1", false);
  EXPECT_EQ(lan_texts().back(), "quality\tlan\t2560\t1440\t60\t");
  EXPECT_EQ(host.quality_texts().back(), "quality\tstate\tlan");
  EXPECT_TRUE(log.has("rtc_lan_quality_enter reason= queue_ms=-1.000 bitrate_bps=45000000 loss=0.0000"));
  const ProfileTarget t = host.target();
  EXPECT_TRUE(t.lan_mode);
  EXPECT_EQ(t.bitrate_bps, 45000000u);
  EXPECT_EQ(t.height, 1440u);
  EXPECT_EQ(t.fps, 60u);
  {
    std::lock_guard lock(host.profile->lock);
    EXPECT_EQ(host.profile->hold_floor_bps, 40000000u);
    EXPECT_FALSE(host.profile->low_rate_cap);
  }
  auto calls = host.h.on_engine_thread([&] { return host.t().bitrate_calls; });
  EXPECT_EQ(calls.back().start_bps, 40000000);
  EXPECT_EQ(calls.back().max_bps, 45000000);
  // The picture is refreshed once the LAN rate is in force, and only once.
  host.h.advance(1000);
  EXPECT_EQ(log.count("rtc_lan_quality_refresh bitrate_bps=45000000"), 1);

  // A route off the LAN ends LAN mode.
  host.pair({"srflx", "srflx", "203.0.113.1", "198.51.100.7", "udp", "", ""});
  EXPECT_TRUE(log.has("rtc_lan_quality_unavailable reason=route"));
  EXPECT_EQ(lan_texts().back(), "quality\tlan\t0\t0\t0\troute");
  EXPECT_FALSE(host.target().lan_mode);
  EXPECT_EQ(host.h.on_engine_thread([&] { return host.t().bitrate_calls; }).back().max_bps, 45000000);
}

TEST(EngineLinkBudget, StartBitRateFollowsTheViewersLevel) {
  struct Case {
    const char* level;
    int32_t start_bps, max_bps;
  };
  for (const Case& c :
       {Case{"low", 3000000, 3000000}, Case{"balanced", 8000000, 20000000}, Case{"best", 16000000, 45000000}}) {
    SCOPED_TRACE(c.level);
    Host host;
    host.open();
    host.h.deliver("ctrl", std::string("quality\tset\t") + c.level, false);
    // A list that is not relay-only before the first connection sets the start rates again.
    ASSERT_TRUE(Access::ice_list(host.h.engine, "ice-v1", kRelayList, false, false));
    auto calls = host.h.on_engine_thread([&] { return host.t().bitrate_calls; });
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().start_bps, c.start_bps);
    EXPECT_EQ(calls.back().max_bps, c.max_bps);
    std::lock_guard lock(host.profile->lock);
    EXPECT_FALSE(host.profile->low_rate_cap);
    EXPECT_EQ(host.profile->hold_floor_bps, static_cast<uint32_t>(c.start_bps));
  }
}

// An HEVC host: the encoder's caps, when its probe found a mode, narrow what LAN mode offers; an
// encoder without HEVC caps leaves the caps inactive.
TEST(EngineLinkBudget, HevcEncoderCapsNarrowTheLanOffer) {
  struct Formats final : VideoEncoderFactory {
    std::vector<SdpVideoFormat> supported_formats() const override { return {make_hevc_format(false, false)}; }
  };
  struct Case {
    const char* name;
    ProfileCaps caps_60;
    bool caps_active;
    std::string lan_text;
  };
  const std::vector<Case> cases = {
      // 3840x1600 fitted to 1080 lines is 2592x1080, wider than 1920 (1080 x 16 / 9): 1920x800.
      {"probe found a mode", {30000000, 60, 1080, true}, true, "quality\tlan\t1920\t800\t60\t"},
      {"no HEVC caps", {}, false, "quality\tlan\t3840\t1600\t60\t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host(nullptr, [](M1EngineConfig& config) {
      config.high_tier = true;
      config.tier_frame_rate = 60;
      config.encoder_factory = std::make_unique<Formats>();
      config.display_mode = [] { return DesktopDisplayMode{3840, 1600, 144}; };
    });
    {
      std::lock_guard lock(host.profile->lock);
      host.profile->hevc_caps_60 = c.caps_60;
    }
    host.h.command("offer", 1, 0, "", fake_sdp("H265"));
    ASSERT_TRUE(host.h.wait_out("rtc\tanswer\t1\t", std::chrono::seconds(2)));
    {
      std::lock_guard lock(host.profile->lock);
      EXPECT_EQ(host.profile->link_caps.active, c.caps_active);
    }
    host.open();
    host.pair(host_pair());
    host.h.deliver("ctrl", "quality\tcap\tlan_v1", false);
    std::string lan;
    for (const auto& t : host.quality_texts())
      if (t.rfind("quality\tlan\t", 0) == 0) lan = t;
    EXPECT_EQ(lan, c.lan_text);
  }
}

// In LAN mode the send limits follow the controller's rate, the encoder does not degrade, and a
// second entry soon after the first waits its turn for the picture refresh.
TEST(EngineLinkBudget, LanModeRateStepsReachTheSendLimits) {
  LogLines log;
  auto video = std::make_shared<StaticDesktopVideo>();
  Host host(video, [](M1EngineConfig& c) { c.display_mode = [] { return DesktopDisplayMode{2560, 1440, 144}; }; });
  host.h.on_engine_thread([&] { host.t().video_sender = true; });
  host.open();
  host.h.command("offer", 1, 0, "", fake_sdp("H264"));
  host.profile->encoder_height_hint = 2160;
  host.pair(host_pair());
  host.h.deliver("ctrl", "quality\tcap\tlan_v1", false);
  ASSERT_TRUE(host.target().lan_mode);
  auto params = host.h.on_engine_thread([&] { return host.t().send_parameter_calls; });
  ASSERT_FALSE(params.empty());
  EXPECT_EQ(params.back().degradation, DegradationPreference::Disabled);
  EXPECT_EQ(params.back().max_bitrate_bps, 45000000u);
  EXPECT_EQ(log.count("rtc_lan_quality_refresh"), 1);

  // Off the LAN and straight back: LAN mode enters again, its refresh 750 ms after the first.
  host.pair({"srflx", "srflx", "203.0.113.1", "198.51.100.7", "udp", "", ""});
  host.pair(host_pair());
  ASSERT_TRUE(host.target().lan_mode);
  EXPECT_EQ(log.count("rtc_lan_quality_enter"), 2);
  EXPECT_EQ(log.count("rtc_lan_quality_refresh"), 1);
  host.h.advance(1000);
  EXPECT_EQ(log.count("rtc_lan_quality_refresh"), 2);

  // 200 ms of queue per packet on the LAN route: the rate steps down by a quarter, and the
  // peer connection's maximum follows without a new start rate. Then no packet goes out: the
  // queue figure keeps its value and its time, and counts for 1500 ms.
  host.h.connection(PeerConnectionState::Connected);
  Link link;
  int64_t ts = 100000000;
  for (int i = 0; i < 12; ++i) {
    const int n = std::min(i, 1) + 1;
    Out out;
    out.bytes = 1000u * n;
    out.packets = 100u * n;
    out.delay_s = 20.0 * n;
    host.script(report(ts += 1000000, link, out));
  }
  const size_t before = host.h.on_engine_thread([&] { return host.t().bitrate_calls.size(); });
  host.h.advance(250 * 3);  // the third tick reads the first queue figure
  EXPECT_EQ(host.target().bitrate_bps, 33750000u);
  auto calls = host.h.on_engine_thread([&] { return host.t().bitrate_calls; });
  ASSERT_GT(calls.size(), before);
  EXPECT_EQ(calls.back().max_bps, 33750000);
  EXPECT_FALSE(calls.back().start_bps.has_value());
  // A step every 500 ms while the figure is at most 1500 ms old: two more, then none.
  host.h.advance(250 * 9);
  EXPECT_EQ(host.target().bitrate_bps, 18984375u);

  // Disconnected for 6 s: the route no longer counts and LAN mode ends.
  host.h.connection(PeerConnectionState::Disconnected);
  host.h.advance(5750);
  EXPECT_TRUE(host.target().lan_mode);
  EXPECT_EQ(log.count("rtc_lan_quality_unavailable"), 1);  // the trip off the LAN above
  host.h.advance(250);
  EXPECT_FALSE(host.target().lan_mode);
  EXPECT_EQ(log.count("rtc_lan_quality_unavailable reason=route"), 2);
}

TEST(EngineStatsTick, IdleDesktopIsNotHealthyBelowTheLevelsTopStep) {
  auto video = std::make_shared<StaticDesktopVideo>();
  video->enabled = true;
  Host host(video);
  host.h.connection(PeerConnectionState::Connected);
  Link link;
  int64_t ts = 1000000;
  for (int i = 0; i < 12; ++i) host.script(report(ts += 1000000, link, Out{}, std::nullopt, 0.08));
  for (int i = 0; i < 2; ++i) host.script(report(ts += 1000000, link, Out{}));
  host.h.advance(250 * 12 + 2000);                  // every 250 ms for 3 s, then every second
  ASSERT_LT(host.target().bitrate_bps, 45000000u);  // the loss stepped the bit rate down
  std::lock_guard lock(video->estimate_lock);
  EXPECT_GT(video->sample_ms, 0);
  EXPECT_TRUE(video->direct);
  EXPECT_FALSE(video->healthy);  // a clean last report, but the budget is not at its top
}

TEST(EngineLinkBudget, LossFromStatisticsStepsTheBitRateDown) {
  LogLines log;
  Host host;
  host.h.connection(PeerConnectionState::Connected);
  Link link;
  int64_t ts = 1000000;
  for (int i = 0; i < 12; ++i) host.script(report(ts += 1000000, link, Out{}, std::nullopt, 0.08));
  host.h.advance(250 * 12);
  EXPECT_TRUE(log.has("rtc_pair route=lan_direct transport=udp relay=0 source=stats"));
  EXPECT_TRUE(
      log.has("rtc_link_budget change=bitrate route=lan_direct transport=udp cap_bps=32000000 "
              "target_height=2160 target_fps=60 weak_steps=1 rtt_ms=12.000 loss=0.0800"));
}

TEST(EngineControlRoundTrip, ViewerPingToPongGoesToTheTransport) {
  Harness h(false);
  for (const char* label : {"input_fast", "input_reliable", "ctrl"}) h.set_state(label, DataChannelState::Open);
  h.advance(1000);  // the heartbeat pings
  h.advance(40);
  h.deliver("ctrl", "pong", false);
  h.deliver("ctrl", "pong", false);  // no ping outstanding
  auto rtts = h.on_engine_thread([&] { return h.transport().round_trips; });
  ASSERT_EQ(rtts.size(), 1u);
  EXPECT_DOUBLE_EQ(rtts[0], 0.04);
}

TEST(EngineStatsTick, TeardownWithAReportUnderWay) {
  for (int i = 0; i < 3; ++i) {
    Host host(std::make_shared<StaticDesktopVideo>());
    Link link;
    host.script(report(2000000, link, Out{}));
    host.h.clock->advance(250);  // the report is posted; the engine goes before it settles
  }
}

}  // namespace
}  // namespace m1::testing
