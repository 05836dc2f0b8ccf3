// The null output on a manual clock: the queue limit, generations, pause, speed, staleness,
// a device format change and teardown with work pending.
#include "zandrel/platform_linux/null_audio_output.h"

#include <gtest/gtest.h>

namespace {

using namespace zandrel::platform_linux;
using namespace std::chrono_literals;

struct Fixture {
  std::shared_ptr<ManualPacingClock> clock = std::make_shared<ManualPacingClock>();
  NullAudioOutput out{NullAudioOutput::Options{{48000, 2}, clock, 10ms, true, ""}};
  // Advances the clock and waits until the rendering thread has caught up.
  void play(std::chrono::milliseconds d) {
    const Instant until = clock->now() + d;
    clock->advance(d);
    out.wait_rendered(until);
  }
};

TEST(NullAudioOutput, QueueTakesWholeFramesUpToTwoHundredMilliseconds) {
  Fixture f;
  std::vector<float> block(48000 * 2, 0.25f);
  EXPECT_EQ(f.out.write(block.data(), 5, 0, 1), 5u) << "before opening, everything is taken and dropped";
  ASSERT_EQ(std::get<AudioFormat>(f.out.open_running()), (AudioFormat{48000, 2}));
  EXPECT_EQ(f.out.write(block.data(), 5, 0, 1), 4u) << "whole frames only";
  EXPECT_EQ(f.out.write(block.data(), block.size(), 0, 1), 9600u * 2 - 4);
  EXPECT_EQ(f.out.write(block.data(), block.size(), 0, 1), 0u) << "full";
  f.play(50ms);
  EXPECT_EQ(f.out.queued_frames(), 9600u - 2400);
  EXPECT_EQ(f.out.write(block.data(), block.size(), 0, 1), 2400u * 2);
  EXPECT_EQ(f.out.kept().size(), 9600u * 2 + 2400 * 2);
  f.out.stop();
  EXPECT_EQ(f.out.write(block.data(), 6, 0, 1), 6u) << "after stop, writes are dropped";
}

TEST(NullAudioOutput, ClockFollowsPlayedFramesGenerationsAndSpeed) {
  Fixture f;
  f.out.open_running();
  const auto clock = f.out.clock_handle();
  std::vector<float> block(4800 * 2, 0.0f);
  f.out.reset(1000, 3);
  EXPECT_EQ(clock->position_ms(f.clock->now(), 3), 1000);
  EXPECT_EQ(clock->position_ms(f.clock->now(), 2), std::nullopt) << "another generation has no position";
  f.out.write(block.data(), block.size(), 1000, 3);
  f.play(60ms);
  EXPECT_EQ(clock->position_ms(f.clock->now(), 3), 1060);
  f.play(60ms);
  EXPECT_EQ(clock->position_ms(f.clock->now(), 3), 1100) << "no further than what was played, once stale";
  EXPECT_TRUE(clock->is_stale(f.clock->now()));

  // A write of a new generation re-bases at its time and drops the older queue.
  f.out.write(block.data(), block.size(), 5000, 4);
  EXPECT_EQ(f.out.queued_frames(), 4800u);
  f.play(20ms);
  EXPECT_EQ(clock->position_ms(f.clock->now(), 4), 5020);
  EXPECT_FALSE(clock->is_stale(f.clock->now()));

  f.out.reset_with_speed(0, 5, 200);
  f.out.write(block.data(), block.size(), 0, 5);
  f.play(50ms);
  EXPECT_EQ(clock->position_ms(f.clock->now(), 5), 100) << "50 ms played at 200 %";
  f.out.reset(0, 6);
  f.out.write(block.data(), block.size(), 0, 6);
  f.play(10ms);
  EXPECT_EQ(clock->position_ms(f.clock->now(), 6), 20) << "the speed is kept by a plain reset";
}

TEST(NullAudioOutput, PauseFreezesTheClockAndResumeContinues) {
  Fixture f;
  f.out.open_running();
  const auto clock = f.out.clock_handle();
  std::vector<float> block(9600 * 2, 0.0f);
  f.out.write(block.data(), block.size(), 0, 1);
  f.play(40ms);
  f.out.set_paused(true);
  const auto frozen = clock->position_ms(f.clock->now(), 1);
  ASSERT_EQ(frozen, 40);
  f.play(100ms);
  EXPECT_EQ(clock->position_ms(f.clock->now(), 1), frozen);
  EXPECT_EQ(f.out.queued_frames(), 9600u - 1920) << "nothing is consumed while paused";
  f.out.set_paused(false);
  f.play(30ms);
  EXPECT_EQ(clock->position_ms(f.clock->now(), 1), 70);
}

TEST(NullAudioOutput, FormatChangeKeepsGenerationAndPosition) {
  Fixture f;
  f.out.open_paused();
  EXPECT_TRUE(f.out.paused());
  EXPECT_TRUE(std::holds_alternative<DeviceUnchanged>(f.out.reopen_if_device_changed()));
  f.out.reset(2500, 9);
  f.out.switch_format({44100, 1});
  const auto check = f.out.reopen_if_device_changed();
  ASSERT_TRUE(std::holds_alternative<DeviceChanged>(check));
  EXPECT_EQ(std::get<DeviceChanged>(check).format, (AudioFormat{44100, 1}));
  EXPECT_EQ(f.out.clock_handle()->position_ms(f.clock->now(), 9), 2500);
  std::vector<float> mono(44100, 0.0f);
  EXPECT_EQ(f.out.write(mono.data(), mono.size(), 2500, 9), 8820u) << "200 ms at the new format";
}

TEST(NullAudioOutput, StopsWithQueuedWorkAndAClockThatNeverMoves) {
  for (int i = 0; i < 20; ++i) {
    Fixture f;
    f.out.open_running();
    std::vector<float> block(9600 * 2, 0.5f);
    f.out.write(block.data(), block.size(), 0, 1);
  }
}

TEST(NullAudioOutput, UnpacedDrainsAndOpenErrorsAreReported) {
  NullAudioOutput unpaced(NullAudioOutput::Options{{48000, 2}, nullptr, 10ms, false, ""});
  unpaced.open_running();
  std::vector<float> block(48000 * 2, 0.1f);
  size_t written = 0;
  while (written < block.size()) {
    const size_t n = unpaced.write(block.data() + written, block.size() - written, 0, 1);
    written += n;
    if (n == 0) unpaced.wait_rendered(std::chrono::steady_clock::now());
  }
  EXPECT_EQ(written, block.size());
  NullAudioOutput broken(NullAudioOutput::Options{{48000, 2}, nullptr, 10ms, false, "no audio device"});
  EXPECT_EQ(std::get<std::string>(broken.open_running()), "no audio device");
  EXPECT_FALSE(broken.clock_handle()->is_running());
}

}  // namespace
