#pragma once

// Presentation of a software device's pictures through MIT-SHM. Mesa's software swap chain sends
// every picture through the X connection's socket when the server has no DRI3 (Xvfb, a remote
// session): 6 MB a picture at 1632x918 in chunks the X server must be scheduled to read, 2-3 ms
// on an idle machine and over 15 ms under load. Here the pass draws into a texture, the device
// copies it into a shared segment it writes directly, and the server copies that into the window
// at one request. A GPU keeps its swap chain.

#include <cstddef>
#include <cstdint>
#include <libplacebo/gpu.h>
#include <vector>

#include "m1/viewer/render_queue.h"

struct _XDisplay;

namespace m1::viewer {

// `overlay`'s `rects` premultiplied over a W×H picture of BGRA rows `pitch` bytes apart, to the
// nearest 8-bit step: where the picture is already in host memory, this costs a fraction of a
// software rasteriser's pass of its own (a scene of its own after the video's).
void blend_over(uint8_t* bgra, size_t pitch, int width, int height, const ComposedOverlay& overlay,
                const std::vector<ComposedOverlay::Rect>& rects);

class ShmPresenter {
 public:
  // Usable when the server offers shared memory to this client and the window takes 32-bit pixels
  // in the device's BGRA order.
  ShmPresenter(_XDisplay* display, unsigned long window);
  ~ShmPresenter();
  ShmPresenter(const ShmPresenter&) = delete;
  ShmPresenter& operator=(const ShmPresenter&) = delete;

  bool usable() const { return usable_; }
  // The W×H texture the picture is drawn into (made again when the size changes); null when it or
  // its segment cannot be made.
  pl_tex target(pl_gpu gpu, int width, int height);
  // The target, with `overlay`'s `rects` blended over it when given, into the window at 0,0;
  // returns once the server has copied it.
  bool present(pl_gpu gpu, const ComposedOverlay* overlay = nullptr,
               const std::vector<ComposedOverlay::Rect>& rects = {});
  // Before the device goes: what was made on it.
  void release(pl_gpu gpu);

 private:
  void drop_segment();

  _XDisplay* display_;
  unsigned long window_;
  bool usable_ = false;
  uint8_t depth_ = 24;
  uint32_t gc_ = 0;
  uint32_t segment_ = 0;  // the server's id of the attached segment, 0 when none
  int shmid_ = -1;
  void* memory_ = nullptr;
  size_t size_ = 0;
  int width_ = 0, height_ = 0;
  pl_tex tex_ = nullptr;
  pl_buf buf_ = nullptr;  // the segment as the device's buffer
};

}  // namespace m1::viewer
