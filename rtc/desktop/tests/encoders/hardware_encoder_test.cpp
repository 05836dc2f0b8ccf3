// The hardware backends as far as this machine has them (no render node under Xvfb, no encode
// driver, no maker's runtime): their initialisation lines and the values they compute; the
// HEVC probe's tables, its two-second bound and its thread; the factory's use of the probe.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <thread>

#include "encoder_test_support.h"
#include "m1/desktop/amf_encoder.h"
#include "m1/desktop/desktop_encoder.h"
#include "m1/desktop/hevc_probe.h"
#include "m1/desktop/mf_hardware_encoder.h"

namespace m1 {
namespace {

using namespace std::chrono_literals;
using orvane_m0::AmfEncoder;
using orvane_m0::MfCodec;
using orvane_m0::MfHardwareEncoder;
using test::ScopedEnv;

uint32_t candidates_here(MfCodec codec) {
  uint32_t n = 0;
  for (const auto& node : orvane_m0::mf_render_nodes())
    n += static_cast<uint32_t>(orvane_m0::mf_enumerate_node(node, codec).size());
  return n;
}

TEST(MfHardwareEncoderInit, GpuInputWithoutDeviceAndTheFullSearch) {
  {
    MfHardwareEncoder gpu(MfCodec::kH264, 256, 52, false);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(gpu.initialize(1280, 720, 30, 3000000));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "MF: DXGI DeviceManager setup failed\n");
  }
  for (MfCodec codec : {MfCodec::kH264, MfCodec::kHevc}) {
    MfHardwareEncoder memory(codec, codec == MfCodec::kHevc ? 1 : 256, 0, true);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(memory.initialize(1280, 720, 30, 3000000));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("MF: none of " + std::to_string(candidates_here(codec)) +
                       " hardware transforms accepted the configuration (all)\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("rtc_mf_encoder "), std::string::npos);
  }
  // At or after the deadline nothing is searched.
  MfHardwareEncoder late(MfCodec::kHevc, 1, 153, true, std::nullopt, MfHardwareEncoder::Clock::now() - 1ms);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(late.initialize(1920, 1080, 60, 8000000));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(AmfEncoderInit, FrameRateFirstThenOnlyTheInstalledRuntime) {
  AmfEncoder zero(false, true, false, false);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(zero.initialize(1920, 1080, 0, 8000000));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "AMF: frame rate must be greater than zero\n");

  const std::string path = orvane_m0::amf_runtime_path();
  EXPECT_EQ(path.front(), '/');
  EXPECT_NE(path.find("/libamfrt64.so.1"), std::string::npos);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) GTEST_SKIP() << "the runtime is installed here";
  // Neither the library search path nor a file of that name in the working folder is used.
  ScopedEnv search("LD_LIBRARY_PATH", ".");
  AmfEncoder amf(false, false, true, false);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(amf.initialize(1920, 1080, 60, 8000000));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "AMF: installed runtime load failed (2)\n");
}

TEST(AmfEncoderValues, RateLimitsAndIdrCadence) {
  using L = orvane_m0::AmfRateLimits;
  EXPECT_EQ(orvane_m0::amf_hevc_rate_limits(80000000, 120), (L{1600000, 1000000}));  // 666,666-bit frames, clamped
  EXPECT_EQ(orvane_m0::amf_hevc_rate_limits(20000000, 120), (L{499998, 333332}));
  EXPECT_EQ(orvane_m0::amf_hevc_rate_limits(5000000, 120), (L{360000, 240000}));
  EXPECT_EQ(orvane_m0::amf_h264_4k_rate_limits(45000000, 60), (L{3600000, 2400000}));  // from 4.5M and 3M
  EXPECT_EQ(orvane_m0::amf_h264_4k_rate_limits(12000000, 60), (L{1200000, 800000}));
  for (uint64_t frame : {0, 600, 1200}) EXPECT_TRUE(orvane_m0::amf_idr_due(frame, 60, false)) << frame;
  for (uint64_t frame : {1, 599, 601}) EXPECT_FALSE(orvane_m0::amf_idr_due(frame, 60, false)) << frame;
  EXPECT_TRUE(orvane_m0::amf_idr_due(601, 60, true));
}

TEST(AmfEncoderValues, PropertyTables) {
  using orvane_m0::AmfProperty;
  auto find = [](const std::vector<AmfProperty>& t, const std::string& name) -> const AmfProperty* {
    for (const auto& p : t)
      if (p.name == name) return &p;
    return nullptr;
  };
  const auto h264 = orvane_m0::amf_h264_properties({1920, 1080, 60, 8000000, false, true, false});
  EXPECT_EQ(h264.front().name, "Usage");
  EXPECT_EQ(find(h264, "IDRPeriod")->value, orvane_m0::AmfValue{int64_t{600}});
  EXPECT_EQ(find(h264, "Profile")->label, "AVC High profile");
  EXPECT_NE(find(h264, "CABACEnable"), nullptr);
  EXPECT_EQ(find(h264, "VBVBufferSize"), nullptr);  // neither weak nor 4K
  const auto weak = orvane_m0::amf_h264_properties({1280, 720, 30, 1200000, true, false, false});
  EXPECT_EQ(find(weak, "VBVBufferSize")->value, orvane_m0::AmfValue{int64_t{100000}});
  EXPECT_EQ(find(weak, "MaxAUSize")->value, orvane_m0::AmfValue{int64_t{120000}});
  EXPECT_EQ(find(weak, "HalfPixel")->value, orvane_m0::AmfValue{false});
  EXPECT_EQ(find(weak, "Profile")->value, orvane_m0::AmfValue{int64_t{256}});
  const auto uhd = orvane_m0::amf_h264_properties({3840, 2160, 60, 45000000, false, false, false});
  EXPECT_FALSE(find(uhd, "HighMotionQualityBoostEnable")->required);
  EXPECT_EQ(find(uhd, "VBVBufferSize")->value, orvane_m0::AmfValue{int64_t{3600000}});

  const auto hevc60 = orvane_m0::amf_hevc_properties({3840, 2160, 60, 45000000, false, false, false});
  EXPECT_EQ(find(hevc60, "HevcProfileLevel")->value, orvane_m0::AmfValue{int64_t{153}});
  EXPECT_EQ(find(hevc60, "HevcVBVBufferSize"), nullptr);  // never at 60 fps
  EXPECT_EQ(find(hevc60, "HevcColorBitDepth"), nullptr);
  const auto hevc120 = orvane_m0::amf_hevc_properties({3840, 2160, 120, 80000000, false, false, true});
  EXPECT_EQ(find(hevc120, "HevcProfileLevel")->value, orvane_m0::AmfValue{int64_t{156}});
  EXPECT_EQ(find(hevc120, "HevcProfile")->value, orvane_m0::AmfValue{int64_t{2}});
  EXPECT_EQ(find(hevc120, "HevcMaxAUSize")->value, orvane_m0::AmfValue{int64_t{1000000}});
}

// The HEVC limits above 60 fps are set once per value; a refused one is not remembered.
TEST(AmfEncoderValues, HevcRateLimitsAreSetOnce) {
  AmfEncoder amf(false, false, true, false);
  testing::internal::CaptureStderr();
  amf.initialize(3840, 2160, 120, 80000000);  // stores the frame rate, then fails to load
  testing::internal::GetCapturedStderr();
  std::vector<std::pair<std::string, int64_t>> set;
  int result = 0;
  auto setter = [&](const char* name, int64_t value) {
    set.emplace_back(name, value);
    return result;
  };
  EXPECT_TRUE(amf.apply_hevc_rate_limits(80000000, setter));
  EXPECT_TRUE(amf.apply_hevc_rate_limits(80000000, setter));
  EXPECT_TRUE(amf.apply_hevc_rate_limits(90000000, setter));  // clamped to the same limits
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[0], (std::pair<std::string, int64_t>{"HevcVBVBufferSize", 1600000}));
  EXPECT_EQ(set[1], (std::pair<std::string, int64_t>{"HevcMaxAUSize", 1000000}));
  result = 5;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(amf.apply_hevc_rate_limits(20000000, setter));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "AMF: HEVC VBV failed (5)\n");
  result = 0;
  EXPECT_TRUE(amf.apply_hevc_rate_limits(20000000, setter));
  EXPECT_EQ(set.size(), 6u);  // tried again after the refusal
}

TEST(HevcProbeTables, LevelForRateAndBitRateCeilings) {
  struct Level {
    uint32_t w, h, fps, level;
  } levels[] = {{1920, 1080, 60, 123},  {2560, 1440, 60, 150}, {3840, 2160, 60, 153},
                {3840, 2160, 120, 156}, {1920, 1080, 64, 123}, {1920, 1080, 65, 150}};
  for (const auto& c : levels)
    EXPECT_EQ(hevc_level_for_rate(c.w, c.h, c.fps), c.level) << c.w << "x" << c.h << "@" << c.fps;
  struct Rate {
    uint8_t level;
    uint32_t main, high;
  } rates[] = {
      {186, 60000000, 80000000}, {156, 60000000, 80000000}, {155, 40000000, 80000000}, {153, 40000000, 80000000},
      {152, 25000000, 80000000}, {150, 25000000, 80000000}, {149, 20000000, 50000000}, {123, 20000000, 50000000},
      {122, 12000000, 30000000}, {120, 12000000, 30000000}, {119, 10000000, 10000000}, {93, 10000000, 10000000},
      {92, 6000000, 6000000},    {90, 6000000, 6000000},    {89, 1500000, 1500000},    {0, 1500000, 1500000}};
  for (const auto& c : rates) {
    EXPECT_EQ(hevc_max_bitrate_for_level(c.level, false), c.main) << int{c.level};
    EXPECT_EQ(hevc_max_bitrate_for_level(c.level, true), c.high) << int{c.level};
  }
}

TEST(HevcProbeTables, ModesToTryFromTheDisplays) {
  auto display = [](int32_t w, int32_t h, uint32_t hz) {
    DisplayInfo d;
    d.left = 100;
    d.top = 50;
    d.right = 100 + w;
    d.bottom = 50 + h;
    d.refresh_hz = hz;
    return d;
  };
  struct Case {
    const char* name;
    std::vector<DisplayInfo> displays;
    uint32_t modes;
  } cases[] = {
      {"none", {}, 1},
      {"1920x1080", {display(1920, 1080, 60)}, 1},
      {"portrait 1080x1920", {display(1080, 1920, 60)}, 1},
      {"1920x1200", {display(1920, 1200, 60)}, 2},
      {"2560x1440", {display(2560, 1440, 144)}, 2},
      {"3840x2160@60", {display(3840, 2160, 60)}, 3},
      {"3840x2160@144", {display(3840, 2160, 144)}, 4},
      {"3840x2160@118", {display(3840, 2160, 118)}, 3},
      {"3840x2160@119", {display(3840, 2160, 119)}, 4},
      {"3840x2160, rate unknown", {display(3840, 2160, 0)}, 3},
      {"the largest of several", {display(1920, 1080, 240), display(2560, 1440, 60)}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(mf_modes_to_try(c.displays), c.modes) << c.name;
}

TEST(HevcProbeTables, TestPicturesMoveTheirBrightBand) {
  const auto far = ProbeClock::now() + 1h;
  const auto pictures = mf_probe_pictures(320, 64, far);
  ASSERT_EQ(pictures.size(), 4u);
  for (size_t t = 0; t < 4; ++t) {
    const Nv12Buffer& p = pictures[t];
    const uint8_t* y = p.image().y;
    const uint8_t* uv = p.image().uv;
    EXPECT_TRUE(std::all_of(uv, uv + 320 * 32, [](uint8_t v) { return v == 128; }));
    const int32_t offset = static_cast<int32_t>(64 * t);
    for (int32_t row : {0, 5, 8, 63})
      for (int32_t x = 0; x < 320; x += 7) {
        const int32_t block = x / 16 * 16, computed = row / 8 * 8;
        const uint8_t want = (block + offset) % 320 < 320 / 3 ? 210 : (block / 16 + computed / 8) % 3 ? 45 : 112;
        ASSERT_EQ(y[row * 320 + x], want) << t << " " << row << " " << x;
      }
  }
  EXPECT_TRUE(mf_probe_pictures(320, 64, ProbeClock::now() - 1ms).empty());
}

// A body that blocks until the test lets it go, and tells when it has ended.
struct HeldBody {
  std::mutex m;
  std::condition_variable cv;
  bool released = false, ended = false;
  MfProbeBody body(std::optional<MfHevcProbeResult> publish_late) {
    return [this, publish_late](MfProbeSink& sink) {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return released; });
      lock.unlock();
      if (publish_late) sink.publish(*publish_late);
      std::lock_guard done(m);
      ended = true;
      cv.notify_all();
    };
  }
  void release_and_wait_end() {
    std::unique_lock lock(m);
    released = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return ended; }));
  }
};

MfHevcProbeResult one_mode() {
  MfHevcProbeResult r;
  r.modes[0] = MfHevcModeResult{{"HEVCMain/EncSlice", "/dev/dri/renderD128"}, 40000000, 153, true};
  r.count = 1;
  return r;
}

TEST(HevcProbeBound, ABodyThatEndsIsWaitedForAndItsResultKept) {
  auto result = bounded_mf_probe(ProbeClock::now() + 60s, [](MfProbeSink& sink) { sink.publish(one_mode()); });
  EXPECT_EQ(result.count, 1u);
  ASSERT_TRUE(result.modes[0]);
  EXPECT_EQ(result.modes[0]->max_bitrate_bps, 40000000u);
  // A body that throws ends the wait too, with what it published before.
  result = bounded_mf_probe(ProbeClock::now() + 60s, [](MfProbeSink& sink) {
    sink.publish(one_mode());
    throw std::runtime_error("driver");
  });
  EXPECT_EQ(result.count, 1u);
}

// A thread that publishes once the deadline has passed (it ran late, the caller has stopped
// waiting) never changes the result: here the body runs before the wait even starts.
TEST(HevcProbeBound, WhatIsPublishedAfterTheDeadlineIsNotWritten) {
  const ProbeThreadStarter inline_start = [](std::function<void()> run) { run(); };
  const auto before = bounded_mf_probe(
      ProbeClock::now() + 60s, [](MfProbeSink& s) { s.publish(one_mode()); }, inline_start);
  EXPECT_EQ(before.count, 1u);
  const auto late = bounded_mf_probe(
      ProbeClock::now() - 1ms, [](MfProbeSink& s) { s.publish(one_mode()); }, inline_start);
  EXPECT_EQ(late.count, 0u);
  EXPECT_FALSE(late.modes[0]);
}

// An encoder of scripted answers for the accept test's limits; it never hands out a picture
// unless told to, so these cases end before any bitstream is looked at.
class ScriptedEncoder final : public orvane_m0::IEncoder {
 public:
  enum class Answer { kAcceptNoOutput, kRefuseAwaiting, kFail, kOutputWithoutInput };
  explicit ScriptedEncoder(Answer a) : answer_(a) {}
  bool initialize(uint32_t, uint32_t, uint32_t, uint32_t) override { return true; }
  bool encode(const Nv12Image&, uint64_t, bool, orvane_m0::EncodedFrame& out) override {
    ++encodes;
    out = {};
    switch (answer_) {
      case Answer::kAcceptNoOutput:
        out.input_accepted = out.awaiting_input = true;
        return false;
      case Answer::kRefuseAwaiting:
        out.awaiting_input = true;
        return false;
      case Answer::kFail:
        return false;
      case Answer::kOutputWithoutInput:
        out.data = {0, 0, 0, 1, 0x26, 0x01, 0xAF};
        return true;
    }
    return false;
  }
  bool set_bitrate(uint32_t) override { return true; }
  uint32_t encodes = 0;

 private:
  Answer answer_;
};

TEST(HevcMotionTestLimits, InputsHeldBackOrTooFewOutputsReject) {
  using A = ScriptedEncoder::Answer;
  struct Case {
    const char* name;
    A answer;
    uint32_t fps;
    bool deadline_passed;
    const char* rejection;
    uint32_t encodes;
  } cases[] = {
      {"six inputs taken without an output", A::kAcceptNoOutput, 60, false, "outputs held back", 6},
      {"the same above 60 fps", A::kAcceptNoOutput, 120, false, "outputs held back", 6},
      {"36 inputs at 60 fps", A::kRefuseAwaiting, 60, false, "too few outputs", 36},
      {"66 inputs above 60 fps", A::kRefuseAwaiting, 120, false, "too few outputs", 66},
      {"a failed encode", A::kFail, 60, false, "encode failed", 1},
      {"an output no input was taken for", A::kOutputWithoutInput, 60, false, "output without input", 1},
      {"the deadline already passed", A::kAcceptNoOutput, 60, true, "deadline", 0},
  };
  const auto pictures = mf_probe_pictures(64, 64, ProbeClock::now() + 1h);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEncoder encoder(c.answer);
    MfHevcModeResult row;
    const char* why = nullptr;
    testing::internal::CaptureStderr();
    const bool accepted = mf_motion_test(
        encoder, {1920, 1080, c.fps}, pictures, c.deadline_passed ? ProbeClock::now() - 1ms : ProbeClock::now() + 1h,
        {"k", "n"}, row, [] { return int64_t{0}; }, &why);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(accepted);
    EXPECT_STREQ(why, c.rejection);
    EXPECT_EQ(encoder.encodes, c.encodes);
  }
}

// A hanging driver: the probe returns after its two seconds with nothing; what the late thread
// publishes afterwards is not written, and the thread ends safely on its own.
TEST(HevcProbeBound, AHangingBodyReturnsAfterTwoSeconds) {
  HeldBody held;
  testing::internal::CaptureStdout();
  const auto started = std::chrono::steady_clock::now();
  const MfHevcProbeResult result = probe_mf_hevc("", held.body(one_mode()));
  const auto took = std::chrono::steady_clock::now() - started;
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_GE(took, 2000ms);
  EXPECT_LT(took, 2300ms + 2s);  // the upper bound is the machine's load, not the probe
  EXPECT_EQ(result.count, 0u);
  EXPECT_EQ(out.rfind("rtc_mf_hevc_probe tiers=0 elapsed_ms=", 0), 0u) << out;
  const long long ms = std::atoll(out.c_str() + std::strlen("rtc_mf_hevc_probe tiers=0 elapsed_ms="));
  EXPECT_GE(ms, 2000);
  held.release_and_wait_end();
}

// A probe thread that cannot start must not end the host: the probe finds nothing, says so, and
// the factory offers H.264 only.
TEST(HevcProbeBound, AFailedThreadStartLeavesCountZero) {
  const ProbeThreadStarter failing = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  EXPECT_THROW(bounded_mf_probe(ProbeClock::now() + 1s, nullptr, failing), std::system_error);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  MfHevcProbeResult result;
  EXPECT_NO_THROW(result = probe_mf_hevc("", nullptr, failing));
  const std::string out = testing::internal::GetCapturedStdout(), err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result.count, 0u);
  EXPECT_EQ(out.rfind("rtc_mf_hevc_probe tiers=0 elapsed_ms=", 0), 0u) << out;
  EXPECT_NE(err.find("rtc_mf_hevc_probe_failed reason=thread_start"), std::string::npos) << err;

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ScopedEnv env("M1_WIN_ENCODER", nullptr);
  DesktopEncoderFactory factory({}, nullptr, [&] { return probe_mf_hevc("", nullptr, failing); });
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(factory.hevc_caps().count, 0u);
  for (const auto& f : factory.supported_formats()) EXPECT_EQ(f.name, "H264");
  EXPECT_NE(factory.create(factory.supported_formats().at(0)), nullptr);
}

TEST(DesktopEncoderFactoryProbe, RunsOnceUnlessSoftwareOrTheSettingsExcludeIt) {
  struct Case {
    const char* encoder;
    const char* codec;
    const char* depth;
    int probes;
  } cases[] = {
      {nullptr, nullptr, nullptr, 1},    {"mf", nullptr, nullptr, 1},       {"mf-only", nullptr, nullptr, 1},
      {"software", nullptr, nullptr, 0}, {"Software", nullptr, nullptr, 1}, {nullptr, "h264", nullptr, 0},
      {nullptr, nullptr, "10", 0},       {nullptr, "h265", "8", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.encoder ? c.encoder : "-") + " " + (c.codec ? c.codec : "-") + " " +
                 (c.depth ? c.depth : "-"));
    ScopedEnv e("M1_WIN_ENCODER", c.encoder), v("M1_VIDEO_CODEC", c.codec), d("M1_COLOR_DEPTH", c.depth);
    int probes = 0;
    DesktopEncoderFactory factory({}, nullptr, [&] {
      ++probes;
      return MfHevcProbeResult{};
    });
    EXPECT_EQ(probes, c.probes);
  }
}

// Modes that passed offer HEVC and set the HEVC caps of the profile from their rows.
TEST(DesktopEncoderFactoryProbe, PassedModesOfferHevcAndSetTheCaps) {
  ScopedEnv e("M1_WIN_ENCODER", nullptr), v("M1_VIDEO_CODEC", nullptr), d("M1_COLOR_DEPTH", nullptr);
  struct Case {
    uint32_t count;
    std::vector<std::string> formats;
    ProfileCaps caps_60, caps_120;
  } cases[] = {
      {0, {"H264", "H264"}, {}, {}},
      {1, {"H265:153", "H264", "H264"}, {25000000, 60, 1080, true}, {0, 120, 2160, false}},
      {3, {"H265:153", "H264", "H264"}, {60000000, 60, 2160, true}, {0, 120, 2160, false}},
      {4, {"H265:156", "H264", "H264"}, {60000000, 60, 2160, true}, {80000000, 120, 2160, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    MfHevcProbeResult probed;
    const uint32_t ceilings[] = {25000000, 40000000, 60000000, 80000000};
    for (uint32_t i = 0; i < c.count; ++i) probed.modes[i] = MfHevcModeResult{{"k", "n"}, ceilings[i], 153, false};
    if (c.count > 2) probed.modes[2]->max_bitrate_bps = 60000000;
    probed.count = c.count;
    DesktopEncoder::Shared shared{std::make_shared<QualityProfile>(), nullptr, nullptr};
    DesktopEncoderFactory factory(shared, nullptr, [&] { return probed; });
    std::vector<std::string> names;
    for (const auto& f : factory.supported_formats())
      names.push_back(f.name == "H265" ? "H265:" + f.parameters.at("level-id") : f.name);
    EXPECT_EQ(names, c.formats);
    auto same = [](const ProfileCaps& a, const ProfileCaps& b) {
      return a.bitrate_limit == b.bitrate_limit && a.fps_limit == b.fps_limit && a.height_limit == b.height_limit &&
             a.active == b.active;
    };
    std::lock_guard lock(shared.quality->lock);
    if (c.count == 0) {
      EXPECT_FALSE(shared.quality->hevc_caps_60.active);
    } else {
      EXPECT_TRUE(same(shared.quality->hevc_caps_60, c.caps_60));
      EXPECT_TRUE(same(shared.quality->hevc_caps_120, c.caps_120));
    }
  }
}

}  // namespace
}  // namespace m1
