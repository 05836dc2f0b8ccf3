#pragma once
// The GPU context the renderers draw with: libplacebo's Vulkan GPU on a window surface's device
// (then also the frame targets and the presenting), or on a headless device of its own. Used by
// one thread at a time; only resizing takes the surface's lock.

#include <cstdint>
#include <memory>

#include "zandrel/platform_linux/window_surface.h"

struct pl_gpu_t;
struct pl_frame;
struct pl_log_t;
struct pl_vulkan_t;

namespace zandrel::platform_linux {

class GpuBinding {
 public:
  // On `surface` (none when another binding holds it), else, with a null surface, on a headless
  // software-capable Vulkan device of its own (`log`, else the library log's bridge).
  static std::unique_ptr<GpuBinding> create(const pl_log_t* log, std::shared_ptr<WindowSurface> surface);
  ~GpuBinding();  // ends a frame in flight, releases the surface
  GpuBinding(const GpuBinding&) = delete;
  GpuBinding& operator=(const GpuBinding&) = delete;

  const pl_gpu_t* gpu() const;
  bool has_surface() const;
  // A software rasteriser (lavapipe): some of libplacebo's filters are too slow, or hang, there.
  bool is_cpu_device() const;

  // Frame cycle: start, render into `target`, then submit or drop.
  // False when covered, lost, or a frame is in flight already (the caller skips this tick).
  bool start_frame(pl_frame* target);
  // No FP16 intermediate on this platform (there is no HDR output): false.
  bool intermediate_target(pl_frame* target);
  // Clears the frame in flight to opaque black.
  bool clear(bool intermediate);
  // Presents the frame in flight; false when nothing is in flight or presenting failed.
  bool submit();
  // Ends the frame in flight without the picture drawn into it: it goes out black, because an
  // acquired swapchain image cannot be handed back unpresented.
  void drop_frame();

  // The swapchain offers only 8-bit sRGB here: true for SDR, false for HDR (the format stays SDR).
  bool set_hdr_output(bool hdr);
  bool resize(int32_t width, int32_t height);
  // Reads the window's monitor again: minimum and peak luminance from its EDID (peak 1000 when
  // it is not above the SDR white).
  void refresh_luminance();
  float peak_nits() const;
  float min_nits() const;
  bool is_sdr_display() const;
  // The surface's test_present: false while covered or lost, or without a surface.
  bool poll_occlusion(bool* became_visible);
  // The surface's sticky loss code; 0 while healthy or without a surface.
  int32_t device_status();
  // Imported device frames: there is no zero-copy decoding here, so all three are 0.
  uint64_t frame_counters(uint64_t* imported, uint64_t* released, uint64_t* live) const;

  struct State;

 private:
  explicit GpuBinding(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace zandrel::platform_linux
