// An idle X display end to end: a desktop host engine (real capture under a private Xvfb, the
// desktop encoder) and a viewer engine on 127.0.0.1. With static video on, the viewer keeps
// getting a picture about every 500 ms while nothing changes; without it, nothing comes but what
// a refresh asks for.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <ostream>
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
using Clock = std::chrono::steady_clock;

struct Side {
  Side(std::vector<std::string> argv, std::map<std::string, std::string> env, std::vector<std::string> unset)
      : child(std::move(argv), options(std::move(env), std::move(unset))) {}
  static ChildProcess::Options options(std::map<std::string, std::string> env, std::vector<std::string> unset) {
    ChildProcess::Options o;
    o.captureStderr = true;
    o.env = std::move(env);
    o.unsetEnv = {"M1_VIDEO_CODEC", "M1_COLOR_DEPTH",          "M1_REMOTE_PLATFORM", "M1_TEST_LOOPBACK_ICE",
                  "M1_H264_SAMPLE", "M1_STATIC_REFINEMENT_V2", "M1_WIN_TRACE"};
    o.unsetEnv.insert(o.unsetEnv.end(), unset.begin(), unset.end());
    return o;
  }
  ChildProcess child;
  std::vector<std::string> lines;
  std::vector<Clock::time_point> frames;  // when each decoded picture was reported
};

// The host's static-video statistics lines so far (one per statistics second).
std::vector<std::string> static_lines(Side& host) {
  std::vector<std::string> out;
  for (const auto& l : split(host.child.stderrNow(), '\n'))
    if (l.rfind("rtc_static_video ", 0) == 0) out.push_back(l);
  return out;
}

unsigned field(const std::string& line, const std::string& key) {
  for (const auto& part : split(line, ' '))
    if (part.rfind(key + "=", 0) == 0)
      return static_cast<unsigned>(std::strtoul(part.c_str() + key.size() + 1, nullptr, 10));
  return 0;
}

// Relays signalling until `done`, or until nothing moved for 30 s.
bool relay(Side& viewer, Side& host, const std::function<bool()>& done) {
  auto last = Clock::now();
  while (!done()) {
    for (auto [from, to] : {std::pair{&viewer, &host}, std::pair{&host, &viewer}}) {
      auto line = from->child.readLine(5ms);
      if (!line) continue;
      last = Clock::now();
      if (auto cmd = to_command(*line)) {
        to->child.write(*cmd);
        continue;
      }
      if (line->rfind("test_frame ", 0) == 0) from->frames.push_back(last);
      from->lines.push_back(*line);
    }
    if (Clock::now() - last > 30s) return false;
  }
  return true;
}

struct IdleCase {
  const char* name;
  bool static_video;
};
void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }

class DesktopStaticSession : public ::testing::TestWithParam<IdleCase> {};

TEST_P(DesktopStaticSession, AnIdleScreenReachesTheViewerAsTheSettingSays) {
  const IdleCase& c = GetParam();
  testing_support::XvfbServer xvfb("320x240x24");
  m1::test::X11Client client(xvfb.display());
  client.fill_window(0, 0, 320, 240, {30, 60, 90});
  Side viewer({M1_ENGINE_TEST_HOST, "--role=viewer", "--loopback", "--report-stdout", "--all-frames"}, {}, {});
  std::map<std::string, std::string> env = {{"DISPLAY", xvfb.display()}, {"M1_STATS_LOG", "1"}};
  if (c.static_video) env["M1_STATIC_DESKTOP_VIDEO"] = "1";
  Side host({M1_DESKTOP_TEST_HOST, "--loopback"}, env,
            c.static_video ? std::vector<std::string>{} : std::vector<std::string>{"M1_STATIC_DESKTOP_VIDEO"});
  viewer.child.write("ready 0 0 - -\n");
  ASSERT_TRUE(relay(viewer, host, [&] { return !viewer.frames.empty(); })) << host.child.stderrNow();

  // The window: from the second statistics line after the first picture to the sixth, so the
  // connection's own refresh is behind it; the screen does not change meanwhile.
  const size_t before = static_lines(host).size();
  ASSERT_TRUE(relay(viewer, host, [&] { return static_lines(host).size() >= before + 2; }));
  const size_t first_frame = viewer.frames.size();
  const auto start = Clock::now();
  const auto begin_line = static_lines(host).size();
  ASSERT_TRUE(relay(viewer, host, [&] { return static_lines(host).size() >= begin_line + 4; }));
  const auto window_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  const size_t frames = viewer.frames.size() - first_frame;
  const auto lines = static_lines(host);
  unsigned emitted = 0;
  for (size_t i = begin_line; i < lines.size(); ++i) {
    EXPECT_EQ(field(lines[i], "enabled"), c.static_video ? 1u : 0u) << lines[i];
    emitted += field(lines[i], "capture_emit");
  }
  const std::string context = "window_ms=" + std::to_string(window_ms) + " frames=" + std::to_string(frames) +
                              " capture_emit=" + std::to_string(emitted) + "\n" + ::testing::PrintToString(lines);
  RecordProperty("idle_window", "window_ms=" + std::to_string(window_ms) + " frames=" + std::to_string(frames));
  EXPECT_GE(window_ms, 3000) << context;
  if (c.static_video) {
    // A repeat every 500 ms: about two a second, well clear of both no repeats and a stream.
    const double expected = static_cast<double>(window_ms) / 500.0;
    EXPECT_GE(static_cast<double>(frames), expected * 0.5) << context;
    EXPECT_LE(static_cast<double>(frames), expected * 1.5 + 2) << context;
    EXPECT_GE(emitted, 3u) << context;
  } else {
    EXPECT_LE(frames, 1u) << context;
    EXPECT_LE(emitted, 1u) << context;
  }
  host.child.write("bye 0 0 - -\n");
  EXPECT_EQ(host.child.wait(10s), 0);
  viewer.child.write("bye 0 0 - -\n");
  viewer.child.wait(10s);
}

INSTANTIATE_TEST_SUITE_P(Idle, DesktopStaticSession,
                         ::testing::Values(IdleCase{"StaticVideoOn", true}, IdleCase{"StaticVideoOff", false}),
                         [](const ::testing::TestParamInfo<IdleCase>& info) { return info.param.name; });

}  // namespace
