// A desktop host engine (capture, desktop encoder) and a viewer engine on 127.0.0.1, joined by a
// line relay: the viewer decodes (FFmpeg) what changes on the host's X display.

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/signal_lines.h"
#include "x11_fixture.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::split;
using testing_support::to_command;

struct Side {
  Side(std::vector<std::string> argv, std::map<std::string, std::string> env) : child(std::move(argv), options(env)) {}
  static ChildProcess::Options options(std::map<std::string, std::string> env) {
    ChildProcess::Options o;
    o.captureStderr = true;
    o.env = std::move(env);
    o.unsetEnv = {"M1_VIDEO_CODEC", "M1_COLOR_DEPTH", "M1_REMOTE_PLATFORM", "M1_TEST_LOOPBACK_ICE", "M1_H264_SAMPLE"};
    return o;
  }
  int count(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  std::string first(const std::string& prefix) const {
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) return l;
    return {};
  }
  ChildProcess child;
  std::vector<std::string> lines;
};

// Relays signalling both ways until `done` holds, or nothing new happened for 15 s (a loaded
// machine that is slow but moving never runs out).
bool relay(Side& viewer, Side& host, const std::function<bool()>& done, const std::function<void()>& each = {}) {
  auto last = std::chrono::steady_clock::now();
  size_t seen = 0;
  while (!done()) {
    for (auto [from, to] : {std::pair{&viewer, &host}, std::pair{&host, &viewer}}) {
      auto line = from->child.readLine(5ms);
      if (!line) continue;
      last = std::chrono::steady_clock::now();
      if (auto cmd = to_command(*line))
        to->child.write(*cmd);
      else
        from->lines.push_back(*line);
    }
    if (each) each();
    const size_t now_seen = viewer.lines.size() + host.lines.size();
    if (now_seen != seen) {
      seen = now_seen;
      last = std::chrono::steady_clock::now();
    }
    if (std::chrono::steady_clock::now() - last > 15s) return false;
  }
  return true;
}

std::string field(const std::string& line, const std::string& key) {
  for (const auto& part : split(line, ' '))
    if (part.rfind(key + "=", 0) == 0) return part.substr(key.size() + 1);
  return {};
}

TEST(DesktopSession, ChangesOnTheHostDisplayReachTheViewer) {
  testing_support::XvfbServer xvfb("320x240x24");
  m1::test::X11Client client(xvfb.display());
  const Window window = client.fill_window(0, 0, 320, 240, {30, 30, 30});
  Side viewer({M1_ENGINE_TEST_HOST, "--role=viewer", "--loopback", "--report-stdout", "--all-frames"}, {});
  Side host({M1_DESKTOP_TEST_HOST, "--loopback"}, {{"DISPLAY", xvfb.display()}});
  viewer.child.write("ready 0 0 - -\n");
  int drawn = 0;
  const bool done = relay(
      viewer, host, [&] { return host.count("rtc_host_first_frame") == 1 && viewer.count("test_frame") >= 3; },
      [&] {
        // Each change of the screen is a new frame for the viewer.
        if (viewer.count("rtc_media_connected") && drawn < viewer.count("test_frame") + 1 && drawn < 50) {
          client.recolour(window, 320, 240, {static_cast<uint8_t>(40 + 4 * drawn), 90, 160});
          ++drawn;
        }
      });
  const std::string host_err = host.child.stderrText(), viewer_err = viewer.child.stderrText();
  ASSERT_TRUE(done) << "host stderr:\n" << host_err << "\nviewer stderr:\n" << viewer_err;
  const std::string encoder = host.first("rtc_host_encoder ");
  EXPECT_EQ(encoder, "rtc_host_encoder backend=openh264 codec=h264 width=320 height=240 fps=30");
  const std::string first = host.first("rtc_host_first_frame ");
  EXPECT_EQ(first.rfind("rtc_host_first_frame backend=openh264 codec=h264 width=320 height=240 bytes=", 0), 0u)
      << first;
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(field(viewer.first("test_frame n=" + std::to_string(n + 1) + " "), "width"), "320");
    EXPECT_EQ(field(viewer.first("test_frame n=" + std::to_string(n + 1) + " "), "height"), "240");
  }
  host.child.write("bye 0 0 - -\n");
  EXPECT_EQ(host.child.wait(10s), 0);
  viewer.child.write("bye 0 0 - -\n");
  viewer.child.wait(10s);
}

// No backend may start ("mf-only" refuses software): the host's watchdog ends the session with
// the encoder's reason and tells the viewer.
TEST(DesktopSession, AnEncoderThatCannotStartEndsTheSession) {
  testing_support::XvfbServer xvfb("320x240x24");
  m1::test::X11Client client(xvfb.display());
  client.fill_window(0, 0, 320, 240, {30, 30, 30});
  Side viewer({M1_ENGINE_TEST_HOST, "--role=viewer", "--loopback", "--report-stdout"}, {});
  Side host({M1_DESKTOP_TEST_HOST, "--loopback"}, {{"DISPLAY", xvfb.display()}, {"M1_WIN_ENCODER", "mf-only"}});
  viewer.child.write("ready 0 0 - -\n");
  const bool done =
      relay(viewer, host, [&] { return host.count("rtc_desktop_health_failed reason=host_encoder_init_failed") == 1; });
  const std::string host_err = host.child.stderrText();
  ASSERT_TRUE(done) << host_err;
  EXPECT_NE(host_err.find("rtc_encoder_init_failure backend=openh264"), std::string::npos) << host_err;
  EXPECT_EQ(host.child.wait(10s), 2);
  // The viewer stops on the host's text.
  viewer.child.wait(10s);
  const std::string viewer_err = viewer.child.stderrText();
  EXPECT_NE(viewer_err.find("rtc_desktop_health_failed reason=host_encoder_failed"), std::string::npos) << viewer_err;
}

}  // namespace
