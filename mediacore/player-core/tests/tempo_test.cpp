// The tempo stretcher on tones and clicks made by ffmpeg's aevalsrc.
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <set>

#include "common/ffmpeg_tool.h"
#include "common/signal_analysis.h"
#include "zandrel/player_core/scaletempo2.h"

namespace {

using zandrel::player_core::TempoStretcher;
namespace ts = testing_support;

constexpr uint32_t kRate = 48000;

// Stereo f32 at 48 kHz of an aevalsrc expression, made once per expression.
const std::vector<float>& fixture(const std::string& expr, double seconds) {
  static ts::TempDir dir("velmora-tempo");
  static std::map<std::string, std::vector<float>> made;
  auto& samples = made[expr];
  if (samples.empty()) {
    const auto path = dir / ("f" + std::to_string(made.size()) + ".raw");
    const std::string err =
        ts::runFfmpeg({"-f", "lavfi", "-i", "aevalsrc=" + expr + ":s=48000:d=" + std::to_string(seconds), "-ac", "2",
                       "-f", "f32le", path.string()});
    EXPECT_EQ(err, "");
    samples = ts::readRawSamples<float>(path);
  }
  return samples;
}

// Feeds the input in 1024-frame blocks, then flushes.
std::vector<float> stretch(const std::vector<float>& in, uint32_t speed, uint16_t channels = 2) {
  TempoStretcher t(kRate, channels, speed);
  std::vector<float> out;
  const size_t block = 1024 * channels;
  for (size_t at = 0; at < in.size(); at += block)
    t.process(in.data() + at, std::min(block, in.size() - at), false, out);
  t.process(nullptr, 0, true, out);
  return out;
}

TEST(TempoStretcher, FullSpeedPassesEverySampleUnchanged) {
  std::vector<float> in = {0.5f, -2.0f, std::numeric_limits<float>::quiet_NaN(), 3.0f, 0.25f};
  TempoStretcher t(kRate, 2, 100);
  std::vector<float> out;
  t.process(in.data(), in.size(), false, out);
  ASSERT_EQ(out.size(), 4u) << "the trailing partial frame is ignored";
  EXPECT_EQ(std::memcmp(out.data(), in.data(), 4 * sizeof(float)), 0);
}

struct SpeedCase {
  uint32_t speed;
};
class TempoSpeeds : public testing::TestWithParam<SpeedCase> {};

TEST_P(TempoSpeeds, ToneKeepsItsPitchAndLengthFollowsTheSpeed) {
  const uint32_t p = GetParam().speed;
  const auto& in = fixture("0.5*sin(2*PI*440*t)", 2.0);
  const auto out = stretch(in, p);
  const uint64_t in_frames = in.size() / 2;
  const uint64_t out_frames = out.size() / 2;
  const size_t window = kRate / 50;
  EXPECT_NEAR(static_cast<double>(out_frames), static_cast<double>(in_frames * 100 / p), static_cast<double>(window));
  const auto left = ts::channelOf(out, 2);
  const auto peak = ts::fftPeak(left, kRate);
  EXPECT_NEAR(peak.hz(), 440.0, peak.binHz) << "speed " << p;
  for (float v : out) ASSERT_TRUE(v >= -1.0f && v <= 1.0f);
}

// A 5 ms 2 kHz burst every 100 ms. A burst comes out near k x 100 x 100 / p ms: off by at most
// the search radius in input time plus one window. Between windows the stretcher skips
// (p - 100) / 100 windows of input, so short bursts may be skipped, never moved further.
TEST_P(TempoSpeeds, ClicksComeOutOnTheScaledGrid) {
  const uint32_t p = GetParam().speed;
  const auto& in = fixture("if(lt(mod(t\\,0.1)\\,0.005)\\,0.8*sin(2*PI*2000*t)\\,0)", 2.0);
  const auto left = ts::channelOf(stretch(in, p), 2);
  std::vector<double> onsets;
  size_t quiet = kRate;
  for (size_t i = 0; i < left.size(); ++i) {
    if (std::fabs(left[i]) > 0.2f) {
      if (quiet >= kRate / 200) onsets.push_back(static_cast<double>(i) * 1000.0 / kRate);
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  const double spacing = 100.0 * 100.0 / p;
  const double tolerance = 20.0 + 12.0 * 100.0 / p;
  std::set<long> seen;
  for (double t : onsets) {
    const long k = std::lround(t / spacing);
    EXPECT_LE(std::fabs(t - static_cast<double>(k) * spacing), tolerance) << "onset at " << t << " ms, speed " << p;
    seen.insert(k);
  }
  if (p < 100) {
    EXPECT_EQ(seen.size(), 20u) << "slowing down skips nothing";
  } else {
    EXPECT_GE(seen.size(), 20u * 100 / p) << "the stretcher keeps 100 / p of its input";
  }
}

INSTANTIATE_TEST_SUITE_P(Speeds, TempoSpeeds, testing::Values(SpeedCase{50}, SpeedCase{200}, SpeedCase{400}),
                         [](const auto& info) { return std::to_string(info.param.speed); });

TEST(TempoStretcher, NonFiniteInputBecomesSilence) {
  std::vector<float> in(9600 * 2, std::numeric_limits<float>::quiet_NaN());
  for (size_t i = 0; i < in.size(); i += 3) in[i] = std::numeric_limits<float>::infinity();
  const auto out = stretch(in, 150);
  ASSERT_FALSE(out.empty());
  for (float v : out) ASSERT_EQ(v, 0.0f);
}

TEST(TempoStretcher, FlushGivesExactlyTheOwedFrames) {
  for (uint32_t p : {25u, 75u, 150u, 333u}) {
    TempoStretcher t(kRate, 2, p);
    std::vector<float> in(12345 * 2, 0.1f), out;
    t.process(in.data(), in.size() + 1, false, out);
    const uint64_t before = out.size() / 2;
    const uint64_t target = 12345ull * 100 / p;
    ASSERT_LE(before, target);
    t.process(nullptr, 0, true, out);
    EXPECT_EQ(out.size() / 2, target) << "speed " << p;
    t.process(nullptr, 0, true, out);
    EXPECT_EQ(out.size() / 2, target) << "a second flush owes nothing";
  }
}

TEST(TempoStretcher, FirstWindowIsCopiedWithoutCrossFade) {
  const auto& in = fixture("0.5*sin(2*PI*440*t)", 2.0);
  TempoStretcher t(kRate, 2, 200);
  std::vector<float> out;
  t.process(in.data(), in.size(), false, out);
  ASSERT_GE(out.size(), t.window() * 2);
  for (size_t i = 0; i < t.window() * 2; ++i) ASSERT_EQ(out[i], in[i]) << i;
}

}  // namespace
