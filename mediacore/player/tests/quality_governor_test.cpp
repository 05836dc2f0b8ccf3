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
  Playing() {
    EXPECT_FALSE(c.attach(test_surface(platform)));
    c.load(MediaSource{clip(), {}, std::nullopt});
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

}  // namespace quality_governor_test
}  // namespace control_thread_test
