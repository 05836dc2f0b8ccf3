// The quality governor in process: thermal and power reports against a playing session, the
// preset the renderer gets and the statistics show, the host's parameters undoing a downgrade,
// and the two-second window of dropped frames on an injected clock.
#include "control_harness.h"
#include "controller.h"

namespace control_thread_test {
namespace quality_governor_test {

using Event = PlayerEvent;
using QP = QualityPreset;
namespace ci = zandrel::player::control_impl;

// A session of `clip()` playing on the test platform.
struct Playing {
  explicit Playing(const std::string& media = clip()) {
    EXPECT_FALSE(c.attach(test_surface(platform)));
    c.load(MediaSource{media, {}, std::nullopt});
    c.until_state(PlaybackState::Playing);
  }
  // The downgrades reported since the last look.
  std::vector<Event::QualityAutoDowngraded> downgrades() {
    std::vector<Event::QualityAutoDowngraded> out;
    for (auto& item : c.already_queued())
      if (const auto* d = as<Event::QualityAutoDowngraded>(item)) out.push_back(*d);
    return out;
  }
  // The preset of the settings the renderer was given last (one presenter tick applies them).
  std::optional<rp::QualityPreset> rendered_preset() {
    if (!platform->host() || !platform->host()->tick()) return std::nullopt;
    const auto applied = platform->renderer->applied_settings();
    if (applied.empty()) return std::nullopt;
    return rp::renderer_settings_from(applied.back()).quality_preset;
  }
  QP stats_preset() { return c.shared->stats.copy().active_quality_preset; }
  void video_params(QP preset) {
    VideoParams p = control::default_video_params();
    p.quality_preset = preset;
    c.send(command::SetVideoParams{p});
  }

  std::shared_ptr<TestPlatform> platform = std::make_shared<TestPlatform>();
  Control c;
};

rp::QualityPreset renderer_preset(QP p) { return static_cast<rp::QualityPreset>(static_cast<int32_t>(p) - 1); }

// From HighQuality: each Fair or low-power report lowers one step from the preset in force,
// Serious and Critical go to PowerSaving at once, and Nominal without low power brings back the
// host's choice without an event. The renderer and the statistics follow every change.
TEST(QualityGovernor, ThermalReportsLowerThePresetInForceAndNominalRestoresTheHostsChoice) {
  Playing r;
  r.video_params(QP::HighQuality);
  r.c.barrier();
  (void)r.downgrades();
  struct Step {
    ThermalHint hint;
    bool low_power;
    QP preset;
    std::optional<std::string> reason;  // of the downgrade event, none when nothing is sent
  };
  const Step steps[] = {
      {ThermalHint::Fair, false, QP::Balanced, "macOS thermal state Fair"},
      {ThermalHint::Fair, false, QP::PowerSaving, "macOS thermal state Fair"},
      {ThermalHint::Fair, false, QP::PowerSaving, std::nullopt},
      {ThermalHint::Nominal, false, QP::HighQuality, std::nullopt},
      {ThermalHint::Serious, true, QP::PowerSaving, "macOS Low Power Mode"},
      {ThermalHint::Nominal, false, QP::HighQuality, std::nullopt},
      {ThermalHint::Nominal, true, QP::Balanced, "macOS Low Power Mode"},
      {ThermalHint::Critical, false, QP::PowerSaving, "macOS thermal state Critical"},
      {ThermalHint::Serious, false, QP::PowerSaving, std::nullopt},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(variant_name(s.hint)) + (s.low_power ? " low power" : ""));
    r.c.send(command::ReportThermalHint{s.low_power, s.hint});
    r.c.barrier();
    const auto sent = r.downgrades();
    if (s.reason) {
      EXPECT_EQ(sent, (std::vector<Event::QualityAutoDowngraded>{{s.preset, *s.reason}}));
    } else {
      EXPECT_TRUE(sent.empty());
    }
    EXPECT_EQ(r.stats_preset(), s.preset);
    EXPECT_EQ(r.rendered_preset(), renderer_preset(s.preset));
  }

  // The host's parameters, even with the preset it asked before, undo the downgrade silently.
  r.video_params(QP::HighQuality);
  r.c.barrier();
  EXPECT_TRUE(r.downgrades().empty());
  EXPECT_EQ(r.stats_preset(), QP::HighQuality);
  EXPECT_EQ(r.rendered_preset(), rp::QualityPreset::HighQuality);
}

// A report survives a stop queued after it, and the preset in force survives the stop and starts
// the next session.
TEST(QualityGovernor, ThePresetInForceOutlivesAStopAndStartsTheNextSession) {
  Playing r;
  EXPECT_TRUE(kept_after_stop(PlayerCommand{command::ReportThermalHint{false, ThermalHint::Fair}, 0}));
  r.c.send(command::ReportThermalHint{false, ThermalHint::Fair});
  r.c.barrier();
  ASSERT_EQ(r.downgrades().size(), 1u);
  ASSERT_TRUE(r.c.stop().recv_timeout(kCap));
  // Stopping resets the statistics; the preset comes back with the next session.
  r.c.load(MediaSource{clip(), {}, std::nullopt});
  r.c.until_state(PlaybackState::Playing);
  EXPECT_EQ(r.stats_preset(), QP::PowerSaving);
  EXPECT_EQ(r.rendered_preset(), rp::QualityPreset::PowerSaving);
}

// Two whole seconds on the controller's clock make a window; 30 drops in it lower the preset one
// step with the count in the reason, 29 do not; a counter that went back (a new session) counts 0.
TEST(QualityGovernor, DroppedFramesAreJudgedPerTwoSecondWindow) {
  pc::ManualMonotonicClock clock;
  ci::FrameWindow window{clock.now(), 0};
  struct Tick {
    std::chrono::milliseconds advance;
    uint64_t dropped;
    std::optional<uint64_t> counted;
  };
  const Tick ticks[] = {
      {1999ms, 100, std::nullopt},
      {1ms, 29, 29},
      {1999ms, 90, std::nullopt},
      {1ms, 59, 30},
      {5000ms, 4, 0},
      {2000ms, 40, 36},
  };
  for (const Tick& t : ticks) {
    clock.advance(t.advance);
    EXPECT_EQ(ci::take_drop_window(window, t.dropped, clock.now()), t.counted) << t.dropped;
  }

  struct Verdict {
    uint64_t drops;
    QP active;
    std::optional<control::PresetChange> change;
  };
  const Verdict verdicts[] = {
      {29, QP::HighQuality, std::nullopt},
      {30, QP::HighQuality, control::PresetChange{QP::Balanced, "sustained video drops: 30 in 2 seconds"}},
      {31, QP::Balanced, control::PresetChange{QP::PowerSaving, "sustained video drops: 31 in 2 seconds"}},
      // The same preset again: the governor's no-change rule sends nothing.
      {400, QP::PowerSaving, control::PresetChange{QP::PowerSaving, "sustained video drops: 400 in 2 seconds"}},
  };
  for (const Verdict& v : verdicts) EXPECT_EQ(control::drop_downgrade(v.drops, v.active), v.change) << v.drops;
}

// The tick's drop check on a playing session: the window is the controller's clock, not the
// pictures'; a window of two whole seconds with 30 or more of the session's drops lowers the
// preset with their count, and the next window starts from the count it ended with.
TEST(QualityGovernor, ThePlayingSessionsDropsAreCheckedEveryTwoSecondsOfTheControllersClock) {
  Playing r(long_clip());
  r.video_params(QP::HighQuality);
  r.c.barrier();
  (void)r.downgrades();
  // Every picture the renderer refuses counts as dropped (and as the session's error); the
  // presenter only takes pictures when the test ticks it, so the count holds still between ticks.
  r.platform->renderer->fail_pushes(pc::RenderError::invalid_dimensions());
  const auto dropped = [&] { return r.c.shared->stats.copy().dropped_frames; };
  const auto deadline = std::chrono::steady_clock::now() + kCap;
  while (dropped() < 30 && std::chrono::steady_clock::now() < deadline && !testing::Test::HasFailure()) {
    ASSERT_TRUE(r.platform->host()->tick());
    r.c.barrier();
  }
  const uint64_t drops = dropped();
  ASSERT_GE(drops, 30u);
  EXPECT_TRUE(r.downgrades().empty()) << "the controller's clock has not moved";

  r.c.clock->advance(1999ms);
  r.c.barrier();
  EXPECT_TRUE(r.downgrades().empty()) << "not yet two whole seconds";
  r.c.clock->advance(1ms);
  r.c.barrier();
  EXPECT_EQ(r.downgrades(), (std::vector<Event::QualityAutoDowngraded>{
                                {QP::Balanced, "sustained video drops: " + std::to_string(drops) + " in 2 seconds"}}));
  EXPECT_EQ(r.stats_preset(), QP::Balanced);

  // The next window counts from where this one ended: no new drops, nothing lowered.
  ASSERT_EQ(dropped(), drops);
  r.c.clock->advance(2s);
  r.c.barrier();
  EXPECT_TRUE(r.downgrades().empty());
  EXPECT_EQ(r.stats_preset(), QP::Balanced);
  EXPECT_EQ(r.rendered_preset(), rp::QualityPreset::Balanced);
}

// Without a session a report still changes the preset in force, which the statistics show and
// the next session starts with; the screenshot's settings carry it too.
TEST(QualityGovernor, AReportWithoutASessionSetsThePresetTheNextSessionAndItsPicturesUse) {
  Control c;
  c.send(command::ReportThermalHint{false, ThermalHint::Fair});
  c.barrier();
  std::vector<Event::QualityAutoDowngraded> sent;
  for (auto& item : c.already_queued())
    if (const auto* d = as<Event::QualityAutoDowngraded>(item)) sent.push_back(*d);
  EXPECT_EQ(sent, (std::vector<Event::QualityAutoDowngraded>{{QP::PowerSaving, "macOS thermal state Fair"}}));
  EXPECT_EQ(c.shared->stats.copy().active_quality_preset, QP::PowerSaving);

  auto platform = std::make_shared<TestPlatform>();
  EXPECT_FALSE(c.attach(test_surface(platform)));
  c.load(MediaSource{clip(), {}, std::nullopt});
  c.until_state(PlaybackState::Playing);
  EXPECT_EQ(c.shared->stats.copy().active_quality_preset, QP::PowerSaving);
  // The picture on screen is rendered again with the preset in force, not the host's choice.
  std::optional<command::CapturedPicture> picture;
  const auto deadline = std::chrono::steady_clock::now() + kCap;
  while (!picture && std::chrono::steady_clock::now() < deadline && !testing::Test::HasFailure()) {
    ASSERT_TRUE(platform->host()->tick());
    auto [tx, rx] = zandrel::bounded_channel<std::optional<command::CapturedPicture>>(1);
    c.send(command::QueryCapturedFrame{std::move(tx)});
    auto reply = rx.recv_timeout(kCap);
    ASSERT_TRUE(reply.has_value());
    picture = std::move(*reply);
  }
  ASSERT_TRUE(picture);
  EXPECT_EQ(rp::renderer_settings_from(picture->settings).quality_preset, rp::QualityPreset::PowerSaving);
}

}  // namespace quality_governor_test
}  // namespace control_thread_test
