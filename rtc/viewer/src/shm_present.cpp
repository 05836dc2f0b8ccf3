#include "shm_present.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <cstdlib>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include "platform/gpu_drain.h"

namespace m1::viewer {

namespace {

// A request's error, waited for: the server has handled it (and all before it) on return.
bool succeeded(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  xcb_generic_error_t* error = xcb_request_check(c, cookie);
  if (!error) return true;
  std::free(error);
  return false;
}

}  // namespace

void blend_over(uint8_t* bgra, size_t pitch, int width, int height, const ComposedOverlay& overlay,
                const std::vector<ComposedOverlay::Rect>& rects) {
  for (const ComposedOverlay::Rect& r : rects) {
    // Within the picture and within the overlay's own pixels.
    const int x0 = std::max({r.x, overlay.x, 0}), y0 = std::max({r.y, overlay.y, 0});
    const int x1 = std::min({r.x + r.width, overlay.x + overlay.width, width});
    const int y1 = std::min({r.y + r.height, overlay.y + overlay.height, height});
    for (int y = y0; y < y1; ++y) {
      uint8_t* d = bgra + static_cast<size_t>(y) * pitch + static_cast<size_t>(x0) * 4;
      const uint8_t* o =
          overlay.pixels.data() + (static_cast<size_t>(y - overlay.y) * static_cast<size_t>(overlay.width) +
                                   static_cast<size_t>(x0 - overlay.x)) *
                                      4;
      for (int x = x0; x < x1; ++x, d += 4, o += 4) {
        const unsigned keep = 255u - o[3];
        // d × keep / 255 to the nearest, without a division: exact for every pair of bytes.
        for (int k = 0; k < 4; ++k) {
          const unsigned t = d[k] * keep + 128u;
          // Saturated as the device's blend is, should a colour ever exceed its alpha.
          d[k] = static_cast<uint8_t>(std::min(255u, o[k] + ((t + (t >> 8)) >> 8)));
        }
      }
    }
  }
}

ShmPresenter::ShmPresenter(Display* display, unsigned long window) : display_(display), window_(window) {
  xcb_connection_t* c = display ? XGetXCBConnection(display) : nullptr;
  XWindowAttributes attributes{};
  if (!c || !XGetWindowAttributes(display, window, &attributes) || !attributes.visual) return;
  const Visual* v = attributes.visual;
  // The device's BGRA bytes are the server's pixels as they are: 32 bits, red in the third byte.
  if ((attributes.depth != 24 && attributes.depth != 32) || v->c_class != TrueColor || v->red_mask != 0xff0000 ||
      v->green_mask != 0xff00 || v->blue_mask != 0xff || ImageByteOrder(display) != LSBFirst)
    return;
  int count = 0;
  bool four_bytes = false;
  if (XPixmapFormatValues* formats = XListPixmapFormats(display, &count)) {
    for (int i = 0; i < count; ++i)
      four_bytes = four_bytes || (formats[i].depth == attributes.depth && formats[i].bits_per_pixel == 32);
    XFree(formats);
  }
  if (!four_bytes) return;
  xcb_shm_query_version_reply_t* version = xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr);
  if (!version) return;
  std::free(version);
  // A server on another machine offers the extension but cannot attach this machine's memory.
  const int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  if (id < 0) return;
  void* memory = shmat(id, nullptr, 0);
  bool attached = false;
  if (memory != reinterpret_cast<void*>(-1)) {
    const uint32_t segment = xcb_generate_id(c);
    attached = succeeded(c, xcb_shm_attach_checked(c, segment, static_cast<uint32_t>(id), 0));
    if (attached) xcb_shm_detach(c, segment);
    shmdt(memory);
  }
  shmctl(id, IPC_RMID, nullptr);
  if (!attached) return;
  depth_ = static_cast<uint8_t>(attributes.depth);
  gc_ = xcb_generate_id(c);
  usable_ = succeeded(c, xcb_create_gc_checked(c, gc_, static_cast<xcb_drawable_t>(window), 0, nullptr));
  if (!usable_) gc_ = 0;
}

ShmPresenter::~ShmPresenter() {
  drop_segment();
  if (gc_) {
    xcb_connection_t* c = XGetXCBConnection(display_);
    xcb_free_gc(c, gc_);
    xcb_flush(c);
  }
}

void ShmPresenter::drop_segment() {
  if (segment_) {
    xcb_connection_t* c = XGetXCBConnection(display_);
    xcb_shm_detach(c, segment_);
    xcb_flush(c);
    segment_ = 0;
  }
  if (memory_) shmdt(memory_);
  memory_ = nullptr;
  size_ = 0;
  width_ = height_ = 0;
}

void ShmPresenter::release(pl_gpu gpu) {
  if (tex_ || buf_) velmora::platform::drain_gpu_queue(gpu);  // the last pictures' copies have run
  pl_tex_destroy(gpu, &tex_);
  pl_buf_destroy(gpu, &buf_);
  drop_segment();
}

pl_tex ShmPresenter::target(pl_gpu gpu, int width, int height) {
  if (!usable_ || width < 1 || height < 1) return nullptr;
  if (tex_ && width == width_ && height == height_) return tex_;
  release(gpu);
  const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
  const size_t align = gpu->limits.align_host_ptr > 0 ? gpu->limits.align_host_ptr : 4096;
  const size_t size = (bytes + align - 1) / align * align;
  const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return nullptr;
  void* memory = shmat(id, nullptr, 0);
  xcb_connection_t* c = XGetXCBConnection(display_);
  const uint32_t segment = memory != reinterpret_cast<void*>(-1) ? xcb_generate_id(c) : 0;
  const bool attached = segment && succeeded(c, xcb_shm_attach_checked(c, segment, static_cast<uint32_t>(id), 0));
  shmctl(id, IPC_RMID, nullptr);  // goes once both sides have let it go
  if (memory != reinterpret_cast<void*>(-1)) memory_ = memory;
  if (!attached) {
    drop_segment();
    usable_ = false;  // no segment to be had: this and later frames fail
    return nullptr;
  }
  segment_ = segment;
  size_ = size;
  pl_buf_params bp{};
  bp.size = size;
  bp.import_handle = PL_HANDLE_HOST_PTR;
  bp.shared_mem.handle.ptr = memory_;
  bp.shared_mem.size = size;
  buf_ = pl_buf_create(gpu, &bp);
  pl_tex_params tp{};
  tp.w = width;
  tp.h = height;
  tp.format = pl_find_named_fmt(gpu, "bgra8");
  tp.renderable = true;
  tp.blit_dst = true;  // cleared where the picture leaves bars
  tp.host_readable = true;
  tex_ = tp.format && buf_ ? pl_tex_create(gpu, &tp) : nullptr;
  if (!tex_) {
    release(gpu);
    return nullptr;
  }
  width_ = width;
  height_ = height;
  return tex_;
}

bool ShmPresenter::present(pl_gpu gpu, const ComposedOverlay* overlay,
                           const std::vector<ComposedOverlay::Rect>& rects) {
  if (!tex_ || !buf_) return false;
  pl_tex_transfer_params t{};
  t.tex = tex_;
  t.buf = buf_;
  t.rc = {0, 0, 0, width_, height_, 1};
  t.row_pitch = static_cast<size_t>(width_) * 4;
  if (!pl_tex_download(gpu, &t)) return false;
  // The copy into the segment has run once the queue is drained (libplacebo's poll of an imported
  // buffer never reports it free).
  velmora::platform::drain_gpu_queue(gpu);
  if (overlay && !overlay->empty())
    blend_over(static_cast<uint8_t*>(memory_), static_cast<size_t>(width_) * 4, width_, height_, *overlay, rects);
  xcb_connection_t* c = XGetXCBConnection(display_);
  const auto w = static_cast<uint16_t>(width_), h = static_cast<uint16_t>(height_);
  return succeeded(c, xcb_shm_put_image_checked(c, static_cast<xcb_drawable_t>(window_), gc_, w, h, 0, 0, w, h, 0, 0,
                                                depth_, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, segment_, 0));
}

}  // namespace m1::viewer
