// The vsync thread on an injected clock and sleeper (every deadline it sleeps to is seen by the
// test, which then moves the clock), and on a private Xvfb with a real window, the real clock and
// the real display query.
#include "zandrel/platform_linux/vsync_source.h"

// clang-format off
// Before the X11 headers, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>
// clang-format on
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <vector>
#include <xcb/xcb.h>

#include "common/child_process.h"
#include "zandrel/shared/thread_names.h"

namespace zandrel::platform_linux {
namespace {

using namespace std::chrono_literals;
constexpr uint64_t kStart = 1'000'000'000;
constexpr uint64_t k60Hz = 16'666'667;
constexpr uint64_t kMs = 1'000'000;

// A clock that moves only when the test says, and a sleeper that blocks until the clock reaches
// its deadline or the source is stopped.
class FakeTime {
 public:
  uint64_t now() {
    std::lock_guard lock(m_);
    return now_;
  }
  void sleep_until(uint64_t deadline, const std::function<bool()>& stopped) {
    std::unique_lock lock(m_);
    sleeping_ = true;
    deadline_ = deadline;
    ++sleeps_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return now_ >= deadline || stopped(); });
    sleeping_ = false;
  }
  void wake() {
    std::lock_guard lock(m_);
    cv_.notify_all();
  }
  // Waits for the thread's next sleep and gives its deadline.
  uint64_t next_sleep() {
    std::unique_lock lock(m_);
    const bool came = cv_.wait_for(lock, 30s, [&] { return sleeping_ && sleeps_ > seen_; });
    EXPECT_TRUE(came) << "the vsync thread never went to sleep";
    seen_ = sleeps_;
    return deadline_;
  }
  void set(uint64_t t) {
    std::lock_guard lock(m_);
    now_ = t;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  uint64_t now_ = kStart;
  uint64_t deadline_ = 0;
  bool sleeping_ = false;
  uint64_t sleeps_ = 0;
  uint64_t seen_ = 0;
};

class FakeSurface final : public VsyncSurface {
 public:
  explicit FakeSurface(uint32_t window, int32_t state = kWindowVisible) : window_(window), state_(state) {}
  uint32_t window() const override { return window_; }
  int32_t state() override { return state_.load(); }
  void set_state(int32_t s) { state_.store(s); }

 private:
  uint32_t window_;
  std::atomic<int32_t> state_;
};

class TickLog {
 public:
  VsyncTickCallback callback() {
    return [this](const VsyncTick& t) {
      std::lock_guard lock(m_);
      ticks_.push_back(t);
      names_.push_back(current_thread_name());
      cv_.notify_all();
    };
  }
  std::vector<VsyncTick> ticks() {
    std::lock_guard lock(m_);
    return ticks_;
  }
  std::vector<std::string> names() {
    std::lock_guard lock(m_);
    return names_;
  }
  bool wait_for(size_t n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 30s, [&] { return ticks_.size() >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<VsyncTick> ticks_;
  std::vector<std::string> names_;
};

// The display query answers the rate the test sets, and counts its calls.
struct FakeDisplay {
  std::atomic<double> refresh_hz{60.0};
  std::atomic<int> calls{0};
  std::atomic<uint32_t> last_window{0};
  std::function<bool(uint32_t, NativeDisplayInfo&)> query() {
    return [this](uint32_t window, NativeDisplayInfo& info) {
      ++calls;
      last_window = window;
      info.refresh_hz = refresh_hz.load();
      info.dpi_scale = 1.5;
      info.width = 2560;
      info.height = 1440;
      return true;
    };
  }
};

struct Injected {
  FakeTime time;
  FakeDisplay display;
  TickLog log;
  VsyncEnvironment env() {
    VsyncEnvironment e;
    e.now_ns = [this] { return time.now(); };
    e.sleep_until_ns = [this](uint64_t d, const std::function<bool()>& stopped) { time.sleep_until(d, stopped); };
    e.wake = [this] { time.wake(); };
    e.query_display = display.query();
    return e;
  }
};

uint64_t ns(std::chrono::nanoseconds d) { return static_cast<uint64_t>(d.count()); }

TEST(VsyncDeadline, RuleKeepsPhaseOrRebasesLateWakeUps) {
  struct Case {
    const char* what;
    uint64_t now, deadline, interval, expected;
  };
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const Case cases[] = {
      {"on time", 100 * kMs, 100 * kMs, k60Hz, 100 * kMs + k60Hz},
      {"2 ms late keeps the phase", 102 * kMs, 100 * kMs, k60Hz, 100 * kMs + k60Hz},
      {"10 ms late: now + 3/4 interval", 110 * kMs, 100 * kMs, k60Hz, 110 * kMs - k60Hz / 4 + k60Hz},
      {"first pass (deadline 0)", 5 * kMs, 0, k60Hz, 5 * kMs - k60Hz / 4 + k60Hz},
      {"now below a quarter interval", 1 * kMs, 0, k60Hz, k60Hz},
      {"saturates", kMax - 5, kMax - 10, k60Hz, kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(next_vsync_deadline(c.now, c.deadline, c.interval), c.expected) << c.what;
}

TEST(VsyncDeadline, PeriodOfARefreshRate) {
  struct Case {
    double hz;
    int64_t ns;
  };
  const Case cases[] = {{144.0, 6'944'444}, {59.94, 16'683'350}, {60.0, 16'666'667},     {0.0, 16'666'667},
                        {-5.0, 16'666'667}, {NAN, 16'666'667},   {INFINITY, 16'666'667}, {1e-300, 16'666'667}};
  for (const auto& c : cases) EXPECT_EQ(refresh_period(c.hz).count(), c.ns) << c.hz;
}

TEST(VsyncClock, MonotonicAndSleepAreOnTheSameClock) {
  const uint64_t before = monotonic_now_ns();
  const auto steady = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
  EXPECT_GE(steady, before);
  EXPECT_EQ(precise_sleep_ns(1), 0);
  EXPECT_GT(monotonic_now_ns(), before);
}

TEST(VsyncThread, LateWakeUpsRebaseAndSmallOnesKeepThePhase) {
  Injected h;
  VsyncSource source(h.env());
  ASSERT_FALSE(source.vsync_start(std::make_shared<FakeSurface>(7), h.log.callback()));
  // First tick at once; the next deadline comes three quarters of a period later.
  uint64_t deadline = h.time.next_sleep();
  EXPECT_EQ(deadline, kStart + k60Hz - k60Hz / 4);

  struct Step {
    uint64_t late;
    bool rebased;
  };
  const Step steps[] = {{0, false}, {2 * kMs, false}, {10 * kMs, true}, {0, false}, {4 * kMs, false}};
  for (const auto& s : steps) {
    const uint64_t woke = deadline + s.late;
    h.time.set(woke);
    const uint64_t next = h.time.next_sleep();
    if (s.rebased)
      EXPECT_NEAR(static_cast<double>(next - woke), 12.5e6, 1) << "late by " << s.late;
    else
      EXPECT_EQ(next, deadline + k60Hz) << "late by " << s.late;
    const auto ticks = h.log.ticks();
    ASSERT_FALSE(ticks.empty());
    EXPECT_EQ(ns(ticks.back().target), woke + k60Hz);
    EXPECT_EQ(ns(ticks.back().period), k60Hz);
    deadline = next;
  }
  EXPECT_EQ(h.log.ticks().size(), 1 + std::size(steps));
  source.vsync_stop();
  for (const auto& name : h.log.names()) EXPECT_EQ(name, "zandrel-dxgi-vsync");
}

TEST(VsyncThread, NewRefreshRateTakesEffectWithinASecondWithoutAQueryPerTick) {
  Injected h;
  VsyncSource source(h.env());
  ASSERT_FALSE(source.vsync_start(std::make_shared<FakeSurface>(7), h.log.callback()));
  uint64_t deadline = h.time.next_sleep();

  struct Case {
    double hz;
    uint64_t period;
  };
  uint64_t old_period = k60Hz;
  for (const Case c : {Case{144.0, 6'944'444}, Case{59.94, 16'683'350}}) {
    h.display.refresh_hz = c.hz;
    const uint64_t changed = h.time.now();
    const int calls_before = h.display.calls.load();
    std::optional<uint64_t> seen_at;
    for (int i = 0; i < 1000 && !seen_at; ++i) {
      h.time.set(deadline);  // every wake-up on time
      deadline = h.time.next_sleep();
      const VsyncTick t = h.log.ticks().back();
      if (ns(t.period) == c.period) seen_at = ns(t.target) - c.period;
    }
    ASSERT_TRUE(seen_at) << c.hz;
    // The thread looks again at its first wake-up a second after the last look: at most one
    // old period past the second.
    EXPECT_LE(*seen_at - changed, 1'000'000'000u + old_period) << c.hz;
    old_period = c.period;
    // Dozens of ticks went by; the display was asked about once a second.
    EXPECT_LE(h.display.calls.load() - calls_before, 2) << c.hz;
    // From then on the deadlines step by the new period.
    h.time.set(deadline);
    const uint64_t next = h.time.next_sleep();
    EXPECT_EQ(next - deadline, c.period);
    deadline = next;
  }
}

TEST(VsyncThread, HiddenWindowGetsNoTicksAndItsFirstTickComesAtOnceWhenShown) {
  Injected h;
  auto surface = std::make_shared<FakeSurface>(7, kWindowHidden);
  VsyncSource source(h.env());
  ASSERT_FALSE(source.vsync_start(surface, h.log.callback()));
  uint64_t t = kStart;
  for (int i = 0; i < 3; ++i) {
    const uint64_t d = h.time.next_sleep();
    EXPECT_EQ(d, t + 100 * kMs);
    t = d;
    h.time.set(t);
  }
  EXPECT_TRUE(h.log.ticks().empty());

  // Shown while the thread still sleeps its hidden 100 ms: the pass after it ticks without
  // sleeping again.
  h.time.next_sleep();
  surface->set_state(kWindowVisible);
  t += 100 * kMs;
  h.time.set(t);
  uint64_t d = h.time.next_sleep();
  auto ticks = h.log.ticks();
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(ns(ticks[0].target), t + k60Hz);
  EXPECT_EQ(d, t + k60Hz - k60Hz / 4);
  // Then one per period.
  h.time.set(d);
  EXPECT_EQ(h.time.next_sleep(), d + k60Hz);
  EXPECT_EQ(h.log.ticks().size(), 2u);
}

TEST(VsyncThread, CoveredWindowTicksEvery100msCarryingTheDisplayPeriod) {
  Injected h;
  h.display.refresh_hz = 144.0;
  auto surface = std::make_shared<FakeSurface>(7, kWindowObscured);
  VsyncSource source(h.env());
  ASSERT_FALSE(source.vsync_start(surface, h.log.callback()));
  uint64_t d = h.time.next_sleep();
  EXPECT_EQ(d, kStart + 75 * kMs);
  for (int i = 0; i < 4; ++i) {
    h.time.set(d);
    const uint64_t next = h.time.next_sleep();
    EXPECT_EQ(next - d, 100 * kMs);
    d = next;
  }
  const auto ticks = h.log.ticks();
  ASSERT_EQ(ticks.size(), 5u);
  for (const auto& t : ticks) EXPECT_EQ(ns(t.period), 6'944'444u);

  // Uncovered while asleep: that pass still had the covered state; the one after it is back on
  // the refresh period.
  surface->set_state(kWindowVisible);
  h.time.set(d);
  d = h.time.next_sleep();
  h.time.set(d);
  EXPECT_EQ(h.time.next_sleep() - d, 6'944'444u);
}

TEST(VsyncThread, UnusableStartsAreRefusedAndDropTheirCallback) {
  Injected h;
  VsyncSource source(h.env());
  ASSERT_FALSE(source.vsync_start(std::make_shared<FakeSurface>(7), h.log.callback()));
  h.time.next_sleep();

  struct Case {
    const char* what;
    std::shared_ptr<VsyncSurface> surface;
  };
  const Case cases[] = {
      {"already running", std::make_shared<FakeSurface>(8)},
      {"null surface", nullptr},
      {"surface without a window", std::make_shared<FakeSurface>(0)},
  };
  const PlatformError expected{PlatformErrorKind::Unavailable, "DXGI window surface"};
  for (const auto& c : cases) {
    auto token = std::make_shared<int>(0);
    std::atomic<int> calls{0};
    auto error = source.vsync_start(c.surface, [token, &calls](const VsyncTick&) { ++calls; });
    ASSERT_TRUE(error) << c.what;
    EXPECT_EQ(*error, expected) << c.what;
    EXPECT_EQ(token.use_count(), 1) << c.what << ": the refused callback is kept";
    EXPECT_EQ(calls.load(), 0) << c.what;
  }
  // The running thread is untouched: it keeps ticking into the first callback.
  const size_t before = h.log.ticks().size();
  h.time.set(h.time.now() + 20 * kMs);
  h.time.next_sleep();
  EXPECT_EQ(h.log.ticks().size(), before + 1);

  source.vsync_stop();
  VsyncSource idle(h.env());
  EXPECT_EQ(idle.vsync_start(nullptr, h.log.callback()), expected);
}

TEST(VsyncThread, StopWakesTheSleepingThreadAndReleasesCallbackAndSurface) {
  Injected h;
  auto surface = std::make_shared<FakeSurface>(7, kWindowObscured);
  std::weak_ptr<FakeSurface> weak = surface;
  auto token = std::make_shared<int>(0);
  VsyncSource source(h.env());
  std::weak_ptr<int> weak_token = token;
  ASSERT_FALSE(source.vsync_start(std::move(surface), [token](const VsyncTick&) {}));
  token.reset();
  // The thread keeps what it was given while it runs.
  h.time.next_sleep();
  EXPECT_FALSE(weak.expired());
  EXPECT_FALSE(weak_token.expired());
  // The injected clock never reaches the deadline: only the stop can end this sleep.
  source.vsync_stop();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(weak_token.expired());
  source.vsync_stop();  // a second stop does nothing

  // Idle again, and startable again.
  ASSERT_FALSE(source.vsync_start(std::make_shared<FakeSurface>(9), h.log.callback()));
  h.time.next_sleep();
  EXPECT_EQ(h.log.ticks().size(), 1u);
  EXPECT_EQ(h.display.last_window.load(), 9u);
}

TEST(VsyncThread, RealSleeperIsWokenByStopAndByTheSourceGoing) {
  // A 1e-5 Hz display: after its first tick the thread would sleep about 21 hours on the real
  // clock, so a stop that does not wake it never returns within the wait below.
  for (const bool by_destructor : {false, true}) {
    FakeDisplay display;
    display.refresh_hz = 1e-5;
    TickLog log;
    VsyncEnvironment env;
    env.query_display = display.query();
    auto source = std::make_unique<VsyncSource>(env);
    auto surface = std::make_shared<FakeSurface>(7);
    std::weak_ptr<FakeSurface> weak = surface;
    ASSERT_FALSE(source->vsync_start(std::move(surface), log.callback()));
    ASSERT_TRUE(log.wait_for(1));
    EXPECT_EQ(log.ticks()[0].period, 100000s);
    auto stopped = std::async(std::launch::async, [&] {
      if (by_destructor)
        source.reset();
      else
        source->vsync_stop();
    });
    ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready) << "the sleeping thread was not woken";
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(log.ticks().size(), 1u);
  }
}

TEST(VsyncThread, ACallbackThatThrowsEndsTheThreadWithOneLineAndStopStillJoins) {
  // The thread lets its surface go as it ends.
  struct Watched final : VsyncSurface {
    std::promise<void> gone;
    ~Watched() override { gone.set_value(); }
    uint32_t window() const override { return 7; }
    int32_t state() override { return kWindowVisible; }
  };
  Injected h;
  VsyncSource source(h.env());
  auto surface = std::make_shared<Watched>();
  auto gone = surface->gone.get_future();
  testing::internal::CaptureStderr();
  ASSERT_FALSE(source.vsync_start(std::move(surface), [](const VsyncTick&) { throw std::runtime_error("boom"); }));
  ASSERT_EQ(gone.wait_for(30s), std::future_status::ready);
  // Until stopped, the ended thread still counts as started.
  EXPECT_TRUE(source.vsync_start(std::make_shared<FakeSurface>(8), h.log.callback()));
  source.vsync_stop();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "zandrel: vsync thread ended: boom\n");
  ASSERT_FALSE(source.vsync_start(std::make_shared<FakeSurface>(9), h.log.callback()));
  h.time.next_sleep();
  EXPECT_EQ(h.log.ticks().size(), 1u);
}

TEST(VsyncThread, DisplayTimingDescribesTheStartedWindowsMonitor) {
  Injected h;
  h.display.refresh_hz = 144.0;
  VsyncSource source(h.env());
  DisplayTiming t = source.vsync_display_timing();
  EXPECT_EQ(h.display.last_window.load(), 0u);
  EXPECT_EQ(t.period.count(), 6'944'444);
  EXPECT_EQ(t.dpi_scale, 1.5);
  EXPECT_EQ(t.width, 2560);
  EXPECT_EQ(t.height, 1440);
  ASSERT_FALSE(source.vsync_start(std::make_shared<FakeSurface>(42), h.log.callback()));
  h.time.next_sleep();
  source.vsync_display_timing();
  EXPECT_EQ(h.display.last_window.load(), 42u);
}

// A surface of the test's own over an X window: hidden while unmapped, covered after a
// VisibilityNotify of FullyObscured. Every state it answers is logged.
class XcbSurface final : public VsyncSurface {
 public:
  XcbSurface(const std::string& display, uint32_t window) : display_(display), window_(window) {
    c_ = xcb_connect(display.c_str(), nullptr);
    const uint32_t mask = XCB_EVENT_MASK_VISIBILITY_CHANGE;
    xcb_change_window_attributes(c_, window_, XCB_CW_EVENT_MASK, &mask);
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  ~XcbSurface() override { xcb_disconnect(c_); }
  uint32_t window() const override { return window_; }
  std::optional<std::string> display() const override { return display_; }
  int32_t state() override {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
      if ((ev->response_type & 0x7f) == XCB_VISIBILITY_NOTIFY)
        covered_ = reinterpret_cast<xcb_visibility_notify_event_t*>(ev)->state == XCB_VISIBILITY_FULLY_OBSCURED;
      free(ev);
    }
    auto* attrs = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window_), nullptr);
    const bool viewable = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    free(attrs);
    const int32_t s = !viewable ? kWindowHidden : covered_ ? kWindowObscured : kWindowVisible;
    std::lock_guard lock(m_);
    states_.push_back(s);
    cv_.notify_all();
    return s;
  }
  // Waits until `n` passes answered `s`; the index of the last of them.
  std::optional<size_t> wait_state(int32_t s, size_t n) {
    std::unique_lock lock(m_);
    std::optional<size_t> at;
    cv_.wait_for(lock, 30s, [&] {
      size_t seen = 0;
      for (size_t i = 0; i < states_.size(); ++i)
        if (states_[i] == s && ++seen == n) at = i;
      return at.has_value();
    });
    return at;
  }
  size_t calls() {
    std::lock_guard lock(m_);
    return states_.size();
  }
  int32_t last() {
    std::lock_guard lock(m_);
    return states_.empty() ? -1 : states_.back();
  }

 private:
  std::string display_;
  xcb_connection_t* c_;
  uint32_t window_;
  bool covered_ = false;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<int32_t> states_;
};

class VsyncOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    dpy_ = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_NE(dpy_, nullptr);
  }
  void TearDown() override {
    if (dpy_) XCloseDisplay(dpy_);
  }
  Window window(int x, int y, unsigned w, unsigned h, bool override_redirect) {
    XSetWindowAttributes a{};
    a.override_redirect = override_redirect;
    const Window win = XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, w, h, 0, CopyFromParent, InputOutput,
                                     CopyFromParent, CWOverrideRedirect, &a);
    XSync(dpy_, False);
    return win;
  }
  // A 144 Hz mode on the screen's one output, kept while this connection is open.
  void set_144hz() {
    const Window root = DefaultRootWindow(dpy_);
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy_, root);
    ASSERT_TRUE(res && res->noutput > 0 && res->ncrtc > 0);
    XRRModeInfo mode{};
    mode.width = 1280;
    mode.height = 800;
    mode.hTotal = 1500;
    mode.vTotal = 1000;
    mode.dotClock = 1500ul * 1000ul * 144ul;
    char name[] = "v144";
    mode.name = name;
    mode.nameLength = 4;
    const RRMode id = XRRCreateMode(dpy_, root, &mode);
    XRRAddOutputMode(dpy_, res->outputs[0], id);
    ASSERT_EQ(XRRSetCrtcConfig(dpy_, res, res->crtcs[0], CurrentTime, 0, 0, id, RR_Rotate_0, res->outputs, 1),
              RRSetConfigSuccess);
    XRRFreeScreenResources(res);
    XSync(dpy_, False);
  }

  struct Pass {
    VsyncTick tick;
    size_t state_call;
    int32_t state;
  };
  VsyncTickCallback recorder(XcbSurface* surface) {
    return [this, surface](const VsyncTick& t) {
      std::lock_guard lock(m_);
      passes_.push_back(Pass{t, surface->calls() - 1, surface->last()});
      cv_.notify_all();
    };
  }
  std::vector<Pass> wait_passes(size_t n) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, 30s, [&] { return passes_.size() >= n; });
    return passes_;
  }
  std::vector<Pass> passes() {
    std::lock_guard lock(m_);
    return passes_;
  }

  testing_support::XvfbServer xvfb_{"1280x800x24"};
  Display* dpy_ = nullptr;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Pass> passes_;
};

TEST_F(VsyncOnXvfb, UnmappedGetsNoTicksAndMappingTicksAtOnceAtTheMonitorsRate) {
  set_144hz();
  const Window win = window(100, 100, 320, 240, false);
  auto surface = std::make_shared<XcbSurface>(xvfb_.display(), static_cast<uint32_t>(win));
  // No display named: the monitor is looked up on the server the surface's window lives on.
  VsyncSource source;
  ASSERT_FALSE(source.vsync_start(surface, recorder(surface.get())));
  ASSERT_TRUE(surface->wait_state(kWindowHidden, 3));
  EXPECT_TRUE(passes().empty());

  XMapWindow(dpy_, win);
  XSync(dpy_, False);
  const auto first_visible = surface->wait_state(kWindowVisible, 1);
  ASSERT_TRUE(first_visible);
  const auto ticks = wait_passes(3);
  ASSERT_GE(ticks.size(), 3u);
  // The pass that first saw the window mapped ticked, without another look (a sleep) between.
  EXPECT_EQ(ticks[0].state_call, *first_visible);
  for (const auto& p : ticks) EXPECT_EQ(p.tick.period.count(), 6'944'444);
  source.vsync_stop();
}

TEST_F(VsyncOnXvfb, CoveredByAnotherWindowTicksEvery100ms) {
  const Window win = window(100, 100, 320, 240, false);
  XMapWindow(dpy_, win);
  XSync(dpy_, False);
  auto surface = std::make_shared<XcbSurface>(xvfb_.display(), static_cast<uint32_t>(win));
  VsyncEnvironment env;
  env.display = xvfb_.display();
  VsyncSource source(env);
  ASSERT_FALSE(source.vsync_start(surface, recorder(surface.get())));
  ASSERT_TRUE(wait_passes(2).size() >= 2);

  const Window cover = window(0, 0, 1280, 800, true);
  XMapRaised(dpy_, cover);
  XSync(dpy_, False);
  ASSERT_TRUE(surface->wait_state(kWindowObscured, 1));
  const size_t before = passes().size();
  const auto all = wait_passes(before + 5);
  std::vector<Pass> covered;
  for (const auto& p : all)
    if (p.state == kWindowObscured) covered.push_back(p);
  ASSERT_GE(covered.size(), 4u);
  for (size_t i = 1; i < covered.size(); ++i) {
    // Each covered deadline lies at least three quarters of 100 ms after the wake-up before it.
    EXPECT_GE(covered[i].tick.target - covered[i - 1].tick.target, 75ms) << i;
  }
  // The ticks carry the display's period (Xvfb's mode states no timing: 60 Hz).
  for (const auto& p : covered) EXPECT_EQ(p.tick.period.count(), 16'666'667);

  XUnmapWindow(dpy_, cover);
  XSync(dpy_, False);
  ASSERT_TRUE(surface->wait_state(kWindowVisible, 3));
  source.vsync_stop();
}

}  // namespace
}  // namespace zandrel::platform_linux
