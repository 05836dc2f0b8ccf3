// The equalizer against ffmpeg's biquad filters on a sweep, its bypass, cross-fades, format
// ramps and limiter; night mode's fade.
#include "zandrel/player_core/equalizer.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>

#include "common/ffmpeg_tool.h"
#include "common/signal_analysis.h"

namespace {

using namespace zandrel::player_core;
namespace ts = testing_support;

ts::TempDir& dir() {
  static ts::TempDir d("velmora-eq");
  return d;
}

// A 20 Hz to 20 kHz sweep at amplitude 0.25, stereo 48 kHz, made once.
const std::vector<float>& sweep() {
  static const std::vector<float> samples = [] {
    const auto path = dir() / "sweep.raw";
    EXPECT_EQ(ts::runFfmpeg({"-f", "lavfi", "-i", "aevalsrc=0.25*sin(2*PI*(20*t+4995*t*t)):s=48000:d=2", "-ac", "2",
                             "-f", "f32le", path.string()}),
              "");
    return ts::readRawSamples<float>(path);
  }();
  return samples;
}

AudioEqualizerSettings bands(std::initializer_list<std::pair<int, float>> gains, bool enabled = true,
                             bool dialogue = false) {
  AudioEqualizerSettings s;
  for (auto [i, g] : gains) s.bands_db[static_cast<size_t>(i)] = g;
  s.enabled = enabled;
  s.dialogue_boost = dialogue;
  return s;
}

struct ChainCase {
  const char* name;
  AudioEqualizerSettings settings;
  std::string ffmpeg_chain;
};

class EqualizerAgainstFfmpeg : public testing::TestWithParam<ChainCase> {};

TEST_P(EqualizerAgainstFfmpeg, SweepMatchesTheBiquadChain) {
  const auto& in = sweep();
  const auto src = dir() / "sweep.raw";
  const auto ref_path = dir() / (std::string(GetParam().name) + ".f64");
  ASSERT_EQ(ts::runFfmpeg({"-f", "f32le", "-ar", "48000", "-ac", "2", "-i", src.string(), "-af",
                           GetParam().ffmpeg_chain, "-f", "f64le", "-c:a", "pcm_f64le", ref_path.string()}),
            "");
  const auto ref = ts::readRawSamples<double>(ref_path);
  ASSERT_EQ(ref.size(), in.size());
  Equalizer eq;
  eq.request(GetParam().settings);
  std::vector<float> out = in;
  for (size_t at = 0; at < out.size(); at += 2048)
    eq.process(out.data() + at, std::min<size_t>(2048, out.size() - at), 48000, 2, 1.0f);
  double worst = 0;
  for (size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::fabs(out[i] - ref[i]));
  EXPECT_LT(worst, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Chains, EqualizerAgainstFfmpeg,
    testing::Values(ChainCase{"three_bands", bands({{1, 6.0f}, {5, -9.0f}, {8, 4.5f}}),
                              "equalizer=f=62:t=q:w=1.41421356:g=6:r=f64,equalizer=f=1000:t=q:w=1.41421356:g=-9:r=f64,"
                              "equalizer=f=8000:t=q:w=1.41421356:g=4.5:r=f64"},
                    ChainCase{"dialogue_only", bands({{3, 6.0f}}, false, true),
                              "lowshelf=f=155:t=s:w=1:g=-6:r=f64,equalizer=f=1800:t=q:w=0.85:g=4.5:r=f64"},
                    ChainCase{"bands_and_dialogue", bands({{0, -3.0f}, {9, 2.0f}}, true, true),
                              "equalizer=f=31:t=q:w=1.41421356:g=-3:r=f64,equalizer=f=16000:t=q:w=1.41421356:g=2:r=f64,"
                              "lowshelf=f=155:t=s:w=1:g=-6:r=f64,equalizer=f=1800:t=q:w=0.85:g=4.5:r=f64"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Equalizer, FlatSettingsLeaveBlocksBitForBit) {
  Equalizer eq;
  eq.request(bands({}));
  std::vector<float> first = {0.1f, -0.7f, 1.5f, -3.0f};
  const auto first_copy = first;
  eq.process(first.data(), first.size(), 48000, 2, 2.0f);
  EXPECT_EQ(std::memcmp(first.data(), first_copy.data(), first.size() * sizeof(float)), 0) << "no limiter either";
  std::vector<float> second = {std::numeric_limits<float>::quiet_NaN(), 4.0f, 0.5f};
  std::vector<uint32_t> bits(3);
  std::memcpy(bits.data(), second.data(), 12);
  eq.process(second.data(), second.size(), 48000, 2, 1.0f);
  std::vector<uint32_t> after(3);
  std::memcpy(after.data(), second.data(), 12);
  EXPECT_EQ(bits, after) << "a bypassed block is not touched at all";
}

TEST(Equalizer, BandsAtOrAboveHalfTheRateAreLeftOut) {
  const struct {
    uint32_t rate;
    size_t filters;
  } cases[] = {{48000, 10}, {32000, 9}, {22050, 9}, {8000, 7}};
  for (const auto& c : cases) {
    Equalizer eq;
    AudioEqualizerSettings s;
    s.enabled = true;
    s.bands_db.fill(3.0f);
    eq.request(s);
    std::vector<float> block(64, 0.0f);
    eq.process(block.data(), block.size(), c.rate, 2, 1.0f);
    EXPECT_EQ(eq.active_filters(), c.filters) << c.rate;
  }
  Equalizer eq;
  eq.request(bands({}, false, true));
  std::vector<float> block(64, 0.0f);
  eq.process(block.data(), block.size(), 48000, 2, 1.0f);
  EXPECT_EQ(eq.active_filters(), 2u) << "dialogue boost applies without the bands";
}

TEST(Equalizer, SanitisingClampsAndClearsGains) {
  AudioEqualizerSettings s = bands({{0, 20.0f}, {1, -20.0f}, {2, 5.5f}}, true, true);
  s.bands_db[3] = std::numeric_limits<float>::quiet_NaN();
  s.bands_db[4] = -std::numeric_limits<float>::infinity();
  const auto copy = sanitize_equalizer_settings(s);
  EXPECT_EQ(copy, s) << "written back and returned";
  EXPECT_EQ(s.bands_db[0], 12.0f);
  EXPECT_EQ(s.bands_db[1], -12.0f);
  EXPECT_EQ(s.bands_db[2], 5.5f);
  EXPECT_EQ(s.bands_db[3], 0.0f);
  EXPECT_EQ(s.bands_db[4], 0.0f);
  EXPECT_TRUE(s.enabled && s.dialogue_boost);
}

TEST(Equalizer, StoringEqualSettingsKeepsTheRecordAndAChangeCrossFadesOnce) {
  EqualizerSlot slot;
  store_equalizer_settings(slot, bands({{5, 3.0f}}));
  const auto first = slot.load();
  ASSERT_TRUE(first);
  store_equalizer_settings(slot, bands({{5, 3.0f}}));
  EXPECT_EQ(slot.load(), first) << "equal settings publish nothing";

  Equalizer eq;
  eq.request(*slot.load());
  std::vector<float> frame(2, 0.25f);
  for (int i = 0; i < 2000; ++i) eq.process(frame.data(), 2, 48000, 2, 1.0f);
  EXPECT_FALSE(eq.cross_fading());
  store_equalizer_settings(slot, bands({{5, 3.0f}, {6, -2.0f}}));
  ASSERT_NE(slot.load(), first);
  int fading_frames = 0, fades = 0;
  for (int i = 0; i < 4000; ++i) {
    eq.request(*slot.load());
    const bool before = eq.cross_fading();
    eq.process(frame.data(), 2, 48000, 2, 1.0f);
    if (before || eq.cross_fading()) ++fading_frames;
    if (!before && eq.cross_fading()) ++fades;
  }
  EXPECT_EQ(fades, 1);
  EXPECT_EQ(fading_frames, 960) << "20 ms at 48 kHz";
}

TEST(Equalizer, DisablingFadesToTheDrySignalThenBypasses) {
  Equalizer eq;
  eq.request(bands({{5, 9.0f}}));
  const auto& in = sweep();
  std::vector<float> block(in.begin(), in.begin() + 9600);
  eq.process(block.data(), block.size(), 48000, 2, 1.0f);
  eq.request(bands({{5, 9.0f}}, false));
  std::vector<float> fade(in.begin() + 9600, in.begin() + 9600 + 960 * 2);
  eq.process(fade.data(), fade.size(), 48000, 2, 1.0f);
  EXPECT_EQ(eq.active_filters(), 0u);
  std::vector<float> after(in.begin() + 20000, in.begin() + 24000);
  const auto copy = after;
  eq.process(after.data(), after.size(), 48000, 2, 1.0f);
  EXPECT_EQ(after, copy);
}

TEST(Equalizer, RateChangeFadesTheHeldFrameThenFadesIn) {
  const auto s = bands({{4, 6.0f}});
  Equalizer eq;
  eq.request(s);
  std::vector<float> at44(4410 * 2, 0.3f);
  eq.process(at44.data(), at44.size(), 44100, 2, 1.0f);
  const float held = at44.back();

  const auto& in = sweep();
  std::vector<float> at48(in.begin(), in.begin() + 3000 * 2);
  std::vector<float> ref = at48;
  Equalizer fresh;
  fresh.request(s);
  fresh.process(ref.data(), ref.size(), 48000, 2, 1.0f);
  eq.process(at48.data(), at48.size(), 48000, 2, 1.0f);
  auto smooth = [](double t) { return (3 - 2 * t) * t * t; };
  for (size_t n = 0; n < 3000; ++n) {
    const float got = at48[n * 2];
    if (n < 480)
      ASSERT_FLOAT_EQ(got, static_cast<float>((1 - smooth(n / 480.0)) * held)) << n;
    else if (n < 1440)
      ASSERT_NEAR(got, ref[n * 2] * smooth((n - 480) / 960.0), 1e-6) << n;
    else
      ASSERT_EQ(got, ref[n * 2]) << n;
  }
}

TEST(Equalizer, LimiterKeepsLoudOutputBelowTheVolumeCeiling) {
  Equalizer eq;
  eq.request(bands({{4, 12.0f}, {5, 12.0f}, {6, 12.0f}}));
  std::vector<float> loud(48000 * 2);
  for (size_t i = 0; i < loud.size(); ++i)
    loud[i] = 0.95f * static_cast<float>(std::sin(i / 2 * 2 * M_PI * 1000 / 48000));
  eq.process(loud.data(), loud.size(), 48000, 2, 2.0f);
  EXPECT_LT(ts::peakAbs(loud), 0.495);
  EXPECT_GT(ts::peakAbs(loud), 0.45) << "the limiter is soft, not a silencer";
}

TEST(NightMode, FadesInOverTwentyMillisecondsAndOutAgain) {
  NightModeCompressor drc;
  std::vector<float> block(960 * 2, 0.9f);
  drc.process(block.data(), block.size(), 48000, 2, true);
  EXPECT_NEAR(drc.mix(), 1.0f, 1e-4);
  EXPECT_LE(ts::peakAbs(block), 1.0);
  std::vector<float> quiet(48000 * 2, 0.05f);
  drc.process(quiet.data(), quiet.size(), 48000, 2, true);
  EXPECT_NEAR(quiet.back(), 0.05f * 1.55f, 1e-4) << "quiet passages are lifted";
  std::vector<float> off(950 * 2, 0.05f);
  drc.process(off.data(), off.size(), 48000, 2, false);
  EXPECT_TRUE(drc.active(false)) << "still fading out";
  std::vector<float> rest(20 * 2, 0.05f);
  drc.process(rest.data(), rest.size(), 48000, 2, false);
  EXPECT_FALSE(drc.active(false));
  EXPECT_EQ(rest.back(), 0.05f) << "dry once faded out";
}

}  // namespace
