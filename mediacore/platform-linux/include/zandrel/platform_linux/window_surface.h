#pragma once
// The presentation target of the live renderer: a host's X11 window with its own xcb
// connection, the Vulkan device chosen for it and a MAILBOX swapchain on it. The surface also
// keeps what the output path reads: whether the window is hidden or covered, and whether the
// device or the window has been lost (sticky).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zandrel/platform_linux/platform_error.h"

struct pl_vulkan_t;
struct pl_swapchain_t;
struct pl_log_t;
struct pl_swapchain_frame;

namespace zandrel::platform_linux {

// Window states as the vsync thread sees them.
inline constexpr int32_t kWindowHidden = 0;    // unmapped or iconic
inline constexpr int32_t kWindowVisible = 1;   // mapped and not fully covered
inline constexpr int32_t kWindowObscured = 2;  // fully covered, or the device or window is lost

// What the vsync thread asks of a surface.
class VsyncSurface {
 public:
  virtual ~VsyncSurface() = default;
  // The X11 window id; 0 when there is none.
  virtual uint32_t window() const = 0;
  // One of the three window states above.
  virtual int32_t state() = 0;
  // The X server the window lives on; none: $DISPLAY.
  virtual std::optional<std::string> display() const { return std::nullopt; }
};

class WindowSurface final : public VsyncSurface {
 public:
  struct Options {
    std::optional<std::string> display_name;  // none: $DISPLAY
    // The libplacebo log the device is created with; none: the library log's "libplacebo" bridge.
    const pl_log_t* log = nullptr;
  };

  // None when the window does not exist, a side is below 1 or no device can present to it;
  // `why` gets the step that failed (for the library log only).
  static std::shared_ptr<WindowSurface> create(uint32_t window, int32_t width, int32_t height, const Options& options,
                                               std::string* why = nullptr);
  ~WindowSurface() override;
  WindowSurface(const WindowSurface&) = delete;
  WindowSurface& operator=(const WindowSurface&) = delete;

  uint32_t window() const override;
  int32_t state() override;
  std::optional<std::string> display() const override { return display_name(); }

  // One opaque black picture; true when it was shown. False from the first loss on.
  bool present_blank();
  // Composition swapchains do not exist here: any positive finite scale is accepted unchanged.
  bool set_composition_scale(double scale);
  // 0 while healthy; VK_ERROR_SURFACE_LOST_KHR once the window went away, VK_ERROR_DEVICE_LOST
  // once the device did. Never cleared.
  int32_t device_lost_reason() const;
  // Records a failing Vulkan result that means the device or the surface is gone.
  void note_device_loss(int32_t vk_result);
  // False when lost; true when not covered; when covered, looks at the window's visibility
  // events that arrived since: uncovered clears the mark, sets `became_visible` and gives true.
  // `became_visible` is set once per uncovering, also when state() drained the event first.
  bool test_present(bool* became_visible);
  void mark_occluded();

  int32_t width() const;
  int32_t height() const;
  // Where the window lives (none: $DISPLAY), for the display queries of its monitor.
  const std::optional<std::string>& display_name() const;

  // For the GPU binding, which draws into the swapchain and resizes it.
  const pl_vulkan_t* vulkan() const;
  const pl_swapchain_t* swapchain() const;
  // Serialises swapchain resizes with blank presents, which come from another thread.
  std::mutex& lock();
  // At most one binding at a time: false when one holds the surface already.
  bool try_bind();
  void unbind();
  // Under lock(): resizes the swapchain to width x height; false below 1 or when refused.
  bool resize_buffers_locked(int32_t width, int32_t height);
  // The binding's frame: starting takes the swapchain until the submit (which also swaps), so a
  // blank present from another thread waits for it instead of starting a second frame. False when
  // lost or a frame is out already; a failing call records a loss when the window or GPU is gone.
  bool start_swapchain_frame(pl_swapchain_frame* frame);
  bool submit_swapchain_frame();

  struct State;

 private:
  explicit WindowSurface(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

using SurfaceHandle = std::shared_ptr<WindowSurface>;

// A negative side, or a surface that cannot be made, gives Unavailable "DXGI window surface";
// so does `composition`, which this platform does not offer.
struct SurfaceResult {
  SurfaceHandle surface;
  std::optional<PlatformError> error;
};
SurfaceResult create_window_surface(uint64_t window, int32_t width, int32_t height, bool composition,
                                    const WindowSurface::Options& options = {});
bool surface_present_blank(const SurfaceHandle& surface);
bool surface_set_composition_scale(const SurfaceHandle& surface, double scale);
// 0: there are no composition swapchains here.
uint64_t surface_composition_swapchain(const SurfaceHandle& surface);

}  // namespace zandrel::platform_linux
