// The playback clock against a manual monotonic clock and a scripted audio output clock.
#include "zandrel/player_core/playback_clock.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace zandrel::player_core;
using namespace std::chrono_literals;

namespace {
namespace playback_clock_test {

// An output clock that answers what the test sets, for one generation.
class ScriptedAudioClock final : public AudioOutputClock {
 public:
  std::optional<int64_t> position_ms(MonoInstant, uint64_t generation) override {
    if (!running.load() || generation != for_generation.load()) return std::nullopt;
    return position.load();
  }
  bool is_stale(MonoInstant) override { return stale.load(); }
  bool is_running() override { return running.load(); }
  std::atomic<bool> running{true};
  std::atomic<bool> stale{false};
  std::atomic<uint64_t> for_generation{1};
  std::atomic<int64_t> position{0};
};

struct ClockFixture {
  explicit ClockFixture(bool with_audio, PlaybackClockStart start = {})
      : generation(std::make_shared<GenerationCounter>()),
        audio(with_audio ? std::make_shared<ScriptedAudioClock>() : nullptr),
        clock(generation, audio, start) {}
  int64_t at() { return clock.now_ms(time.now()); }
  ManualMonotonicClock time;
  std::shared_ptr<GenerationCounter> generation;
  std::shared_ptr<ScriptedAudioClock> audio;
  PlaybackClock clock;
};

TEST(PlaybackClockTest, HeldOrPausedClockReturnsTheStoredPositionWhileAudioPlays) {
  for (bool pause : {false, true}) {
    ClockFixture f(true, {.position_ms = 700, .paused = pause});
    f.audio->position = 5000;
    if (pause) f.clock.release_hold();
    f.time.advance(1s);
    EXPECT_EQ(f.at(), 700) << (pause ? "paused" : "holding");
    EXPECT_EQ(f.clock.position_ms(), 700);
  }
}

TEST(PlaybackClockTest, WallClockAdvancesFromTheLastRebaseAtTheSetSpeed) {
  for (auto [speed, expected] : {std::pair{100u, 5250}, {200u, 5500}, {25u, 5062}}) {
    ClockFixture f(false);
    f.clock.release_hold();
    f.clock.set_speed(speed);
    f.clock.rebase(5000);
    EXPECT_EQ(f.at(), 5000) << "the first query anchors the wall clock";
    f.time.advance(250ms);
    EXPECT_EQ(f.at(), expected) << speed;
  }
}

TEST(PlaybackClockTest, StartAndRebaseNeverGoBelowZero) {
  ClockFixture f(false, {.position_ms = -40});
  EXPECT_EQ(f.clock.position_ms(), 0);
  f.clock.release_hold();
  f.clock.rebase(-10);
  EXPECT_EQ(f.at(), 0);
}

TEST(PlaybackClockTest, AnAnchorLaterThanNowGivesTheBase) {
  ClockFixture f(false);
  f.clock.release_hold();
  f.clock.rebase(3000);
  f.time.advance(1s);
  EXPECT_EQ(f.at(), 3000);  // anchored one second into the future of the next query
  EXPECT_EQ(f.clock.now_ms(f.time.now() - 500ms), 3000);
}

TEST(PlaybackClockTest, SpeedIsClampedAsAnUnsignedPercent) {
  ClockFixture f(false);
  for (auto [given, stored] : {std::pair{10u, 25u}, {1000u, 400u}, {static_cast<uint32_t>(-5), 400u}, {150u, 150u}}) {
    f.clock.set_speed(given);
    EXPECT_EQ(f.clock.speed_percent(), stored) << given;
  }
  ClockFixture start(false, {.audio_delay_ms = -9000, .speed_percent = 1});
  EXPECT_EQ(start.clock.speed_percent(), 25u);
  EXPECT_EQ(start.clock.audio_delay_ms(), -2000);
}

TEST(PlaybackClockTest, AudioPositionPlusDelayDrivesTheClockAndNeverGoesNegative) {
  ClockFixture f(true);
  f.clock.release_hold();
  f.audio->position = 1000;
  f.clock.set_audio_delay(-2000);
  EXPECT_EQ(f.at(), 0);
  f.clock.set_audio_delay(300);
  EXPECT_EQ(f.at(), 1300);
  // Another generation: the output has no position for it, the wall clock runs on.
  f.generation->advance();
  f.time.advance(100ms);
  EXPECT_EQ(f.at(), 1400);
}

TEST(PlaybackClockTest, EndedAudioHandsOverToTheWallClockOnceItsDataIsStale) {
  ClockFixture f(true);
  f.clock.release_hold();
  f.audio->position = 8000;
  EXPECT_EQ(f.at(), 8000);
  f.clock.set_audio_ended_generation(1);
  f.time.advance(200ms);
  EXPECT_EQ(f.at(), 8000) << "not stale yet: the output's frozen position still drives";
  f.audio->stale = true;
  f.time.advance(200ms);
  EXPECT_EQ(f.at(), 8200) << "from the last audio position, anchored at the last audio query";
  f.generation->advance();
  f.audio->for_generation = 2;
  f.audio->position = 100;
  EXPECT_EQ(f.at(), 100) << "a later generation makes the ended mark stale";
}

TEST(PlaybackClockTest, ResumeRestartsTheWallClockWhereItStopped) {
  ClockFixture f(false);
  f.clock.release_hold();
  f.at();
  f.time.advance(400ms);
  EXPECT_EQ(f.at(), 400);
  f.clock.set_paused(true);
  f.time.advance(5s);
  EXPECT_EQ(f.at(), 400);
  f.clock.set_paused(false);
  EXPECT_EQ(f.at(), 400);
  f.time.advance(100ms);
  EXPECT_EQ(f.at(), 500);
}

TEST(PlaybackClockTest, SaturatesInsteadOfOverflowing) {
  ClockFixture f(false, {.speed_percent = 400});
  f.clock.release_hold();
  f.clock.rebase(std::numeric_limits<int64_t>::max() - 10);
  f.at();
  f.time.advance(std::chrono::hours(24 * 365));
  EXPECT_EQ(f.at(), std::numeric_limits<int64_t>::max());
}

// The presenter queries while the control thread re-bases and changes speed.
TEST(PlaybackClockTest, QueriesRacingRebasesStayWithinTheirBounds) {
  ClockFixture f(true);
  f.clock.release_hold();
  std::atomic<bool> done{false};
  std::thread presenter([&] {
    ManualMonotonicClock local;
    while (!done.load()) {
      local.advance(1ms);
      const int64_t p = f.clock.now_ms(local.now());
      ASSERT_GE(p, 0);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    f.clock.rebase(i);
    f.clock.set_speed(100 + i % 300);
    f.audio->running = i % 2 == 0;
    f.audio->position = i;
    if (i % 100 == 0) f.generation->advance();
  }
  done = true;
  presenter.join();
}

}  // namespace playback_clock_test
}  // namespace
