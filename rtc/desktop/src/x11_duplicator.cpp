#include "m1/desktop/x11_duplicator.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <libyuv/scale_argb.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

namespace m1 {
namespace {

uint64_t now_us() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// X errors of our own connections are recorded for the calling thread instead of ending the
// process (Xlib's default handler exits); others go to the handler that was there before.
std::mutex g_displays_lock;
std::multiset<Display*> g_displays;
XErrorHandler g_previous_handler = nullptr;
XIOErrorHandler g_previous_io_handler = nullptr;
thread_local int t_last_error = 0;

// Xlib's default handler of a lost connection exits the process; ours returns for our own
// connections so that their exit handler (below) marks them lost.
int on_x_io_error(Display* display) {
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard lock(g_displays_lock);
    if (g_displays.count(display) == 0) previous = g_previous_io_handler;
  }
  return previous ? previous(display) : 0;
}

int on_x_error(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(g_displays_lock);
    if (g_displays.count(display) == 0 && g_previous_handler) return g_previous_handler(display, event);
  }
  t_last_error = event->error_code ? event->error_code : 1;
  return 0;
}

void register_display(Display* display) {
  static std::once_flag once;
  std::call_once(once, [] {
    g_previous_handler = XSetErrorHandler(on_x_error);
    g_previous_io_handler = XSetIOErrorHandler(on_x_io_error);
  });
  std::lock_guard lock(g_displays_lock);
  g_displays.insert(display);
}

void unregister_display(Display* display) {
  std::lock_guard lock(g_displays_lock);
  // One entry only: a connection opened meanwhile may have been given the same address.
  if (auto it = g_displays.find(display); it != g_displays.end()) g_displays.erase(it);
}

// A lost connection marks its owner and returns: Xlib must not exit the process.
void on_io_error_exit(Display*, void* lost) { *static_cast<bool*>(lost) = true; }

uint32_t refresh_of(Display* display, Window root, const XRRMonitorInfo& monitor) {
  if (monitor.noutput < 1) return 0;
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(display, root);
  if (!res) return 0;
  uint32_t hz = 0;
  if (XRROutputInfo* out = XRRGetOutputInfo(display, res, monitor.outputs[0])) {
    if (out->crtc) {
      if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, res, out->crtc)) {
        for (int i = 0; i < res->nmode; ++i) {
          const XRRModeInfo& m = res->modes[i];
          if (m.id != crtc->mode || m.hTotal == 0 || m.vTotal == 0) continue;
          const double rate = static_cast<double>(m.dotClock) / (static_cast<double>(m.hTotal) * m.vTotal);
          hz = rate >= 2 ? static_cast<uint32_t>(rate + 0.5) : 0;
        }
        XRRFreeCrtcInfo(crtc);
      }
    }
    XRRFreeOutputInfo(out);
  }
  XRRFreeScreenResources(res);
  return hz;
}

bool strictly_contains(const DisplayInfo& a, const DisplayInfo& b) {
  const bool inside = a.left <= b.left && a.top <= b.top && a.right >= b.right && a.bottom >= b.bottom;
  return inside && !(a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom);
}

std::vector<DisplayInfo> monitors_of(Display* display) {
  std::vector<DisplayInfo> all;
  const Window root = DefaultRootWindow(display);
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
  for (int i = 0; i < count && monitors; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    DisplayInfo d;
    if (char* name = m.name ? XGetAtomName(display, m.name) : nullptr) {
      d.name = name;
      XFree(name);
    }
    d.left = m.x;
    d.top = m.y;
    d.right = m.x + m.width;
    d.bottom = m.y + m.height;
    d.width = std::max(0, m.width);
    d.height = std::max(0, m.height);
    d.primary = m.primary != 0;
    d.refresh_hz = refresh_of(display, root, m);
    all.push_back(d);
  }
  if (monitors) XRRFreeMonitors(monitors);
  std::vector<DisplayInfo> kept;
  for (const auto& a : all) {
    const bool container =
        std::any_of(all.begin(), all.end(), [&](const DisplayInfo& b) { return strictly_contains(a, b); });
    if (!container) kept.push_back(a);
  }
  for (size_t i = 0; i < kept.size(); ++i) kept[i].id = static_cast<uint32_t>(i);
  return kept;
}

}  // namespace

OutputSize duplicator_output_size(int32_t width, int32_t height, uint32_t height_limit) {
  const int32_t h = height & ~1;
  const int32_t w = width & ~1;
  if (h <= 1 || w <= 1) return {};
  int32_t out_h = h;
  if (height_limit != 0 && static_cast<int32_t>(height_limit & ~1u) < h)
    out_h = static_cast<int32_t>(height_limit & ~1u);
  const int32_t out_w = static_cast<int32_t>(static_cast<int64_t>(out_h) * w / h) & ~1;
  if (out_w <= 1 || out_h <= 1) return {};
  return {out_w, out_h};
}

namespace {

// A connection of our own: its loss marks `lost` and never ends the process.
Display* open_own(const std::string& display_name, bool* lost) {
  Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!display) return nullptr;
  XSetIOErrorExitHandler(display, on_io_error_exit, lost);
  register_display(display);
  return display;
}

void close_own(Display* display, bool lost) {
  if (lost) {
    // The call that met the lost connection can leave Xlib's display lock taken, and closing
    // would then wait for ever (seen when the server went away mid-capture): drop the socket
    // and leave the rest of the dead connection behind.
    unregister_display(display);
    ::close(ConnectionNumber(display));
    return;
  }
  // Still ours while closing: a server gone unnoticed is met here, and must not end the process.
  XCloseDisplay(display);
  unregister_display(display);
}

}  // namespace

std::vector<DisplayInfo> list_x11_monitors(const std::string& display_name) {
  bool lost = false;
  Display* display = open_own(display_name, &lost);
  if (!display) return {};
  auto list = monitors_of(display);
  close_own(display, lost);
  return lost ? std::vector<DisplayInfo>{} : list;
}

// The display list's connection, apart from the capture thread's and kept open: a connection
// opened while the server goes away can meet the loss inside XOpenDisplay, before its exit
// handler is set, where Xlib's default ends the process. Opened when the capture starts, it is
// opened again only after a loss, when the server is gone.
struct X11Duplicator::Lister {
  std::mutex lock;
  Display* display = nullptr;
  bool lost = false;
};

struct X11Duplicator::X {
  Display* display = nullptr;
  bool lost = false;
  Window root = 0;
  int damage_event = 0, damage_error = 0, randr_event = 0, randr_error = 0;
  Damage damage = 0;
  XserverRegion parts = 0;
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  bool shm_attached = false;
};

X11Duplicator::X11Duplicator(std::string display_name)
    : display_name_(std::move(display_name)), lister_(std::make_unique<Lister>()) {}

X11Duplicator::~X11Duplicator() {
  disconnect();
  if (lister_->display) close_own(lister_->display, lister_->lost);
}

std::vector<DisplayInfo> X11Duplicator::enumerate_displays() const {
  Lister& l = *lister_;
  std::lock_guard lock(l.lock);
  if (l.display && l.lost) {
    close_own(l.display, true);
    l.display = nullptr;
  }
  if (!l.display) {
    l.lost = false;
    l.display = open_own(display_name_, &l.lost);
    if (!l.display) return {};
  }
  auto list = monitors_of(l.display);
  return l.lost ? std::vector<DisplayInfo>{} : list;
}

bool X11Duplicator::connection_lost() const { return !x_ || x_->lost; }

bool X11Duplicator::connect() {
  disconnect();
  auto x = std::make_unique<X>();
  x->display = open_own(display_name_, &x->lost);
  if (!x->display) {
    std::fprintf(stderr, "X11: cannot open display %s\n", display_name_.c_str());
    return false;
  }
  x->root = DefaultRootWindow(x->display);
  int major = 0, minor = 0;
  Bool pixmaps = False;
  const bool ok = XDamageQueryExtension(x->display, &x->damage_event, &x->damage_error) &&
                  XRRQueryExtension(x->display, &x->randr_event, &x->randr_error) &&
                  XShmQueryVersion(x->display, &major, &minor, &pixmaps);
  x_ = std::move(x);
  if (!ok) {
    std::fprintf(stderr, "X11: XDamage, RandR or XShm missing\n");
    disconnect();
    return false;
  }
  XRRSelectInput(x_->display, x_->root, RRScreenChangeNotifyMask);
  return true;
}

void X11Duplicator::release_output() {
  output_open_ = false;
  if (!x_) return;
  Display* d = x_->display;
  const bool live = !x_->lost;
  if (x_->damage && live) XDamageDestroy(d, x_->damage);
  x_->damage = 0;
  if (x_->parts && live) XFixesDestroyRegion(d, x_->parts);
  x_->parts = 0;
  if (x_->shm_attached) {
    if (live) XShmDetach(d, &x_->shm);
    x_->shm_attached = false;
  }
  if (x_->image) {
    x_->image->data = nullptr;  // the shared segment is not Xlib's to free
    XDestroyImage(x_->image);
    x_->image = nullptr;
  }
  if (x_->shm.shmaddr) {
    shmdt(x_->shm.shmaddr);
    x_->shm.shmaddr = nullptr;
  }
  if (live) XSync(d, False);
}

void X11Duplicator::disconnect() {
  if (!x_) return;
  release_output();
  close_own(x_->display, x_->lost);
  x_.reset();
}

bool X11Duplicator::initialize(uint32_t output_index, uint32_t height_limit) {
  height_limit_ = height_limit;
  if (!connect()) return false;
  enumerate_displays();  // opens the display list's connection now, not during a session
  uint32_t index = output_index;
  if (index == 0) {
    // The automatic choice: the primary monitor, else the first.
    const auto monitors = monitors_of(x_->display);
    for (const auto& m : monitors)
      if (m.primary) index = m.id;
  }
  if (!open_output(index)) return false;
  std::fprintf(stderr, "X11 capture initialized: %ux%u output=%u\n", static_cast<unsigned>(desktop_width_),
               static_cast<unsigned>(desktop_height_), static_cast<unsigned>(output_index_));
  return true;
}

bool X11Duplicator::open_output(uint32_t index) {
  if ((!x_ || x_->lost) && !connect()) return false;
  release_output();
  const auto monitors = monitors_of(x_->display);
  if (index >= monitors.size()) return false;
  const DisplayInfo& m = monitors[index];
  const OutputSize out = duplicator_output_size(m.width, m.height, height_limit_);
  if (out.width == 0) return false;
  Display* d = x_->display;
  const int screen = DefaultScreen(d);
  if (DefaultDepth(d, screen) != 24 && DefaultDepth(d, screen) != 32) return false;

  desktop_width_ = m.width & ~1;
  desktop_height_ = m.height & ~1;
  out_width_ = out.width;
  out_height_ = out.height;
  output_index_ = index;
  display_ = m;
  display_.width = desktop_width_;
  display_.height = desktop_height_;
  last_present_us_ = 0;

  x_->image =
      XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap, nullptr,
                      &x_->shm, static_cast<unsigned>(desktop_width_), static_cast<unsigned>(desktop_height_));
  if (!x_->image || x_->image->bits_per_pixel != 32) return release_output(), false;
  x_->shm.shmid =
      shmget(IPC_PRIVATE, static_cast<size_t>(x_->image->bytes_per_line) * x_->image->height, IPC_CREAT | 0600);
  if (x_->shm.shmid < 0) return release_output(), false;
  x_->shm.shmaddr = x_->image->data = static_cast<char*>(shmat(x_->shm.shmid, nullptr, 0));
  // Marked for removal at once: it goes when both sides have detached, even if we crash.
  shmctl(x_->shm.shmid, IPC_RMID, nullptr);
  if (x_->shm.shmaddr == reinterpret_cast<char*>(-1)) {
    x_->shm.shmaddr = nullptr;
    x_->image->data = nullptr;
    return release_output(), false;
  }
  x_->shm.readOnly = False;
  t_last_error = 0;
  if (!XShmAttach(d, &x_->shm)) return release_output(), false;
  XSync(d, False);
  if (t_last_error || x_->lost) return release_output(), false;
  x_->shm_attached = true;

  x_->damage = XDamageCreate(d, x_->root, XDamageReportNonEmpty);
  x_->parts = XFixesCreateRegion(d, nullptr, 0);
  // A new damage object reports the whole screen first: clear it so the first frame is a change.
  XDamageSubtract(d, x_->damage, None, None);
  XSync(d, False);
  if (t_last_error || x_->lost) return release_output(), false;

  for (auto& slot : ring_)
    if (!slot || slot->width() != out_width_ || slot->height() != out_height_)
      slot = std::make_shared<Nv12Buffer>(out_width_, out_height_);
  for (Rows& r : stale_) r = {0, desktop_height_};
  for (uint32_t& id : slot_capture_id_) id = 0;
  if (out_height_ != desktop_height_) scaled_.assign(static_cast<size_t>(out_width_) * out_height_ * 4, 0);
  output_open_ = true;
  // As with desktop duplication, the first acquisition after opening returns the current image.
  initial_image_ = true;
  std::fprintf(stderr, "rtc_display_active id=%u name=%s width=%u height=%u\n", index, display_.name.c_str(),
               static_cast<unsigned>(desktop_width_), static_cast<unsigned>(desktop_height_));
  return true;
}

bool X11Duplicator::select_output(uint32_t index) {
  if (output_open_ && index == output_index_ && !connection_lost()) return true;
  return open_output(index);
}

bool X11Duplicator::reduplicate() { return open_output(output_index_); }

bool X11Duplicator::set_p010(bool on) { return !on; }

std::shared_ptr<const Nv12Buffer> X11Duplicator::slot_buffer(uint32_t slot) const {
  return slot < kSlots ? ring_[slot] : nullptr;
}

void X11Duplicator::Rows::add(Rows r) {
  if (r.empty()) return;
  if (empty()) {
    *this = r;
    return;
  }
  top = std::min(top, r.top);
  bottom = std::max(bottom, r.bottom);
}

int X11Duplicator::acquire_frame(uint32_t slot, int timeout_ms, CaptureStamp& stamp, bool) {
  if (!output_open_ || !x_ || x_->lost || slot >= kSlots) return -1;
  Display* d = x_->display;
  const uint64_t start = now_us();
  const uint64_t deadline = start + static_cast<uint64_t>(std::max(0, timeout_ms)) * 1000;
  uint32_t changes = initial_image_ ? 1 : 0;
  uint64_t changed_at = initial_image_ ? start : 0;
  Rows changed = initial_image_ ? Rows{0, desktop_height_} : Rows{};
  initial_image_ = false;
  const int left = display_.left, top = display_.top;
  const int right = left + desktop_width_, bottom = top + desktop_height_;
  for (;;) {
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == x_->randr_event + RRScreenChangeNotify) return -1;
      if (event.type != x_->damage_event + XDamageNotify) continue;
      XDamageSubtract(d, x_->damage, None, x_->parts);
      int count = 0;
      XRectangle* rects = XFixesFetchRegion(d, x_->parts, &count);
      bool inside = false;
      for (int i = 0; i < count; ++i) {
        const XRectangle& r = rects[i];
        if (r.x < right && r.x + r.width > left && r.y < bottom && r.y + r.height > top) {
          inside = true;
          changed.add({std::max(0, r.y - top), std::min(desktop_height_, r.y + r.height - top)});
        }
      }
      if (inside) {
        ++changes;
        changed_at = now_us();
      }
      if (rects) XFree(rects);
    }
    if (x_->lost) return -1;
    if (changes) break;
    const uint64_t now = now_us();
    if (now >= deadline) return 0;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    const int wait_ms = static_cast<int>((deadline - now + 999) / 1000);
    if (poll(&p, 1, wait_ms) < 0 && errno != EINTR) return -1;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
      XPending(d);  // lets Xlib notice the loss
      if (x_->lost) return -1;
    }
  }
  const uint64_t after = now_us();
  // Whole rows, from an even one to an even one: a chroma row covers two.
  changed.top &= ~1;
  changed.bottom = std::min(desktop_height_, (changed.bottom + 1) & ~1);
  // The changed rows straight into their place in the shared image: the request's offset is
  // where the image's data starts within the segment.
  XImage& image = *x_->image;
  char* const data = image.data;
  const int rows = image.height;
  image.data = data + static_cast<ptrdiff_t>(changed.top) * image.bytes_per_line;
  image.height = changed.bottom - changed.top;
  t_last_error = 0;
  const bool got = XShmGetImage(d, x_->root, &image, left, top + changed.top, AllPlanes);
  image.data = data;
  image.height = rows;
  if (!got || t_last_error || x_->lost) {
    // Part of the image may be gone: every slot is converted whole after recovery.
    for (Rows& r : stale_) r = {0, desktop_height_};
    return -1;
  }
  for (Rows& r : stale_) r.add(changed);
  last_present_us_ = changed_at;
  stamp.acquire_us = after;
  stamp.accumulated_frames = changes;
  stamp.acquire_wait_us = static_cast<uint32_t>(after - start);
  return convert(slot, stamp);
}

int X11Duplicator::reconvert(uint32_t slot, CaptureStamp& stamp) {
  if (last_present_us_ == 0 || !output_open_) return 0;
  stamp.acquire_us = now_us();
  return convert(slot, stamp);
}

int X11Duplicator::convert(uint32_t slot, CaptureStamp& stamp) {
  if (slot >= kSlots || !ring_[slot] || !x_ || !x_->image) return -1;
  const uint64_t start = now_us();
  const uint8_t* src = reinterpret_cast<const uint8_t*>(x_->image->data);
  int32_t stride = x_->image->bytes_per_line;
  Rows rows = stale_[slot];
  if (out_height_ != desktop_height_) {
    if (libyuv::ARGBScale(src, stride, desktop_width_, desktop_height_, scaled_.data(), out_width_ * 4, out_width_,
                          out_height_, libyuv::kFilterBox) != 0)
      return -1;
    src = scaled_.data();
    stride = out_width_ * 4;
    rows = {0, out_height_};
  }
  Nv12Buffer& out = *ring_[slot];
  if (!rows.empty()) {
    const auto from = static_cast<ptrdiff_t>(rows.top);
    bgra_to_nv12_bt709(src + from * stride, stride, out_width_, rows.bottom - rows.top, out.y() + from * out.width(),
                       out.width(), out.uv() + from / 2 * out.width(), out.width());
  }
  stale_[slot] = {};
  stamp.capture_id = ++capture_counter_;
  stamp.base_capture_id = slot_capture_id_[slot];
  stamp.changed_top = rows.top;
  stamp.changed_bottom = rows.bottom;
  slot_capture_id_[slot] = stamp.capture_id;
  stamp.present_us = last_present_us_;
  stamp.convert_us = static_cast<uint32_t>(now_us() - start);
  stamp.slot = slot;
  return 1;
}

}  // namespace m1
