#include "zandrel/platform_linux/vsync_source.h"

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <time.h>

#include "zandrel/shared/thread_names.h"

namespace zandrel::platform_linux {

namespace {
namespace vsync_detail {

constexpr uint64_t kMaxNs = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kHiddenPollNs = 100'000'000;
constexpr uint64_t kObscuredIntervalNs = 100'000'000;
constexpr uint64_t kRequeryNs = 1'000'000'000;
constexpr int64_t kFallbackPeriodNs = 16'666'667;

uint64_t saturating_add(uint64_t a, uint64_t b) { return b > kMaxNs - a ? kMaxNs : a + b; }

std::chrono::nanoseconds as_duration(uint64_t ns) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return std::chrono::nanoseconds(static_cast<int64_t>(ns > kMax ? kMax : ns));
}

NativeDisplayInfo prefilled() {
  NativeDisplayInfo info;
  info.refresh_hz = 60.0;
  info.dpi_scale = 1.0;
  return info;
}

}  // namespace vsync_detail
}  // namespace

using namespace vsync_detail;

// The only state the caller and the thread share: the stop request, and what the default
// sleeper waits on so that a stop ends its wait at once.
struct VsyncSource::Shared {
  std::atomic<bool> stop_requested{false};
  std::mutex m;
  std::condition_variable cv;
};

uint64_t monotonic_now_ns() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

int32_t precise_sleep_ns(uint64_t ns) {
  const uint64_t deadline = saturating_add(monotonic_now_ns(), ns);
  timespec ts{};
  constexpr auto kMaxSec = static_cast<uint64_t>(std::numeric_limits<time_t>::max());
  ts.tv_sec = static_cast<time_t>(std::min<uint64_t>(deadline / 1'000'000'000u, kMaxSec));
  ts.tv_nsec = static_cast<long>(deadline % 1'000'000'000u);
  int rc = 0;
  // Absolute, so a signal that interrupts the sleep does not stretch it on restart.
  while ((rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr)) == EINTR) {
  }
  return rc;
}

uint64_t next_vsync_deadline(uint64_t now_ns, uint64_t deadline_ns, uint64_t interval_ns) {
  const uint64_t quarter = interval_ns / 4;
  const uint64_t rebased = now_ns > quarter ? now_ns - quarter : 0;
  return saturating_add(std::max(rebased, deadline_ns), interval_ns);
}

std::chrono::nanoseconds refresh_period(double refresh_hz) {
  if (!std::isfinite(refresh_hz) || refresh_hz <= 0) return std::chrono::nanoseconds(kFallbackPeriodNs);
  const double ns = std::round(1e9 / refresh_hz);
  // A period that does not fit (or is below a nanosecond) is no period to tick at.
  if (!(ns >= 1) || ns >= 9.2e18) return std::chrono::nanoseconds(kFallbackPeriodNs);
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

VsyncSource::VsyncSource(VsyncEnvironment environment)
    : env_(std::move(environment)), shared_(std::make_shared<Shared>()) {
  if (!env_.now_ns) env_.now_ns = monotonic_now_ns;
  if (!env_.query_display) {
    own_query_ = true;
    env_.query_display = [display = env_.display](uint32_t window, NativeDisplayInfo& info) {
      return query_native_display_info(display, window, info);
    };
  }
  if (!env_.sleep_until_ns) {
    // steady_clock is CLOCK_MONOTONIC, the clock of monotonic_now_ns.
    std::weak_ptr<Shared> weak = shared_;
    env_.sleep_until_ns = [weak](uint64_t deadline_ns, const std::function<bool()>& stopped) {
      auto shared = weak.lock();
      if (!shared) return;
      const auto until = std::chrono::steady_clock::time_point(as_duration(deadline_ns));
      std::unique_lock lock(shared->m);
      shared->cv.wait_until(lock, until, stopped);
    };
    env_.wake = [weak] {
      if (auto shared = weak.lock()) {
        // Under the lock, so a sleeper between its test and its wait cannot miss it.
        std::lock_guard lock(shared->m);
        shared->cv.notify_all();
      }
    };
  }
}

VsyncSource::~VsyncSource() { vsync_stop(); }

std::optional<PlatformError> VsyncSource::vsync_start(std::shared_ptr<VsyncSurface> surface,
                                                      VsyncTickCallback callback) {
  if (thread_.joinable() || !surface || surface->window() == 0) {
    callback = nullptr;
    return PlatformError{PlatformErrorKind::Unavailable, kWindowSurfaceUnavailable};
  }
  shared_->stop_requested.store(false);
  const uint32_t window = surface->window();
  // The monitor is looked up on the server the window lives on.
  if (own_query_ && !env_.display) {
    env_.query_display = [display = surface->display()](uint32_t w, NativeDisplayInfo& info) {
      return query_native_display_info(display, w, info);
    };
  }
  try {
    thread_ = start_named_thread(
        "zandrel-dxgi-vsync",
        [shared = shared_, env = env_, window, surface = std::move(surface), callback = std::move(callback)]() mutable {
          const std::function<bool()> stopped = [&shared] { return shared->stop_requested.load(); };
          try {
            NativeDisplayInfo info = prefilled();
            env.query_display(window, info);
            std::chrono::nanoseconds period = refresh_period(info.refresh_hz);
            uint64_t next_query = 0;
            uint64_t deadline = 0;
            while (!stopped()) {
              const int32_t state = surface->state();
              if (state == kWindowHidden) {
                env.sleep_until_ns(saturating_add(env.now_ns(), kHiddenPollNs), stopped);
                deadline = 0;
                continue;
              }
              uint64_t now = env.now_ns();
              if (deadline > now) env.sleep_until_ns(deadline, stopped);
              now = env.now_ns();
              if (stopped()) break;
              if (now >= next_query) {
                info = prefilled();
                env.query_display(window, info);
                period = refresh_period(info.refresh_hz);
                next_query = saturating_add(now, kRequeryNs);
              }
              const uint64_t interval =
                  state == kWindowObscured ? kObscuredIntervalNs : static_cast<uint64_t>(period.count());
              deadline = next_vsync_deadline(now, deadline, interval);
              callback(VsyncTick{as_duration(saturating_add(now, static_cast<uint64_t>(period.count()))), period});
            }
          } catch (const std::exception& e) {
            std::fprintf(stderr, "zandrel: vsync thread ended: %s\n", e.what());
          } catch (...) {
            std::fprintf(stderr, "zandrel: vsync thread ended by an unknown exception\n");
          }
          // Dropped here, on the thread, before vsync_stop's join returns.
          callback = nullptr;
          surface.reset();
        });
  } catch (const std::system_error& e) {
    return PlatformError{PlatformErrorKind::Configuration, e.code().message()};
  }
  window_ = window;
  return std::nullopt;
}

void VsyncSource::vsync_stop() {
  if (!thread_.joinable()) return;
  shared_->stop_requested.store(true);
  if (env_.wake) env_.wake();
  thread_.join();
}

DisplayTiming VsyncSource::vsync_display_timing() {
  NativeDisplayInfo info = prefilled();
  env_.query_display(window_, info);
  return DisplayTiming{refresh_period(info.refresh_hz), info.dpi_scale, info.width, info.height};
}

}  // namespace zandrel::platform_linux
