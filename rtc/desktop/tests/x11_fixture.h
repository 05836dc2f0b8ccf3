#pragma once

// A drawing client on a test X server: windows of one colour, pictures, monitors set with RandR
// (they last while this connection stays open), pointer moves.

#include <X11/Xlib.h>
#include <cstdint>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/inbox.h"
#include "m1/desktop/nv12.h"

namespace m1::test {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};

// BT.709 limited-range values of a colour, computed in floating point (the reference).
struct Yuv {
  double y, u, v;
};
Yuv bt709_limited(Rgb c);

struct MonitorSpec {
  std::string name;
  int x, y, width, height;
  bool primary;
};

class X11Client {
 public:
  explicit X11Client(const std::string& display);
  ~X11Client();
  X11Client(const X11Client&) = delete;
  X11Client& operator=(const X11Client&) = delete;

  // An unmanaged window at a place, filled with a colour, mapped and drawn; returns after the
  // server has done it.
  Window fill_window(int x, int y, int width, int height, Rgb colour);
  void recolour(Window window, int width, int height, Rgb colour);
  // Draws BGRA pixels at a place of the root window's child covering it.
  void put_picture(Window window, int width, int height, const std::vector<uint8_t>& bgra);
  void set_monitors(const std::vector<MonitorSpec>& monitors);
  void move_pointer(int x, int y);
  Display* display() const { return display_; }

 private:
  Display* display_ = nullptr;
  std::vector<std::string> monitor_names_;
};

using DeadDisplay = testing_support::DeadDisplay;

// Mean of a plane's values in a rectangle.
double mean_of(const uint8_t* plane, int stride, int x, int y, int width, int height);
// PSNR of two 8-bit planes.
double psnr(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride, int width, int height);

using testing_support::Inbox;

}  // namespace m1::test
