#pragma once
// The display tick: one thread, "zandrel-dxgi-vsync", calls a callback once per refresh of the
// monitor that shows a window, with the time of the next refresh and the period. No ticks while
// the window is hidden, one every 100 ms while it is covered or its device is lost; the refresh
// rate is looked up again once a second.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "zandrel/platform_linux/display_query.h"
#include "zandrel/platform_linux/platform_error.h"
#include "zandrel/platform_linux/window_surface.h"

namespace zandrel::platform_linux {

// Nanoseconds of CLOCK_MONOTONIC (the clock of std::chrono::steady_clock).
uint64_t monotonic_now_ns();
// Sleeps `ns` with an absolute CLOCK_MONOTONIC clock_nanosleep; 0, or the failing errno.
int32_t precise_sleep_ns(uint64_t ns);

struct VsyncTick {
  std::chrono::nanoseconds target{0};  // monotonic_now_ns() + period, saturating
  std::chrono::nanoseconds period{0};
};
using VsyncTickCallback = std::function<void(const VsyncTick&)>;

struct DisplayTiming {
  std::chrono::nanoseconds period{0};
  double dpi_scale = 1.0;
  int32_t width = 0;
  int32_t height = 0;
};

// What the thread runs on; tests replace each part.
struct VsyncEnvironment {
  std::function<uint64_t()> now_ns;  // none: monotonic_now_ns
  // Sleeps until the absolute deadline on that clock, or returns early once `stopped()` holds;
  // vsync_stop sets what `stopped` reads and then calls `wake`. None (both): a wait on the
  // monotonic clock that vsync_stop interrupts.
  std::function<void(uint64_t deadline_ns, const std::function<bool()>& stopped)> sleep_until_ns;
  std::function<void()> wake;
  // none: query_native_display_info on the display (none: the surface's server, else $DISPLAY).
  std::function<bool(uint32_t window, NativeDisplayInfo& info)> query_display;
  DisplayName display;
};

class VsyncSource {
 public:
  explicit VsyncSource(VsyncEnvironment environment = {});
  ~VsyncSource();  // stops as vsync_stop does
  VsyncSource(const VsyncSource&) = delete;
  VsyncSource& operator=(const VsyncSource&) = delete;

  // Unavailable "DXGI window surface" when a thread runs already, the surface is null or has no
  // window (the callback is dropped); Configuration with the system's text when the thread
  // cannot start. The thread holds a reference to the surface until it ends.
  std::optional<PlatformError> vsync_start(std::shared_ptr<VsyncSurface> surface, VsyncTickCallback callback);
  // Wakes a sleeping thread at once and joins it; nothing when none runs.
  void vsync_stop();
  DisplayTiming vsync_display_timing();

  struct Shared;

 private:
  VsyncEnvironment env_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  uint32_t window_ = 0;
  bool own_query_ = false;  // the display query is ours, made for the started surface's server
};

// The deadline rule: after a wake-up at `now`, the next deadline is
// max(now - interval / 4, deadline) + interval, saturating.
uint64_t next_vsync_deadline(uint64_t now_ns, uint64_t deadline_ns, uint64_t interval_ns);
// 1 / refresh_hz as nanoseconds (the 60 Hz period when the rate is not usable).
std::chrono::nanoseconds refresh_period(double refresh_hz);

}  // namespace zandrel::platform_linux
