#pragma once

// Draws the newest decoded picture into the viewer's window through Vulkan (libplacebo), on a
// render thread of its own with its own X connection for the window surface. The swap chain
// presents in mailbox mode with depth 1: one frame of latency at most, no wait for vertical sync.

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "m1/viewer/render_queue.h"

namespace m1::viewer {

struct RendererOptions {
  bool sharpen = false;         // M1_VIEWER_CAS = "1"
  bool gpu_resampling = false;  // M1_GPU_RESAMPLING = "1"
  bool chroma_detail = false;   // M1_CHROMA_DETAIL = "1"
  bool stats_log = false;       // M1_STATS_LOG set
  bool frame_trace = false;     // M1_WIN_TRACE set: one line per presented picture
  static RendererOptions from_env();
};

class ViewerRenderer {
 public:
  ViewerRenderer();
  ~ViewerRenderer();
  ViewerRenderer(const ViewerRenderer&) = delete;
  ViewerRenderer& operator=(const ViewerRenderer&) = delete;

  // UI thread: opens the render connection to `display_name`, the device, the window's swap chain
  // and the shader variants of the first frames. False (with a line on standard error) when any
  // step fails.
  bool initialize(const char* display_name, unsigned long window, const RendererOptions& options);
  // Called on the render thread after each present of a picture (benchmarks). Set before `start`.
  void set_present_observer(std::function<void(const RenderPicture&, uint64_t submission)> observer) {
    present_observer_ = std::move(observer);
  }
  // Starts the render thread; `post` delivers a message number to the UI thread.
  void start(std::function<bool(uint32_t)> post, uint32_t presented_message, uint32_t exit_message);

  // Decoder threads.
  bool submit_frame(RenderPicture picture);
  // UI thread.
  uint64_t set_target(const RenderTarget& target) { return queue_.set_target(target); }
  uint64_t clear_frame() { return queue_.clear_frame(); }
  void invalidate() { queue_.invalidate(); }
  // The overlay's newest scene (the latest wins; an unchanged one is ignored).
  void set_overlays(OverlayScene scene) { queue_.set_overlays(std::move(scene)); }
  std::pair<PresentedFrame, bool> take_presented() { return queue_.take_presented(); }
  void request_stop() { queue_.request_stop(); }
  void join();
  bool initial_sharpen() const { return options_.sharpen; }
  int32_t max_texture_size() const { return max_texture_size_; }

 private:
  struct Gpu;
  void loop();

  RendererOptions options_;
  RenderQueue queue_;
  std::unique_ptr<Gpu> gpu_;
  int32_t max_texture_size_ = 0;
  std::function<bool(uint32_t)> post_;
  std::function<void(const RenderPicture&, uint64_t)> present_observer_;
  uint32_t presented_message_ = 0;
  uint32_t exit_message_ = 0;
  std::thread thread_;
};

}  // namespace m1::viewer
