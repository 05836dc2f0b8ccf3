// The host program's screen after a burst of changes: a full-screen picture, then terminals and a
// logo mapped at once, then a small window. Whatever the encoder's rate control skipped on the
// way, the viewer's decoder (libavcodec, the decode test viewer) ends up with the screen as it is:
// each decoded picture's luma is compared with a screenshot of the host's display.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "viewer_test_support.h"
#include "x_test_client.h"

namespace {

using namespace m1::viewer::testing;
using m1::host::testing::picture_window;
using m1::host::testing::Rect;
using m1::host::testing::text_page_pixel;
using testing_support::TempDir;
using testing_support::XvfbServer;

constexpr int kW = 640, kH = 480;
constexpr int kSmall = 40;
constexpr auto kShowLimit = 500ms;  // a change reaches the viewer's decoder within this
// A region shows the change when its decoded picture is this much closer (PSNR) to the screen
// after the change than to the screen before it; a picture at a coarse quantiser still does.
constexpr double kCloserDb = 3.0;

// BT.709 limited-range luma of the host's screen, as the capture converts it.
std::vector<uint8_t> screen_luma(Display* d) {
  XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, kW, kH, AllPlanes, ZPixmap);
  std::vector<uint8_t> y(static_cast<size_t>(kW) * kH);
  if (!image) return y;
  for (int row = 0; row < kH; ++row)
    for (int x = 0; x < kW; ++x) {
      const unsigned long p = XGetPixel(image, x, row);
      const double l = 0.2126 * ((p >> 16) & 255) + 0.7152 * ((p >> 8) & 255) + 0.0722 * (p & 255);
      y[static_cast<size_t>(row) * kW + x] = static_cast<uint8_t>(std::lround(16 + l * 219 / 255));
    }
  XDestroyImage(image);
  return y;
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, const Rect& r) {
  double sum = 0;
  for (int y = r.y; y < r.y + r.h; ++y)
    for (int x = r.x; x < r.x + r.w; ++x) {
      const double e = double(a[static_cast<size_t>(y) * kW + x]) - b[static_cast<size_t>(y) * kW + x];
      sum += e * e;
    }
  const double mse = sum / (r.w * r.h);
  return mse <= 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

class HostScreenUpdates : public ::testing::Test {
 protected:
  HostScreenUpdates() : screen(host_xvfb.display()) {
    host = std::make_unique<ChildProcess>(std::vector<std::string>{ORVANE_NATIVE_RTC_HOST},
                                          env({{"DISPLAY", host_xvfb.display()}}));
    viewer =
        std::make_unique<ChildProcess>(std::vector<std::string>{M1_DECODE_TEST_VIEWER, "--luma=" + luma_path}, env({}));
    relay = std::make_unique<Relay>(*viewer, *host);
    viewer->write("ready 0 0 - -\n");
  }
  ~HostScreenUpdates() override {
    try {
      viewer->write("bye 0 0 - -\n");
    } catch (const std::runtime_error&) {
      // The viewer has ended already.
    }
    host->closeStdin();
    viewer->wait(20s);
    host->wait(20s);
  }

  size_t decoded() {
    host->stderrNow();  // the host's pipe never fills up
    const std::string text = viewer->stderrNow();
    for (size_t at = text.find("test_decoded ", scanned_); at != std::string::npos;
         at = text.find("test_decoded ", at + 1))
      ++decoded_;
    scanned_ = text.size() > 12 ? text.size() - 12 : 0;
    return decoded_;
  }
  // The newest decoded luma, when a picture came since the last call.
  bool newer_picture(std::vector<uint8_t>& luma) {
    const size_t n = decoded();
    if (n == seen_) return false;
    seen_ = n;
    std::ifstream f(luma_path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (bytes.size() != luma.size()) return false;
    luma = std::move(bytes);
    return true;
  }
  // Relays until a decoded picture shows the change from `before` to `after` within `r`, or
  // `limit` passed; the time it took since `start` (when the change was made). `best`: the
  // largest margin seen.
  std::optional<std::chrono::milliseconds> until_shown(const std::vector<uint8_t>& before,
                                                       const std::vector<uint8_t>& after, const Rect& r,
                                                       std::chrono::steady_clock::time_point start,
                                                       std::chrono::milliseconds limit, double* best) {
    // The region's inside: its edges share coded blocks with whatever lies around it.
    const Rect inside{r.x + 6, r.y + 6, r.w - 12, r.h - 12};
    std::vector<uint8_t> luma(after.size());
    *best = -99;
    const bool shown = relay->until(
        [&] {
          if (!newer_picture(luma)) return false;
          const double margin = psnr(luma, after, inside) - psnr(luma, before, inside);
          *best = std::max(*best, margin);
          return margin >= kCloserDb;
        },
        limit);
    if (!shown) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }

  // Rounds of: a full-screen picture of fine detail; terminals and a logo mapped at once; once the
  // logo is decoded (or 3 s passed), a small window. Each must reach the decoder, the small
  // window within the limit.
  void bursts(int rounds) {
    ASSERT_TRUE(relay->until([&] { return decoded() > 0; }, 60s)) << viewer->stderrText() << host->stderrText();
    std::mt19937 random(7);
    Display* d = screen.d;
    std::vector<std::string> failures;
    std::vector<long> took;
    for (int round = 0; round < rounds; ++round) {
      std::vector<Window> windows;
      const uint32_t seed = random();
      // A full-screen page of small text in colour.
      windows.push_back(
          picture_window(d, {0, 0, kW, kH}, [seed](int x, int y) { return text_page_pixel(x, y, seed); }));
      XMapRaised(d, windows.back());
      XSync(d, False);
      const std::vector<uint8_t> full_screen = screen_luma(d);
      std::vector<Window> burst;
      const int shift = round % 4 * 20;
      for (int t = 0; t < 3; ++t)
        burst.push_back(picture_window(d, {20 + 200 * t - shift / 2, 40 + 60 * t + shift, 240, 160}, [t](int x, int y) {
          // Glyph-like cells: a terminal's text, white on dark.
          const uint32_t cell = static_cast<uint32_t>((x / 8) * 31 + (y / 14) * 17 + t * 5);
          const bool ink = cell * 2654435761u % 7 < 3 && x % 8 < 6 && y % 14 > 2 && y % 14 < 12 &&
                           ((cell * 40503u >> ((x + y) % 5)) & 1) != 0;
          return ink ? 0xe0e0e0u : 0x101418u;
        }));
      const Rect logo{440 - shift, 300, 160, 160};
      burst.push_back(picture_window(d, logo, [](int x, int y) {
        const double dx = x - 80, dy = y - 80, r = std::sqrt(dx * dx + dy * dy);
        if (r > 70) return 0xf0f0f0u;
        return static_cast<uint32_t>(std::lround(3.6 * r)) << 16 | static_cast<uint32_t>(std::lround(120 + dx)) << 8 |
               static_cast<uint32_t>(std::lround(120 + dy));
      }));
      for (Window w : burst) XMapRaised(d, w);
      XSync(d, False);
      const auto burst_made = std::chrono::steady_clock::now();
      windows.insert(windows.end(), burst.begin(), burst.end());
      double best = 0;
      const std::vector<uint8_t> with_logo = screen_luma(d);
      if (!until_shown(full_screen, with_logo, logo, burst_made, 3s, &best))
        failures.push_back("round " + std::to_string(round) + ": the logo never reached the viewer (best margin " +
                           std::to_string(best) + " dB)");
      const Rect small{40 + 52 * (round % 10), 24 + 40 * (round % 3), kSmall, kSmall};
      windows.push_back(picture_window(d, small, [](int, int) { return 0xff20ffu; }));
      XMapRaised(d, windows.back());
      XSync(d, False);
      const auto mapped = std::chrono::steady_clock::now();
      const auto shown = until_shown(with_logo, screen_luma(d), small, mapped, 3s, &best);
      if (!shown || *shown > kShowLimit)
        failures.push_back("round " + std::to_string(round) + ": the small window " +
                           (shown ? "took " + std::to_string(shown->count()) + " ms" : std::string("never came")) +
                           " (best margin " + std::to_string(best) + " dB)");
      if (shown) took.push_back(static_cast<long>(shown->count()));
      for (Window w : windows) XDestroyWindow(d, w);
      XSync(d, False);
    }
    std::sort(took.begin(), took.end());
    if (!took.empty())
      std::printf("small window decoded after %ld ms (median), %ld ms (slowest) in %zu of %d rounds\n",
                  took[took.size() / 2], took.back(), took.size(), rounds);
    const std::string host_err = host->stderrNow();
    size_t skipped = 0;  // reported with M1_WIN_TRACE=1
    for (size_t at = host_err.find("win_frame_skipped "); at != std::string::npos;
         at = host_err.find("win_frame_skipped ", at + 1))
      ++skipped;
    std::printf("pictures the host's encoder skipped on the way: %zu\n", skipped);
    const std::string viewer_err = viewer->stderrNow();
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures) << "\nhost:\n"
                                  << host->stderrText() << "\nviewer (end):\n"
                                  << viewer_err.substr(viewer_err.size() > 3000 ? viewer_err.size() - 3000 : 0);
  }

  XvfbServer host_xvfb{std::to_string(kW) + "x" + std::to_string(kH) + "x24"};
  m1::host::testing::XClient screen;
  TempDir dir;
  std::string luma_path = (dir / "luma").string();
  std::unique_ptr<ChildProcess> host, viewer;
  std::unique_ptr<Relay> relay;

 private:
  size_t seen_ = 0, decoded_ = 0, scanned_ = 0;
};

TEST_F(HostScreenUpdates, EveryChangeAfterABurstReachesTheViewer) { bursts(1); }

// A terminal scrolling as fast as the server takes it: the host sends no more frames per second
// than its encoder announced (the display's refresh rate reads 0 on X11).
TEST_F(HostScreenUpdates, AScrollingTerminalGetsNoMoreThanTheAnnouncedRate) {
  ASSERT_TRUE(relay->until([&] { return decoded() > 0; }, 60s)) << viewer->stderrNow() << host->stderrNow();
  std::string announced;
  for (const auto& l : relay->host_lines)
    if (l.rfind("rtc_host_encoder ", 0) == 0) announced = l;
  ASSERT_NE(announced.find(" fps=30"), std::string::npos) << announced;
  std::atomic<bool> stop{false};
  std::thread painter([&] {
    m1::host::testing::XClient terminal(host_xvfb.display());
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = 0x101418;
    const Window w = XCreateWindow(terminal.d, terminal.root(), 0, 0, kW, kH, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(terminal.d, w);
    GC gc = XCreateGC(terminal.d, w, 0, nullptr);
    for (uint32_t line = 0; !stop; ++line) {
      XCopyArea(terminal.d, w, w, gc, 0, 12, kW, kH - 12, 0, 0);
      XSetForeground(terminal.d, gc, 0x101418);
      XFillRectangle(terminal.d, w, gc, 0, kH - 12, kW, 12);
      XSetForeground(terminal.d, gc, 0xe0e0e0);
      for (int cell = 0; cell < kW / 8; ++cell)
        if ((line * 7 + static_cast<uint32_t>(cell) * 13) % 5 < 3)
          XFillRectangle(terminal.d, w, gc, cell * 8, kH - 10, 6, 8);
      XSync(terminal.d, False);
    }
    XFreeGC(terminal.d, gc);
  });
  // A second and a half of pictures once the terminal runs, by their RTP times.
  const size_t from = decoded() + 10;
  const bool enough = relay->until([&] { return decoded() >= from + 45; }, 30s);
  stop = true;
  painter.join();
  ASSERT_TRUE(enough);
  std::vector<uint32_t> ts;
  const std::string text = viewer->stderrNow();
  for (size_t at = text.find("test_decoded "); at != std::string::npos; at = text.find("test_decoded ", at + 1)) {
    const size_t t = text.find(" ts=", at);
    ts.push_back(static_cast<uint32_t>(std::stoul(text.substr(t + 4))));
  }
  ASSERT_GE(ts.size(), from + 45);
  const double seconds = static_cast<double>(ts[from + 44] - ts[from]) / 90000.0;
  const double fps = 44 / seconds;
  std::printf("scrolling terminal: %.2f frames per second reached the viewer (announced 30)\n", fps);
  EXPECT_LE(fps, 30 * 1.05);
}

// Twenty rounds in one session (slow: its own ctest entry).
TEST_F(HostScreenUpdates, DISABLED_TwentyBurstsInARow) { bursts(20); }

}  // namespace
