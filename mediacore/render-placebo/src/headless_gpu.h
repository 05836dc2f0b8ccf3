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
  // pl_gpu_finish, returning only once the queue has handled everything, signals included. On
  // lavapipe (Mesa 22.3) a wait ends at a batch's first signalled semaphore while the submit
  // thread still signals the batch's others (one per buffer and texture it used): libplacebo
  // then destroys a temporary buffer whose semaphore the thread writes after free (crashes,
  // heap corruption, fence waits that never end). Used in place of pl_gpu_finish and before
  // destroying what the last batch used.
  void drain_queue() const;

  struct State;
  explicit HeadlessGpu(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> s_;
  mutable std::mutex draw_lock_;
};

}  // namespace zandrel::render_placebo
