// The presenter host on the vsync source, over a real window surface (lavapipe) with the source's
// clock and sleeper injected: ticks reach the engine's callback on the steady clock, detach stops
// them and may come twice, and refusals name the platform's error.
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>

#include "x11_test_window.h"
#include "zandrel/platform_linux/vsync_source.h"
#include "zandrel/platform_linux/window_surface.h"
#include "zandrel/render_placebo/placebo_live_renderer.h"

namespace {
namespace vsync_presenter_host_test {

using namespace std::chrono_literals;
namespace pl = zandrel::platform_linux;
namespace pc = zandrel::player_core;
using zandrel::render_placebo::vsync_presenter_host;

constexpr uint64_t kStart = 5'000'000'000;

// The source's clock stands still: after its first tick (at once) the thread sleeps until stopped.
struct StillClock {
  std::mutex m;
  std::condition_variable cv;
  int sleeps = 0;
  pl::VsyncEnvironment env() {
    pl::VsyncEnvironment e;
    e.now_ns = [] { return kStart; };
    e.sleep_until_ns = [this](uint64_t, const std::function<bool()>& stopped) {
      std::unique_lock lock(m);
      ++sleeps;
      cv.notify_all();
      cv.wait(lock, stopped);
    };
    e.wake = [this] {
      std::lock_guard lock(m);
      cv.notify_all();
    };
    e.query_display = [](uint32_t, pl::NativeDisplayInfo& info) {
      info.refresh_hz = 144.0;
      return true;
    };
    return e;
  }
  bool wait_sleeps(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 30s, [&] { return sleeps >= n; });
  }
};

struct Ticks {
  std::mutex m;
  std::vector<pc::VsyncTick> got;
  pc::VsyncCallback callback() {
    return [this](const pc::VsyncTick& t) {
      std::lock_guard lock(m);
      got.push_back(t);
    };
  }
  size_t size() {
    std::lock_guard lock(m);
    return got.size();
  }
};

const char* const kRefused = "platform unavailable: DXGI window surface";

TEST(VsyncPresenterHost, RefusesWithoutSurfaceOrSourceAndDropsTheCallback) {
  struct Case {
    const char* what;
    bool with_source;
  };
  for (const Case c : {Case{"no surface", true}, Case{"no source", false}}) {
    auto host = vsync_presenter_host(c.with_source ? std::make_unique<pl::VsyncSource>() : nullptr, nullptr);
    auto token = std::make_shared<int>(0);
    EXPECT_EQ(host->attach([token](const pc::VsyncTick&) {}), kRefused) << c.what;
    EXPECT_EQ(token.use_count(), 1) << c.what;
    host->detach();
    host->detach();
  }
}

class HostOnWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(window_.ok());
    pl::WindowSurface::Options options;
    options.display_name = window_.display_name();
    auto made = pl::create_window_surface(window_.window(), 64, 48, false, options);
    ASSERT_TRUE(made.surface) << (made.error ? pl::platform_error_text(*made.error) : "");
    surface_ = made.surface;
  }
  zandrel::render_placebo::testing_window::X11TestWindow window_{64, 48};
  pl::SurfaceHandle surface_;
  StillClock clock_;
};

TEST_F(HostOnWindow, TicksArriveOnTheSteadyClockUntilDetachedAndAttachAgainWorks) {
  auto host = vsync_presenter_host(std::make_unique<pl::VsyncSource>(clock_.env()), surface_);
  Ticks ticks;
  ASSERT_EQ(host->attach(ticks.callback()), std::nullopt);
  ASSERT_TRUE(clock_.wait_sleeps(1));
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(ticks.got[0].target, pc::MonoInstant(std::chrono::nanoseconds(kStart + 6'944'444)));
  EXPECT_EQ(ticks.got[0].period, std::chrono::nanoseconds(6'944'444));

  // Attached already: refused, the first callback keeps its thread.
  auto token = std::make_shared<int>(0);
  EXPECT_EQ(host->attach([token](const pc::VsyncTick&) {}), kRefused);
  EXPECT_EQ(token.use_count(), 1);

  host->detach();  // wakes the sleeping thread and joins it
  host->detach();
  const size_t after = ticks.size();
  Ticks again;
  ASSERT_EQ(host->attach(again.callback()), std::nullopt);
  ASSERT_TRUE(clock_.wait_sleeps(2));
  EXPECT_EQ(again.size(), 1u);
  EXPECT_EQ(ticks.size(), after);
  host->detach();
}

TEST_F(HostOnWindow, DroppedWhileAttachedStopsTheThreadAndLetsTheSurfaceGo) {
  auto host = vsync_presenter_host(std::make_unique<pl::VsyncSource>(clock_.env()), surface_);
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> weak_token = token;
  ASSERT_EQ(host->attach([token](const pc::VsyncTick&) {}), std::nullopt);
  token.reset();
  ASSERT_TRUE(clock_.wait_sleeps(1));
  std::weak_ptr<pl::WindowSurface> weak_surface = surface_;
  surface_.reset();
  EXPECT_FALSE(weak_surface.expired()) << "the host and its thread hold the surface";
  host.reset();
  EXPECT_TRUE(weak_token.expired());
  EXPECT_TRUE(weak_surface.expired());
}

}  // namespace vsync_presenter_host_test
}  // namespace
