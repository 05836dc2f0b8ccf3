// The viewer program under Xvfb: its window, its start-up failures and exit codes, and a session
// with a host engine on loopback whose pictures it presents and whose control texts it answers.

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>

#include "viewer_test_support.h"

namespace {

using namespace m1::viewer::testing;
using testing_support::XvfbServer;

const std::string kBars = "15,17,23";

std::string rgb(const std::array<int, 3>& p) {
  return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
}

std::string host_text(const std::string& text) { return "test_text side=host hex=" + hex(text); }

TEST(ViewerProgram, WindowFollowsTheEnvironmentAndEveryEndIsClean) {
  XvfbServer xvfb("1280x800x24");
  WindowProbe probe(xvfb.display());
  const std::string name128(128, 'n');
  enum class End { StdinEnd, Bye, CloseWhileConnecting };
  struct Case {
    std::map<std::string, std::string> vars;
    std::string wm_class, title;
    End end;
  } cases[] = {
      {{{"M1_WINDOWS_APP_USER_MODEL_ID", "Orvane.DesktopAssistant.Prod"}, {"M1_REMOTE_PEER_NAME", name128}},
       "Orvane.DesktopAssistant.Prod",
       name128 + " — Velmora远程",
       End::StdinEnd},
      {{{"M1_WINDOWS_APP_USER_MODEL_ID", "Orvane.DesktopAssistant.Prod."}, {"M1_REMOTE_PEER_NAME", name128 + "n"}},
       "Orvane.DesktopAssistant.Dev",
       "Velmora远程",
       End::Bye},
      {{}, "Orvane.DesktopAssistant.Dev", "Velmora远程", End::CloseWhileConnecting},
  };
  for (const auto& c : cases) {
    auto vars = c.vars;
    vars["DISPLAY"] = xvfb.display();
    ChildProcess viewer({ORVANE_NATIVE_RTC_VIEWER}, env(vars));
    auto window = probe.wait_mapped(viewer.pid());
    ASSERT_TRUE(window) << viewer.stderrText();
    EXPECT_EQ(probe.wm_class(*window).second, c.wm_class);
    EXPECT_EQ(probe.utf8_property(*window, "_NET_WM_NAME"), c.title);
    // 85 % of the 1280×800 monitor, centred.
    EXPECT_EQ(probe.geometry(*window), (std::array<int, 4>{96, 60, 1088, 680}));
    switch (c.end) {
      case End::StdinEnd:
        viewer.closeStdin();
        break;
      case End::Bye:
        viewer.write("bye 0 0 - -\n");
        break;
      case End::CloseWhileConnecting:
        // The engine is negotiating (an offer is out); closing twice runs the close path once.
        viewer.write("ready 0 0 - -\n");
        ASSERT_TRUE(viewer.waitForLine("rtc\toffer\t", 20s));
        probe.send_delete(*window);
        probe.send_delete(*window);
        break;
    }
    EXPECT_EQ(viewer.wait(20s), 0) << viewer.stderrText();
  }
}

TEST(ViewerProgram, StartFailuresExitOneWithoutASession) {
  XvfbServer xvfb("1280x800x24");
  struct Case {
    std::map<std::string, std::string> vars;
    std::string stdout_text;
  } cases[] = {
      // No Vulkan driver: no window is shown and no engine is made (no offer for "ready").
      {{{"VK_ICD_FILENAMES", "/nonexistent/icd.json"}}, ""},
      {{{"M1_VIDEO_CODEC", "h265"}}, "viewer_codec_error hevc_unavailable\n"},
      {{{"M1_COLOR_DEPTH", "10"}}, "viewer_codec_error main10_unavailable\n"},
  };
  for (const auto& c : cases) {
    auto vars = c.vars;
    vars["DISPLAY"] = xvfb.display();
    WindowProbe probe(xvfb.display());
    ChildProcess viewer({ORVANE_NATIVE_RTC_VIEWER}, env(vars));
    viewer.write("ready 0 0 - -\n");
    EXPECT_EQ(viewer.readAll(30s), c.stdout_text);
    EXPECT_EQ(viewer.wait(20s), 1) << viewer.stderrText();
    if (c.stdout_text.empty()) {
      EXPECT_EQ(probe.maps_seen(), 0) << "a window was shown";
    }
  }
}

// A host engine with a synthetic 320×240 picture: what the viewer shows and what it tells the host.
class ViewerWithTestHost : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> vars) {
    vars["DISPLAY"] = xvfb.display();
    viewer = std::make_unique<ChildProcess>(std::vector<std::string>{ORVANE_NATIVE_RTC_VIEWER}, env(vars));
    host = std::make_unique<ChildProcess>(
        std::vector<std::string>{M1_ENGINE_TEST_HOST, "--role=host", "--loopback", "--log-stdout"}, env({}));
    relay = std::make_unique<Relay>(*viewer, *host);
    viewer->write("ready 0 0 - -\n");
  }
  XvfbServer xvfb{"1280x800x24"};
  WindowProbe probe{xvfb.display()};
  std::unique_ptr<ChildProcess> viewer, host;
  std::unique_ptr<Relay> relay;
};

TEST_F(ViewerWithTestHost, PresentsFramesAndAnswersTheHost) {
  start({{"M1_VIEWER_AUDIO_ENABLED", "0"}, {"M1_VIEWER_INITIAL_QUALITY", "low"}});
  auto window = probe.wait_mapped(viewer->pid());
  ASSERT_TRUE(window);

  // When control is ready: the presentation kind, then the audio choice of the environment.
  ASSERT_TRUE(relay->host_said(host_text("display\tviewer_egl\t1"))) << viewer->stderrText();
  ASSERT_TRUE(relay->host_said("test_audio_mute value=1"));
  ASSERT_TRUE(relay->viewer_said("viewer_first_frame")) << viewer->stderrText();
  // The initial quality is asked for once a frame has streamed.
  ASSERT_TRUE(relay->host_said("rtc_quality_request mode=low"));

  // Fit: 320×240 in 1088×680 is 907×680 at x 90; the bars keep the background colour.
  ASSERT_TRUE(probe.wait_until([&] { return rgb(probe.pixel(*window, 10, 340)) == kBars; }))
      << rgb(probe.pixel(*window, 10, 340));
  EXPECT_EQ(rgb(probe.pixel(*window, 1080, 10)), kBars);
  // The picture is the host's gradient: grey (chroma 128), not the bars.
  auto centre = probe.pixel(*window, 544, 340);
  EXPECT_NE(rgb(centre), kBars);
  EXPECT_LE(std::abs(centre[0] - centre[2]), 6) << rgb(centre);

  // 1:1: the picture keeps its pixels in the middle (384, 220)–(704, 460); around it, bars.
  probe.send_command(*window, 1);
  ASSERT_TRUE(probe.wait_until([&] { return rgb(probe.pixel(*window, 200, 340)) == kBars; }))
      << rgb(probe.pixel(*window, 200, 340));
  EXPECT_EQ(rgb(probe.pixel(*window, 544, 100)), kBars);
  EXPECT_NE(rgb(probe.pixel(*window, 544, 340)), kBars);

  viewer->write("bye 0 0 - -\n");
  EXPECT_EQ(viewer->wait(20s), 0);
  const std::string err = viewer->stderrText();
  relay->until([] { return false; }, 200ms);
  EXPECT_EQ(Relay::count(relay->viewer_lines, "viewer_first_frame"), 1u);
  size_t sizes = 0;
  for (size_t at = err.find("rtc_viewer_presented "); at != std::string::npos;
       at = err.find("rtc_viewer_presented ", at + 1))
    ++sizes;
  EXPECT_EQ(sizes, 1u) << err;
  EXPECT_NE(err.find("rtc_viewer_presented size=320x240\n"), std::string::npos) << err;
}

TEST_F(ViewerWithTestHost, ARenderThreadThatEndsOnItsOwnFailsTheRun) {
  // The third present fails as a device would: the window closes and the exit code says failure.
  start({{"M1_TEST_VIEWER_FAIL_PRESENT", "3"}});
  EXPECT_TRUE(relay->until([&] { return viewer->wait(10ms).has_value(); }, 60s));
  EXPECT_EQ(viewer->wait(1s), 1);
  EXPECT_NE(viewer->stderrText().find("rtc_viewer_device_error step=Present\n"), std::string::npos);
}

}  // namespace
