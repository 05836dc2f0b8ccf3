#include "m1/video_codec_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <vector>

namespace m1 {
namespace {

class EnvGuard {
 public:
  EnvGuard() { clear(); }
  ~EnvGuard() { clear(); }
  static void set(const char* name, const char* value) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }

 private:
  static void clear() {
    ::unsetenv("M1_VIDEO_CODEC");
    ::unsetenv("M1_COLOR_DEPTH");
    ::unsetenv("M1_WIN_P010_EXPERIMENT");
  }
};

TEST(VideoCodecSettings, EnvironmentReadsExactValues) {
  EnvGuard guard;
  struct Case {
    const char* value;
    int codec;
    int depth;
  };
  const Case cases[] = {{nullptr, 0, 0}, {"", 0, 0},  {"h264", 1, 0}, {"h265", 2, 0}, {"H264", 0, 0},
                        {"h264 ", 0, 0}, {"8", 0, 1}, {"10", 0, 2},   {"08", 0, 0},   {"auto", 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EnvGuard::set("M1_VIDEO_CODEC", c.value);
    EnvGuard::set("M1_COLOR_DEPTH", c.value);
    EXPECT_EQ(video_codec_from_env(), c.codec);
    EXPECT_EQ(color_depth_from_env(), c.depth);
  }
}

std::vector<std::string> names(const std::vector<SdpVideoFormat>& formats) {
  std::vector<std::string> out;
  for (const auto& f : formats) {
    std::string s = f.name;
    for (const auto& key : {"profile-id", "level-id", "profile-level-id"}) {
      auto it = f.parameters.find(key);
      if (it != f.parameters.end()) s += ":" + it->second;
    }
    out.push_back(s);
  }
  return out;
}

TEST(VideoCodecSettings, DesktopFormatListTable) {
  using V = std::vector<std::string>;
  const V h264 = {"H264:640034", "H264:42e034"};
  struct Case {
    bool main, main10;
    int codec, depth;
    bool level156;
    V expected;
  };
  const Case cases[] = {
      {true, false, 0, 0, true, {"H265:1:156", "H264:640034", "H264:42e034"}},
      {true, true, 0, 0, false, {"H265:2:153", "H265:1:153", "H264:640034", "H264:42e034"}},
      {true, true, 0, 2, false, {"H265:2:153"}},
      {true, false, 0, 2, false, {}},
      {true, true, 0, 1, false, {"H265:1:153", "H264:640034", "H264:42e034"}},
      {true, true, 1, 2, false, h264},
      {true, true, 2, 0, true, {"H265:2:153", "H265:1:156"}},
      {false, false, 0, 0, false, h264},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.main << c.main10 << c.codec << c.depth << c.level156);
    EXPECT_EQ(names(desktop_video_formats(c.main, c.codec, c.main10, c.depth, c.level156)), c.expected);
  }
  const auto f = desktop_video_formats(false, 0, false, 0, false);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].parameters.at("level-asymmetry-allowed"), "1");
  EXPECT_EQ(f[0].parameters.at("packetization-mode"), "1");
  EXPECT_EQ(make_hevc_format(false, true).parameters,
            (std::map<std::string, std::string>{
                {"profile-id", "1"}, {"tier-flag", "1"}, {"level-id", "156"}, {"tx-mode", "SRST"}}));
}

TEST(VideoCodecSettings, HostFormatsFromDevicesAndEnvironment) {
  EnvGuard guard;
  using V = std::vector<std::string>;
  EXPECT_EQ(names(host_video_formats(true, nullptr, 4)), (V{"H265:1:156", "H264:640034", "H264:42e034"}));
  EXPECT_EQ(names(host_video_formats(true, nullptr, 0)), (V{"H264:640034", "H264:42e034"}));
  EnvGuard::set("M1_COLOR_DEPTH", "10");
  EXPECT_EQ(names(host_video_formats(true, nullptr, 4)), V{});
  EnvGuard::set("M1_VIDEO_CODEC", "h264");
  EXPECT_EQ(names(host_video_formats(true, nullptr, 4)), (V{"H264:640034", "H264:42e034"}));
  EnvGuard::set("M1_VIDEO_CODEC", nullptr);
  std::vector<std::pair<bool, bool>> probes;
  auto probe = [&](bool main10, bool at_120) {
    probes.emplace_back(main10, at_120);
    return true;
  };
  EXPECT_EQ(names(host_video_formats(false, probe, 0)), V{"H265:2:153"});
  EXPECT_EQ(probes, (std::vector<std::pair<bool, bool>>{{true, false}}));
  EnvGuard::set("M1_COLOR_DEPTH", nullptr);
  probes.clear();
  EXPECT_EQ(names(host_video_formats(false, probe, 0)), (V{"H265:1:156", "H264:640034", "H264:42e034"}));
  EXPECT_EQ(probes, (std::vector<std::pair<bool, bool>>{{false, false}, {false, true}}));
}

TEST(VideoCodecSettings, FormatPredicates) {
  EXPECT_TRUE(is_hevc_main10(make_hevc_format(true, false)));
  EXPECT_FALSE(is_hevc_main10(make_hevc_format(false, false)));
  EXPECT_FALSE(is_hevc_main10(SdpVideoFormat{"H265", {}}));
  EXPECT_FALSE(is_hevc_main10(SdpVideoFormat{"H264", {{"profile-id", "2"}}}));
  EXPECT_TRUE(is_hevc_level156_high_tier(make_hevc_format(false, true)));
  EXPECT_FALSE(is_hevc_level156_high_tier(SdpVideoFormat{"H265", {{"level-id", "156"}, {"tier-flag", "0"}}}));
  EXPECT_FALSE(is_hevc_level156_high_tier(SdpVideoFormat{"H265", {{"level-id", "156"}}}));
}

TEST(VideoCodecSettings, FitVideoSizeTable) {
  struct Case {
    int32_t w, h;
    uint32_t limit;
    VideoSize expected;
  };
  const Case cases[] = {{5120, 2880, 2160, {3840, 2160}},
                        {2560, 1600, 1080, {1728, 1080}},
                        {1366, 768, 720, {1280, 720}},
                        {7680, 100, 2160, {3840, 50}},
                        {1921, 1081, 2160, {1920, 1080}},
                        {1920, 1080, 4320, {1920, 1080}},
                        {3, 3, 2160, {2, 2}},
                        {1, 1080, 2160, {0, 0}},
                        {1080, -5, 2160, {0, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "/" << c.limit);
    EXPECT_EQ(fit_video_size(c.w, c.h, c.limit), c.expected);
  }
}

TEST(VideoCodecSettings, PickEncodeModeTable) {
  struct Case {
    uint32_t n, w, h, fps, expected;
  };
  const Case cases[] = {{4, 1920, 1080, 60, 0}, {4, 2560, 1080, 60, 1}, {4, 1920, 1080, 90, 3}, {4, 3840, 2160, 240, 3},
                        {2, 3840, 2160, 60, 1}, {0, 1920, 1080, 60, 0}, {1, 640, 480, 30, 0},   {9, 7680, 4320, 60, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " " << c.w << "x" << c.h << "@" << c.fps);
    EXPECT_EQ(pick_encode_mode(MfHevcCapabilities{c.n}, c.w, c.h, c.fps), c.expected);
  }
}

TEST(VideoCodecSettings, InspectsHevcParameterSets) {
  // VPS, SPS (Main, High tier, level 156, with an emulation-prevention byte), PPS, IDR.
  std::vector<uint8_t> au = {0,    0,    0,    1,    0x40, 0x01, 0x0c, 0x01, 0,    0,    0,    1,    0x42, 0x01, 0x01,
                             0x21, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 156,
                             0xa0, 0,    0,    1,    0x44, 0x01, 0xc1, 0,    0,    1,    0x26, 0x01, 0xaf};
  HevcStreamInfo info = inspect_hevc_parameter_sets(au.data(), au.size());
  EXPECT_EQ(info.profile, 1);
  EXPECT_EQ(info.tier, 1);
  EXPECT_EQ(info.level, 156);
  EXPECT_EQ(info.has_vps, 1);
  EXPECT_EQ(info.has_pps, 1);
  EXPECT_EQ(info.has_idr, 1);

  // A short SPS gives zeros; junk without start codes gives nothing.
  std::vector<uint8_t> short_sps = {0, 0, 1, 0x42, 0x01, 0x01, 0x21};
  info = inspect_hevc_parameter_sets(short_sps.data(), short_sps.size());
  EXPECT_EQ(info.profile, 0);
  EXPECT_EQ(info.level, 0);
  std::vector<uint8_t> junk(64, 0xff);
  info = inspect_hevc_parameter_sets(junk.data(), junk.size());
  EXPECT_EQ(info.has_vps + info.has_pps + info.has_idr, 0);
  info = inspect_hevc_parameter_sets(nullptr, 0);
  EXPECT_EQ(info.has_idr, 0);
}

// A stream's parameter sets go once at the head of each key frame: kept when the key frame has
// them, the last ones put ahead of a key frame without, never added to a delta frame.
TEST(VideoCodecSettings, KeyFramesCarryTheirParameterSetsOnce) {
  using Bytes = std::vector<uint8_t>;
  const Bytes sps = {0, 0, 0, 1, 0x67, 0x42, 0xe0, 0x1f}, pps = {0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80};
  const Bytes other_sps = {0, 0, 0, 1, 0x67, 0x42, 0xe0, 0x0d};
  const Bytes idr = {0, 0, 0, 1, 0x65, 0xb8, 0x11, 0, 0, 1, 0x65, 0x03, 0x22};  // two slices
  const Bytes delta = {0, 0, 0, 1, 0x41, 0xe0, 0x33};
  // An SPS-shaped byte after the first slice is slice data, not a parameter set.
  const Bytes late = {0, 0, 1, 0x65, 0xb8, 0x11, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xce};
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Step {
    Bytes in;
    bool key;
    Bytes out;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"key frames with their own sets",
       {{cat({sps, pps, idr}), true, cat({sps, pps, idr})},
        {cat({other_sps, pps, idr}), true, cat({other_sps, pps, idr})}}},
      {"a key frame without sets gets the last ones",
       {{cat({sps, pps, idr}), true, cat({sps, pps, idr})},
        {delta, false, delta},
        {idr, true, cat({sps, pps, idr})},
        {cat({other_sps, pps, idr}), true, cat({other_sps, pps, idr})},
        {idr, true, cat({other_sps, pps, idr})}}},
      {"nothing known yet", {{idr, true, idr}, {delta, false, delta}}},
      {"a delta frame with sets keeps them, and they are remembered",
       {{cat({sps, pps, delta}), false, cat({sps, pps, delta})}, {idr, true, cat({sps, pps, idr})}}},
      {"only an SPS is not a whole set", {{cat({sps, idr}), true, cat({sps, idr})}, {idr, true, idr}}},
      {"sets after the first slice do not count", {{late, true, late}, {idr, true, idr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H264ParameterSets sets;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      const auto [data, size] = sets.carry(s.in.data(), s.in.size(), s.key);
      EXPECT_EQ(Bytes(data, data + size), s.out) << "step " << i;
    }
  }
  H264ParameterSets sets;
  EXPECT_EQ(sets.carry(nullptr, 0, true).second, 0u);
}

}  // namespace
}  // namespace m1
