#include "x11_fixture.h"

#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

namespace m1::test {

Yuv bt709_limited(Rgb c) {
  const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return {16 + 219 * y, 128 + 224 * (b - y) / 1.8556, 128 + 224 * (r - y) / 1.5748};
}

X11Client::X11Client(const std::string& display) {
  display_ = XOpenDisplay(display.c_str());
  if (!display_) throw std::runtime_error("cannot open test display " + display);
  // Tests kill the server under this connection: losing it must not end the test program.
  static const XIOErrorHandler previous = XSetIOErrorHandler([](Display*) { return 0; });
  (void)previous;
  XSetIOErrorExitHandler(
      display_, [](Display*, void*) {}, nullptr);
}

X11Client::~X11Client() {
  if (display_) XCloseDisplay(display_);
}

Window X11Client::fill_window(int x, int y, int width, int height, Rgb colour) {
  XSetWindowAttributes attrs;
  attrs.override_redirect = True;
  attrs.background_pixel =
      static_cast<unsigned long>(colour.r) << 16 | static_cast<unsigned long>(colour.g) << 8 | colour.b;
  const Window w = XCreateWindow(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect | CWBackPixel, &attrs);
  XMapRaised(display_, w);
  XSync(display_, False);
  recolour(w, width, height, colour);
  return w;
}

void X11Client::recolour(Window window, int width, int height, Rgb colour) {
  GC gc = XCreateGC(display_, window, 0, nullptr);
  XSetForeground(display_, gc,
                 static_cast<unsigned long>(colour.r) << 16 | static_cast<unsigned long>(colour.g) << 8 | colour.b);
  XFillRectangle(display_, window, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFreeGC(display_, gc);
  XSync(display_, False);
}

void X11Client::put_picture(Window window, int width, int height, const std::vector<uint8_t>& bgra) {
  XImage* image = XCreateImage(display_, DefaultVisual(display_, DefaultScreen(display_)), 24, ZPixmap, 0,
                               const_cast<char*>(reinterpret_cast<const char*>(bgra.data())),
                               static_cast<unsigned>(width), static_cast<unsigned>(height), 32, width * 4);
  GC gc = XCreateGC(display_, window, 0, nullptr);
  XPutImage(display_, window, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFreeGC(display_, gc);
  image->data = nullptr;
  XDestroyImage(image);
  XSync(display_, False);
}

void X11Client::set_monitors(const std::vector<MonitorSpec>& monitors) {
  const Window root = DefaultRootWindow(display_);
  for (const auto& m : monitors) {
    XRRMonitorInfo* info = XRRAllocateMonitor(display_, 0);
    info->name = XInternAtom(display_, m.name.c_str(), False);
    info->primary = m.primary;
    info->automatic = False;
    info->x = m.x;
    info->y = m.y;
    info->width = m.width;
    info->height = m.height;
    info->mwidth = m.width / 4;
    info->mheight = m.height / 4;
    XRRSetMonitor(display_, root, info);
    XRRFreeMonitors(info);
  }
  XSync(display_, False);
}

void X11Client::move_pointer(int x, int y) {
  XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
  XSync(display_, False);
}

double mean_of(const uint8_t* plane, int stride, int x, int y, int width, int height) {
  double sum = 0;
  for (int j = y; j < y + height; ++j)
    for (int i = x; i < x + width; ++i)
      sum += plane[static_cast<size_t>(j) * static_cast<size_t>(stride) + static_cast<size_t>(i)];
  return sum / (static_cast<double>(width) * height);
}

double psnr(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride, int width, int height) {
  double se = 0;
  for (int j = 0; j < height; ++j)
    for (int i = 0; i < width; ++i) {
      const double d =
          static_cast<double>(a[static_cast<size_t>(j) * static_cast<size_t>(a_stride) + static_cast<size_t>(i)]) -
          b[static_cast<size_t>(j) * static_cast<size_t>(b_stride) + static_cast<size_t>(i)];
      se += d * d;
    }
  const double mse = se / (static_cast<double>(width) * height);
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace m1::test
