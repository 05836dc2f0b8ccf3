// The null output on a manual clock: the queue limit, generations, pause, speed, staleness,
// a device format change and teardown with work pending; through it the ring, the render side
// (fade-in, gain, streams begun during a render, no allocation) and the open's failures.
#include "zandrel/platform_linux/null_audio_output.h"

#include <cmath>
#include <gtest/gtest.h>
#include <system_error>

#include "render_allocations.h"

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

// --- the ring and the render side ----------------------------------------------------------

namespace null_audio_output_test {

// A stereo output at 48 kHz on a manual clock that keeps what it rendered: 480 frames a period.
struct Rendering {
  std::shared_ptr<ManualPacingClock> clock = std::make_shared<ManualPacingClock>();
  NullAudioOutput out{NullAudioOutput::Options{{48000, 2}, clock, 10ms, false, "", true}};
  void play(std::chrono::milliseconds d) {
    const Instant until = clock->now() + d;
    clock->advance(d);
    out.wait_rendered(until);
  }
  // The left channel of rendered frame `f`.
  float frame(size_t f) const { return out.rendered().at(f * 2); }
};

std::vector<float> filled(size_t samples, float value) { return std::vector<float>(samples, value); }

}  // namespace null_audio_output_test

using null_audio_output_test::filled;
using null_audio_output_test::Rendering;

TEST(AudioRing, TakesTwoHundredMillisecondsOfTheStreamBeingPlayed) {
  const struct {
    const char* what;
    bool open;
    size_t earlier_stream;  // samples an earlier stream left queued
    size_t count;
    size_t taken;
    size_t queued_frames;
  } cases[] = {
      {"300 ms at 48 kHz stereo", true, 0, 28800, 19200, 9600},
      {"an odd count is taken in whole frames", true, 0, 7, 6, 3},
      {"closed: all taken, none queued", false, 0, 28800, 28800, 0},
      {"what an earlier stream left does not hold a new one back", true, 19200, 28800, 19200, 9600},
  };
  for (const auto& c : cases) {
    Rendering r;
    if (c.open) {
      ASSERT_EQ(std::get<AudioFormat>(r.out.open_running()), (AudioFormat{48000, 2})) << c.what;
    }
    const auto block = filled(48000 * 2, 0.25f);
    if (c.earlier_stream > 0) {
      ASSERT_EQ(r.out.write(block.data(), c.earlier_stream, 0, 1), c.earlier_stream);
    }
    EXPECT_EQ(r.out.write(block.data(), c.count, 7000, 2), c.taken) << c.what;
    EXPECT_EQ(r.out.queued_frames(), c.queued_frames) << c.what;
    if (c.taken == 19200) {
      EXPECT_EQ(r.out.write(block.data(), 2, 7000, 2), 0u) << c.what << ": none until the device takes some";
    }
  }
}

TEST(AudioRing, ANewStreamFadesInOverFiveMilliseconds) {
  Rendering r;
  r.out.open_running();
  const auto ones = filled(4800 * 2, 1.0f);
  r.out.write(ones.data(), ones.size(), 0, 1);
  r.play(10ms);
  r.out.reset(9000, 2);
  r.out.write(ones.data(), ones.size(), 9000, 2);
  r.play(10ms);
  const struct {
    size_t frame;
    float gain;
  } cases[] = {{0, 0.0f}, {120, 0.5f}, {239, 1.0f - 1.0f / 240}, {240, 1.0f}, {479, 1.0f}};
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(r.frame(c.frame), c.gain) << "frame " << c.frame << " of the first stream";
    EXPECT_FLOAT_EQ(r.frame(480 + c.frame), c.gain) << "frame " << c.frame << " of the stream after the reset";
  }
}

TEST(AudioRing, VolumeAndMuteBecomeTheGainTheRenderApplies) {
  const struct {
    float volume;
    bool muted;
    float gain;
    float heard;  // of a sample of 0.75
  } cases[] = {
      {-1.0f, false, 0.0f, 0.0f}, {3.0f, false, 2.0f, 1.0f},           {0.5f, false, 0.5f, 0.375f},
      {1.0f, true, 0.0f, 0.0f},   {std::nanf(""), false, 1.0f, 0.75f},
  };
  for (const auto& c : cases) {
    Rendering r;
    r.out.open_running();
    r.out.set_volume(c.volume, c.muted);
    EXPECT_FLOAT_EQ(r.out.gain(), c.gain) << "volume " << c.volume << " muted " << c.muted;
    const auto block = filled(960 * 2, 0.75f);
    r.out.write(block.data(), block.size(), 0, 1);
    r.play(10ms);
    EXPECT_FLOAT_EQ(r.frame(300), c.heard) << "volume " << c.volume << " muted " << c.muted;
  }
}

TEST(AudioRing, SpeedIsClampedAndScalesTheClock) {
  const struct {
    uint32_t speed;
    uint32_t stored;
    int64_t after_10ms;
  } cases[] = {{10, 25, 1002}, {1000, 400, 1040}, {200, 200, 1020}};
  for (const auto& c : cases) {
    Rendering r;
    r.out.open_running();
    r.out.reset_with_speed(1000, 4, c.speed);
    const auto clock = r.out.clock_handle();
    EXPECT_EQ(clock->speed(), c.stored) << c.speed;
    const auto block = filled(4800 * 2, 0.0f);
    r.out.write(block.data(), block.size(), 1000, 4);
    r.play(10ms);
    EXPECT_EQ(clock->position_ms(r.clock->now(), 4), c.after_10ms) << c.speed;
  }
}

// The render reads the generation, then takes samples: a stream begun in between (a seek on the
// writer's thread) must start whole in the next buffer, with the clock on its own position.
TEST(AudioRing, AStreamBegunDuringARenderKeepsItsFirstSamples) {
  Rendering r;
  bool armed = true;
  const auto next = filled(960 * 2, 0.5f);
  r.out.set_render_hook([&] {
    if (!armed) return;
    armed = false;
    r.out.reset(5000, 2);
    EXPECT_EQ(r.out.write(next.data(), next.size(), 5000, 2), next.size());
  });
  r.out.open_running();
  const auto first = filled(100 * 2, 0.25f);
  r.out.write(first.data(), first.size(), 0, 1);
  r.play(10ms);
  EXPECT_FLOAT_EQ(r.frame(99), 0.25f * (1.0f - 141.0f / 240)) << "the first stream plays what it had";
  EXPECT_EQ(r.frame(100), 0.0f) << "then silence, not the new stream's samples";
  const auto clock = r.out.clock_handle();
  EXPECT_EQ(clock->position_ms(r.clock->now(), 2), 5000) << "the new stream stands at its start";
  r.play(20ms);
  size_t heard = 0;
  for (size_t f = 480; f < 1440; ++f) heard += r.frame(f) > 0.0f ? 1 : 0;
  EXPECT_EQ(heard, 959u) << "all 960 frames of the new stream play (the first faded to silence)";
  EXPECT_FLOAT_EQ(r.frame(1439), 0.5f);
  EXPECT_EQ(clock->position_ms(r.clock->now(), 2), 5020);
}

TEST(AudioRing, TheRenderingThreadAllocatesNothing) {
  Fixture f;
  f.out.set_render_hook([] { render_allocations::count_on_this_thread(); });
  f.out.open_running();
  const auto block = filled(9600 * 2, 0.5f);
  f.out.write(block.data(), block.size(), 0, 1);
  f.play(10ms);
  const uint64_t before = render_allocations::counted();
  for (int i = 0; i < 20; ++i) {
    if (i == 10) f.out.reset(3000, 2);
    f.out.write(block.data(), block.size(), 3000, 2);
    f.play(10ms);
  }
  f.out.set_paused(true);
  f.out.set_paused(false);
  f.play(30ms);
  EXPECT_EQ(render_allocations::counted(), before) << "renders, a new stream, a pause";
}

TEST(AudioOutputOpen, AThreadThatCannotStartIsAConfigurationError) {
  Rendering r;
  r.out.set_thread_starter([](std::string, std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
  });
  const std::string text = "platform configuration: Resource temporarily unavailable";
  EXPECT_EQ(std::get<std::string>(r.out.open_running()), text);
  EXPECT_EQ(std::get<std::string>(r.out.open_paused()), text) << "only an unavailable device is left for later";
  EXPECT_FALSE(r.out.clock_handle()->is_running());
  EXPECT_TRUE(std::holds_alternative<DeviceUnchanged>(r.out.reopen_if_device_changed())) << "no retry is due";
}

}  // namespace
