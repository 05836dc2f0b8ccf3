// A playback session drawing into a window: the session's renderer is the libplacebo one on the
// window's surface, paced by the vsync thread of the platform; a lossless clip of two flat
// colours is played and the window read back shows one, then the other. Shutting the session
// down, or dropping it, while it still has pictures to show is safe.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "common/ffmpeg_tool.h"
#include "common/temp_dir.h"
#include "x11_test_window.h"
#include "zandrel/platform_linux/linux_platform.h"
#include "zandrel/platform_linux/window_surface.h"
#include "zandrel/player_core/session/session.h"
#include "zandrel/render_placebo/placebo_live_renderer.h"
#include "zandrel/render_placebo/renderer_settings.h"
#include "zandrel/source/local_file_source.h"

namespace {
namespace live_session_test {

using namespace zandrel::player_core;
using namespace std::chrono_literals;
using zandrel::render_placebo::testing_window::Rgb;
using zandrel::render_placebo::testing_window::WindowImage;
using zandrel::render_placebo::testing_window::X11TestWindow;
namespace fs = std::filesystem;
namespace ts = testing_support;

constexpr int kW = 64;
constexpr int kH = 48;
constexpr int kRate = 25;

struct Ycc {
  int y, cb, cr;
};
// Limited-range BT.709: a red and a blue.
constexpr Ycc kFirst{81, 100, 190};
constexpr Ycc kSecond{60, 200, 120};
constexpr int kFirstFrames = 40;   // 1.6 s
constexpr int kSecondFrames = 60;  // 2.4 s

Rgb bt709(const Ycc& c) {
  const double y = (c.y - 16) / 219.0, cb = (c.cb - 128) / 224.0, cr = (c.cr - 128) / 224.0;
  auto byte = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  return {byte(y + 1.5748 * cr), byte(y - 0.187324 * cb - 0.468124 * cr), byte(y + 1.8556 * cb)};
}

bool near(const Rgb& a, const Rgb& b, int tolerance = 2) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

fs::path two_colour_clip() {
  const fs::path dir = ZANDREL_LIVE_SESSION_FIXTURE_DIR;
  const std::string name = "two_colours.mkv";
  if (fs::exists(dir / name)) return dir / name;
  ts::TempDir work("live-session-raw");
  const fs::path raw_path = work.path() / "frames.raw";
  {
    std::ofstream raw(raw_path, std::ios::binary);
    for (int f = 0; f < kFirstFrames + kSecondFrames; ++f) {
      const Ycc c = f < kFirstFrames ? kFirst : kSecond;
      raw << std::string(kW * kH, static_cast<char>(c.y)) << std::string(kW * kH / 4, static_cast<char>(c.cb))
          << std::string(kW * kH / 4, static_cast<char>(c.cr));
    }
  }
  const fs::path out = ts::ffmpegFixture(dir, name,
                                         {"-f",
                                          "rawvideo",
                                          "-pix_fmt",
                                          "yuv420p",
                                          "-s",
                                          std::to_string(kW) + "x" + std::to_string(kH),
                                          "-r",
                                          std::to_string(kRate),
                                          "-i",
                                          raw_path.string(),
                                          "-c:v",
                                          "ffv1",
                                          "-g",
                                          "1",
                                          "-color_primaries",
                                          "bt709",
                                          "-color_trc",
                                          "iec61966-2-1",
                                          "-colorspace",
                                          "bt709",
                                          "-color_range",
                                          "tv"});
  EXPECT_FALSE(out.empty());
  return out;
}

// One window on a private server, a surface on it and a session playing the clip there.
struct Playing {
  X11TestWindow window{kW, kH};
  zandrel::platform_linux::SurfaceHandle surface;
  std::unique_ptr<PlaybackSession> session;
  std::vector<WorkerEvent> events;
  std::string error;

  explicit Playing(bool paused = false) {
    if (!window.ok()) {
      error = "no window";
      return;
    }
    zandrel::platform_linux::WindowSurface::Options options;
    options.display_name = window.display_name();
    auto made = zandrel::platform_linux::create_window_surface(window.window(), kW, kH, false, options);
    if (!made.surface) {
      error = "no surface";
      return;
    }
    surface = made.surface;
    auto source = zandrel::open_local_file(two_colour_clip().string(), zandrel::CancelToken());
    if (!source.ok()) {
      error = "cannot open the clip";
      return;
    }
    SessionStartInputs in;
    in.source = source.value();
    in.surface = window.window();
    in.width = kW;
    in.height = kH;
    in.presenter_host = zandrel::render_placebo::vsync_presenter_host(
        zandrel::platform_linux::LinuxPlatform().new_vsync_source(), surface);
    in.renderer_factory = zandrel::render_placebo::placebo_live_renderer_factory(surface);
    zandrel::render_placebo::RendererSettings settings;
    settings.quality_preset = zandrel::render_placebo::QualityPreset::PowerSaving;
    in.render_settings = zandrel::render_placebo::render_settings_from(settings);
    in.options.start_paused = paused;
    auto started = session_start(std::move(in));
    if (!started) {
      error = started.error();
      return;
    }
    session = std::move(started.value());
  }

  // Takes the session's events while waiting for `done`, up to a generous deadline.
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds deadline = 20s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    std::vector<zandrel::detail::ChannelCore*> channels;
    session_collect_wait_channels(*session, channels);
    for (;;) {
      while (auto e = session_next_worker_event(*session)) events.push_back(std::move(*e));
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      zandrel::select_ready(channels, 10ms);
    }
  }
  WindowImage wait_for_colour(const Rgb& colour) {
    return window.read_until([&](const WindowImage& i) { return near(i.at(kW / 2, kH / 2), colour); }, 20s);
  }
  std::optional<std::string> worker_error() const {
    for (const auto& e : events)
      if (auto* x = std::get_if<event::Error>(&e)) return x->message;
    return std::nullopt;
  }
};

TEST(LiveSession, TheClipsColoursReachTheWindowInTurnAndShutdownWithPicturesLeftIsSafe) {
  // Started paused, so the first colour stays on screen however slowly this test is scheduled.
  Playing p(true);
  ASSERT_TRUE(p.session) << p.error;
  const Rgb first = bt709(kFirst), second = bt709(kSecond);
  ASSERT_FALSE(near(first, second, 20));

  const WindowImage shown_first = p.wait_for_colour(first);
  ASSERT_FALSE(shown_first.empty());
  EXPECT_TRUE(near(shown_first.at(kW / 2, kH / 2), first))
      << shown_first.at(kW / 2, kH / 2).r << "," << shown_first.at(kW / 2, kH / 2).g << ","
      << shown_first.at(kW / 2, kH / 2).b;
  // The whole window, not only its centre.
  for (const auto& [x, y] : {std::pair{2, 2}, std::pair{kW - 3, 2}, std::pair{2, kH - 3}, std::pair{kW - 3, kH - 3}})
    EXPECT_TRUE(near(shown_first.at(x, y), first)) << x << "," << y;
  EXPECT_TRUE(p.wait_for([&] { return session_has_presented_frame(*p.session); }));

  // Playing on, the vsync thread keeps drawing what is due: the second colour follows.
  zandrel::player_core::session_set_paused(*p.session, false);
  const WindowImage shown_second = p.wait_for_colour(second);
  ASSERT_FALSE(shown_second.empty());
  EXPECT_TRUE(near(shown_second.at(kW / 2, kH / 2), second));
  const auto position = session_presented_position(*p.session);
  ASSERT_TRUE(position.has_value());
  EXPECT_GE(*position, kFirstFrames * 1000 / kRate - 1000 / kRate);
  EXPECT_FALSE(p.worker_error()) << *p.worker_error();

  // Pictures are still queued and the vsync thread is ticking.
  session_shutdown(*p.session);
  EXPECT_FALSE(session_has_presented_frame(*p.session)) << "the presented frame goes at shutdown";
  session_shutdown(*p.session);
  p.session.reset();
  // The window and its surface outlive the session and can show a picture again.
  EXPECT_TRUE(zandrel::platform_linux::surface_present_blank(p.surface));
}

TEST(LiveSession, DroppedMidPlayWithoutAShutdown) {
  Playing p;
  ASSERT_TRUE(p.session) << p.error;
  ASSERT_TRUE(p.wait_for([&] { return session_has_presented_frame(*p.session); }));
  EXPECT_FALSE(p.window.read_when_painted(kW / 2, kH / 2).empty());
  p.session.reset();  // the release shuts it down
  EXPECT_TRUE(zandrel::platform_linux::surface_present_blank(p.surface));
  const WindowImage blank = p.window.read_until([](const WindowImage& i) { return i.at(kW / 2, kH / 2) == Rgb{}; });
  EXPECT_EQ(blank.at(kW / 2, kH / 2), Rgb{});
}

TEST(LiveSession, TheWindowGoesAwayWhilePlaying) {
  Playing p;
  ASSERT_TRUE(p.session) << p.error;
  ASSERT_TRUE(p.wait_for([&] { return session_has_presented_frame(*p.session); }));
  p.window.destroy();
  // The lost surface is reported as a lost device; the session still shuts down.
  const bool reported = p.wait_for([&] {
    for (const auto& e : p.events)
      if (std::holds_alternative<event::DeviceLost>(e)) return true;
    return false;
  });
  EXPECT_TRUE(reported);
  EXPECT_FALSE(zandrel::platform_linux::surface_present_blank(p.surface));
  session_shutdown(*p.session);
}

}  // namespace live_session_test
}  // namespace
