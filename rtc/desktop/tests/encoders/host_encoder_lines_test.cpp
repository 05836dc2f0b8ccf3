// The host's encoder lines through the real factory, its probe and the real backends on a test
// X server (no render node there): the hardware kinds fail in order and OpenH264 takes over,
// or, under "mf-only", nothing does.

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "encoder_test_support.h"
#include "m1/desktop/desktop_encoder.h"
#include "m1/desktop/mf_hardware_encoder.h"

namespace m1 {
namespace {

using test::ScopedEnv;

// The lines of the probe, the backends and the choice, in order.
std::vector<std::string> encoder_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const bool ours = line.rfind("MF: ", 0) == 0 || line.rfind("AMF: ", 0) == 0 || line.rfind("rtc_encoder", 0) == 0 ||
                      line.rfind("rtc_host_encoder ", 0) == 0 || line.rfind("rtc_mf_", 0) == 0;
    if (!ours) continue;
    // The elapsed time varies.
    if (const size_t at = line.find(" elapsed_ms="); at != std::string::npos) line = line.substr(0, at);
    out.push_back(line);
  }
  return out;
}

TEST(HostEncoderLines, HardwareKindsFailInOrderThenOpenH264) {
  testing_support::XvfbServer xvfb("640x360x24");
  ScopedEnv display("DISPLAY", xvfb.display().c_str());
  ScopedEnv codec("M1_VIDEO_CODEC", nullptr), depth("M1_COLOR_DEPTH", nullptr), trace("M1_WIN_TRACE", nullptr);
  uint32_t all = 0;
  for (const auto& node : orvane_m0::mf_render_nodes())
    all += static_cast<uint32_t>(orvane_m0::mf_enumerate_node(node, orvane_m0::MfCodec::kH264).size());
  const std::string none_of =
      "MF: none of " + std::to_string(all) + " hardware transforms accepted the configuration (all)";
  using L = std::vector<std::string>;
  const L hardware = {"MF: DXGI DeviceManager setup failed", "rtc_encoder_init_failure backend=mf", none_of,
                      "rtc_encoder_init_failure backend=mf-memory"};
  const L software = {"rtc_encoder=openh264 target_bps=3000000 width=640 height=360 codec=h264"};
  struct Case {
    const char* env;
    int32_t result;
    L out, err;
    int32_t health;
  } cases[] = {
      {nullptr,
       0,
       {"rtc_mf_hevc_probe tiers=0", "rtc_host_encoder backend=openh264 codec=h264 width=640 height=360 fps=30"},
       {},
       0},
      {"software", 0, {"rtc_host_encoder backend=openh264 codec=h264 width=640 height=360 fps=30"}, software, 0},
      {"mf-only", -1, {"rtc_mf_hevc_probe tiers=0"}, {}, DesktopEncoderHealth::kInitFailed},
  };
  cases[0].err = hardware;
  cases[0].err.insert(cases[0].err.end(), software.begin(), software.end());
  cases[2].err = hardware;
  cases[2].err.push_back("rtc_encoder_init_failure backend=openh264");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    ScopedEnv env("M1_WIN_ENCODER", c.env);
    DesktopEncoder::Shared shared{std::make_shared<QualityProfile>(), std::make_shared<StaticDesktopVideo>(),
                                  std::make_shared<DesktopEncoderHealth>()};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int32_t result = 1;
    {
      DesktopEncoderFactory factory(shared);
      const auto formats = factory.supported_formats();
      ASSERT_EQ(formats.size(), 2u);  // nothing passed the probe: H.264 only
      auto encoder = factory.create(formats[0]);
      ASSERT_NE(encoder, nullptr);
      result = encoder->init_encode({640, 360, 30, 3000});
    }
    const std::string out = testing::internal::GetCapturedStdout(), err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(encoder_lines(out), c.out) << out;
    EXPECT_EQ(encoder_lines(err), c.err) << err;
    EXPECT_EQ(shared.health->failure.load(), c.health);
  }
}

}  // namespace
}  // namespace m1
