#pragma once

// A second X client for the host's tests: a window that sees pointer, button and key events,
// waits bounded by a time-out on the connection, monitors made with RandR, and windows that show
// a picture.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>

namespace m1::host::testing {

struct Rect {
  int x, y, w, h;
};

// A window whose content is its background pixmap: the server paints it the moment it is mapped.
inline Window picture_window(Display* d, const Rect& r, const std::function<uint32_t(int, int)>& rgb) {
  XImage* image = XCreateImage(d, DefaultVisual(d, 0), 24, ZPixmap, 0, nullptr, static_cast<unsigned>(r.w),
                               static_cast<unsigned>(r.h), 32, 0);
  image->data = static_cast<char*>(std::malloc(static_cast<size_t>(image->bytes_per_line) * r.h));
  for (int y = 0; y < r.h; ++y)
    for (int x = 0; x < r.w; ++x) XPutPixel(image, x, y, rgb(x, y));
  const Pixmap pixmap =
      XCreatePixmap(d, DefaultRootWindow(d), static_cast<unsigned>(r.w), static_cast<unsigned>(r.h), 24);
  GC gc = XCreateGC(d, pixmap, 0, nullptr);
  XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(r.w), static_cast<unsigned>(r.h));
  XFreeGC(d, gc);
  XDestroyImage(image);
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixmap = pixmap;
  const Window w =
      XCreateWindow(d, DefaultRootWindow(d), r.x, r.y, static_cast<unsigned>(r.w), static_cast<unsigned>(r.h), 0,
                    CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixmap, &a);
  XFreePixmap(d, pixmap);
  return w;
}

// A page of small text in colour on a light ground, another page for each seed.
inline uint32_t text_page_pixel(int x, int y, uint32_t seed) {
  const uint32_t cell = (static_cast<uint32_t>(x / 7) * 73856093u) ^ (static_cast<uint32_t>(y / 12) * 19349663u) ^ seed;
  const uint32_t h = cell * 0x5bd1e995u;
  const bool ink =
      (y / 12) % 3 == 0 && (h >> 7) % 5 < 3 && ((h >> ((x % 7) + (y % 12))) & 1) != 0 && x % 7 < 6 && y % 12 < 10;
  return ink ? (h >> 8) & 0xffffff : 0xf4f4f0u;
}

class XClient {
 public:
  explicit XClient(const std::string& display) : d(XOpenDisplay(display.c_str())) {
    if (!d) throw std::runtime_error("cannot open " + display);
  }
  ~XClient() { XCloseDisplay(d); }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  Window root() const { return DefaultRootWindow(d); }

  // An override-redirect window over the whole screen with the keyboard focus.
  Window cover(long mask) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = mask | StructureNotifyMask;
    const int w = DisplayWidth(d, DefaultScreen(d)), h = DisplayHeight(d, DefaultScreen(d));
    Window win = XCreateWindow(d, root(), 0, 0, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(d, win);
    XEvent e;
    next([&](const XEvent& ev) { return ev.type == MapNotify && ev.xmap.window == win; }, e);
    XSetInputFocus(d, win, RevertToParent, CurrentTime);
    XSync(d, False);
    return win;
  }

  // The next event that `want` accepts within the time-out; others are passed to `other`.
  bool next(const std::function<bool(const XEvent&)>& want, XEvent& out,
            std::chrono::milliseconds timeout = std::chrono::seconds(10),
            const std::function<void(XEvent&)>& other = {}) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      while (XPending(d)) {
        XNextEvent(d, &out);
        if (want(out)) return true;
        if (other) other(out);
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      poll(&p, 1, static_cast<int>(left));
    }
  }

  // A monitor that lasts as long as this connection. The one that takes the server's output
  // replaces the automatic monitor of that output.
  void add_monitor(const char* name, int x, int y, int w, int h, bool primary, bool take_output = false) {
    XRRMonitorInfo* m = XRRAllocateMonitor(d, take_output ? 1 : 0);
    if (take_output) {
      XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root());
      m->outputs[0] = res->noutput > 0 ? res->outputs[0] : 0;
      m->noutput = res->noutput > 0 ? 1 : 0;
      XRRFreeScreenResources(res);
    }
    m->name = XInternAtom(d, name, False);
    m->primary = primary;
    m->automatic = False;
    m->x = x;
    m->y = y;
    m->width = w;
    m->height = h;
    m->mwidth = w / 4;
    m->mheight = h / 4;
    XRRSetMonitor(d, root(), m);
    XRRFreeMonitors(m);
    XSync(d, False);
  }

  Display* d;
};

}  // namespace m1::host::testing
