#pragma once
// One headless software-capable Vulkan device for every offscreen renderer of the process: a
// device costs tens of milliseconds to make, and libplacebo's Vulkan GPU may be used from
// several threads. Made on first use, kept while a renderer holds it.

#include <libplacebo/gpu.h>
#include <memory>
#include <mutex>

namespace zandrel::render_placebo {

class HeadlessGpu {
 public:
  // None when no device can be made (the next call tries again).
  static std::shared_ptr<HeadlessGpu> shared();
  ~HeadlessGpu();
  pl_gpu gpu() const;
  // A software rasteriser (lavapipe).
  bool is_cpu_device() const;
  // Held by a renderer while it draws: lavapipe's queue thread crashes when two renderers
  // submit to one device at once, although libplacebo locks the queue.
  std::mutex& draw_lock() const { return draw_lock_; }
  // velmora::platform::drain_gpu_queue on this device: in place of pl_gpu_finish and before
  // destroying what the last batch used.
  void drain_queue() const;

  struct State;
  explicit HeadlessGpu(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> s_;
  mutable std::mutex draw_lock_;
};

}  // namespace zandrel::render_placebo
