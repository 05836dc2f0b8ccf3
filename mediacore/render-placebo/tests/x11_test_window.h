#pragma once
// A private Xvfb with one mapped window of the test, and the window's pixels read back. Mesa's
// software X11 presentation is asynchronous, so a picture presented a moment ago may not be in
// the window yet: readers read again each time the server reports new damage to the window, up
// to a deadline, until what they wait for is there.
//
// Needs X11 and its damage extension (pkg-config x11 xdamage) and velmora_testing.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <vector>

#include "common/child_process.h"

namespace zandrel::render_placebo::testing_window {

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// What a window showed at one read, row by row.
struct WindowImage {
  int width = 0;
  int height = 0;
  std::vector<Rgb> pixels;
  Rgb at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  bool empty() const { return pixels.empty(); }
};

// What a read showed against what was expected: how many pixels were checked and how many were
// off, with the first of them described and where the pixels that are not background lie.
struct PixelComparison {
  int checked = 0;
  int wrong = 0;
  std::string first_wrong;
};

struct BackgroundWords {
  const char* only;   // when every pixel is background
  const char* other;  // before the box of the others
};

// Every pixel `expected` gives a colour for is compared, within `tolerance` per channel.
inline PixelComparison compare_pixels(const WindowImage& image,
                                      const std::function<std::optional<Rgb>(int, int)>& expected, int tolerance,
                                      const std::function<bool(const Rgb&)>& background, BackgroundWords words) {
  PixelComparison c;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      const auto want = expected(x, y);
      if (!want) continue;
      ++c.checked;
      const Rgb got = image.at(x, y);
      if (std::abs(got.r - want->r) > tolerance || std::abs(got.g - want->g) > tolerance ||
          std::abs(got.b - want->b) > tolerance) {
        if (!c.wrong++) {
          std::ostringstream o;
          o << "(" << x << "," << y << ") is " << got.r << "," << got.g << "," << got.b << ", expected " << want->r
            << "," << want->g << "," << want->b;
          c.first_wrong = o.str();
        }
      }
    }
  if (c.wrong) {
    // Where the pixels that are not background lie, to tell a misplaced picture from a wrong colour.
    int x0 = image.width, y0 = image.height, x1 = -1, y1 = -1;
    for (int y = 0; y < image.height; ++y)
      for (int x = 0; x < image.width; ++x)
        if (!background(image.at(x, y)))
          x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    std::ostringstream o;
    if (x1 < 0)
      o << "; " << words.only;
    else
      o << "; " << words.other << " x " << x0 << ".." << x1 << ", y " << y0 << ".." << y1;
    c.first_wrong += o.str();
  }
  return c;
}

// Never painted by a renderer: a window still showing it has not received a picture.
inline constexpr Rgb kUnpaintedBackground{255, 0, 255};

class X11TestWindow {
 public:
  // A server of its own (screen `screen`) and a `width` x `height` top-level window on it,
  // mapped, with the background kUnpaintedBackground; waits for the map (event, not time).
  explicit X11TestWindow(int width, int height, const std::string& screen = "640x480x24")
      : server_(std::make_unique<testing_support::XvfbServer>(screen)), width_(width), height_(height) {
    // Reads of a window that just went away must not end the test process.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    display_ = XOpenDisplay(server_->display().c_str());
    if (!display_) return;
    const int screen_no = DefaultScreen(display_);
    XSetWindowAttributes attributes{};
    attributes.background_pixel = pixel_of(kUnpaintedBackground);
    attributes.event_mask = StructureNotifyMask | ExposureMask | VisibilityChangeMask;
    window_ = XCreateWindow(display_, RootWindow(display_, screen_no), 0, 0, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), 0, 24, InputOutput, DefaultVisual(display_, screen_no),
                            CWBackPixel | CWEventMask, &attributes);
    int error_base = 0;
    if (XDamageQueryExtension(display_, &damage_event_, &error_base))
      damage_ = XDamageCreate(display_, window_, XDamageReportNonEmpty);
    map();
  }
  ~X11TestWindow() {
    if (display_) {
      if (window_) XDestroyWindow(display_, window_);
      XCloseDisplay(display_);
    }
  }
  X11TestWindow(const X11TestWindow&) = delete;
  X11TestWindow& operator=(const X11TestWindow&) = delete;

  bool ok() const { return display_ && window_ && mapped_ && damage_; }
  const std::string& display_name() const { return server_->display(); }
  Display* display() const { return display_; }
  uint32_t window() const { return static_cast<uint32_t>(window_); }
  int width() const { return width_; }
  int height() const { return height_; }
  testing_support::XvfbServer& server() { return *server_; }

  // Maps the window and waits for its MapNotify.
  bool map(std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    if (!display_ || !window_) return false;
    XMapWindow(display_, window_);
    XFlush(display_);
    mapped_ = wait_for_event(MapNotify, deadline);
    return mapped_;
  }
  bool unmap(std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    if (!display_ || !window_) return false;
    XUnmapWindow(display_, window_);
    XFlush(display_);
    mapped_ = !wait_for_event(UnmapNotify, deadline);
    return !mapped_;
  }
  // The window goes away (its renderer's surface is lost); the server stays.
  void destroy() {
    if (!display_ || !window_) return;
    XDestroyWindow(display_, window_);
    XSync(display_, False);
    window_ = 0;
    damage_ = 0;  // went with the window
    mapped_ = false;
  }

  // One read of the whole window; empty when the window cannot be read.
  WindowImage read() const {
    WindowImage image;
    if (!display_ || !window_ || !mapped_) return image;
    XImage* x = XGetImage(display_, window_, 0, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_),
                          AllPlanes, ZPixmap);
    if (!x) return image;
    image.width = width_;
    image.height = height_;
    image.pixels.resize(static_cast<size_t>(width_) * height_);
    for (int y = 0; y < height_; ++y)
      for (int xx = 0; xx < width_; ++xx) {
        const unsigned long p = XGetPixel(x, xx, y);
        image.pixels[static_cast<size_t>(y) * width_ + xx] = {channel(p, x->red_mask), channel(p, x->green_mask),
                                                              channel(p, x->blue_mask)};
      }
    XDestroyImage(x);
    return image;
  }

  // Reads the window again until `arrived` holds for what it shows, or until the deadline; the
  // last read either way (check it with the same predicate).
  WindowImage read_until(const std::function<bool(const WindowImage&)>& arrived,
                         std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      // Taken before the read: whatever is drawn after it damages the window again.
      if (damage_) XDamageSubtract(display_, damage_, None, None);
      WindowImage image = read();
      if ((!image.empty() && arrived(image)) || !wait_for_damage(end)) return image;
    }
  }
  // Until the pixel at (x, y) is no longer the background the window was made with: the first
  // presented picture has arrived.
  WindowImage read_when_painted(int x, int y, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
    return read_until([&](const WindowImage& i) { return !(i.at(x, y) == kUnpaintedBackground); }, deadline);
  }

 private:
  unsigned long pixel_of(Rgb c) const {
    return (static_cast<unsigned long>(c.r) << 16) | (static_cast<unsigned long>(c.g) << 8) |
           static_cast<unsigned long>(c.b);
  }
  static int channel(unsigned long pixel, unsigned long mask) {
    if (!mask) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    const unsigned long max = mask >> shift;
    return static_cast<int>(((pixel & mask) >> shift) * 255 / max);
  }
  // Waits until the server reports damage to the window (something was drawn into it), or until
  // `end`; false at the end.
  bool wait_for_damage(std::chrono::steady_clock::time_point end) const {
    if (!damage_) return false;
    for (;;) {
      bool damaged = false;
      while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        damaged |= event.type == damage_event_ + XDamageNotify;
      }
      if (damaged) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left.count()) + 1);
    }
  }
  bool wait_for_event(int type, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    XEvent event;
    for (;;) {
      while (XCheckTypedWindowEvent(display_, window_, type, &event))
        if (event.type == type) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left.count()));
      XEventsQueued(display_, QueuedAfterReading);
    }
  }

  std::unique_ptr<testing_support::XvfbServer> server_;
  Display* display_ = nullptr;
  Window window_ = 0;
  Damage damage_ = 0;
  int damage_event_ = 0;
  int width_ = 0;
  int height_ = 0;
  bool mapped_ = false;
};

}  // namespace zandrel::render_placebo::testing_window
