#pragma once

// Takes this X session's physical keyboards and pointers away while they are lent, through
// XInput 2.2 on a connection of its own. A lent device is grabbed (XIGrabDevice) to a mapped
// off-screen window: it floats, its events reach this client alone and the pointer stays where
// it is, while input injected through the core XTEST pair still reaches everyone. The core XTEST
// pair is never grabbed and never counted. The caller runs dispatch() when fd() is readable.

#include <X11/Xlib.h>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace m1::peripheral {

class X11Capture {
 public:
  struct Events {
    std::function<void(uint32_t keycode, bool down)> key;      // a lent keyboard (repeats are downs)
    std::function<void(uint32_t keycode, bool down)> raw_key;  // any physical keyboard, lent or not
    std::function<void(uint32_t button, bool down)> button;    // a lent pointer
    std::function<void(int64_t dx, int64_t dy)> motion;        // a lent pointer, whole counts
    std::function<bool()> escape_reclaims;                     // mouse only: Escape pressed; true swallows it
    std::function<void()> lost;                                // the X connection is gone
  };

  X11Capture() = default;
  ~X11Capture();
  X11Capture(const X11Capture&) = delete;
  X11Capture& operator=(const X11Capture&) = delete;

  // Opens the display, checks XInput 2.2, maps the grab window and watches raw events.
  bool open(Events events, const std::string& display_name = {});
  int fd() const;
  void dispatch();

  // Brings the grabs in line: every physical keyboard grabbed when `keyboard`, every physical
  // pointer when `mouse`, and Escape grabbed on the keyboards when only the mouse is lent.
  // False when a grab was refused (another client holds the device); what was taken stays.
  bool apply(bool keyboard, bool mouse);
  void release() { apply(false, false); }

 private:
  struct Devices {
    std::set<int> keyboards, pointers;
    std::set<int> keyboard_masters;  // the masters the attached keyboards send through
  };
  Devices physical_devices();
  void handle(XGenericEventCookie* cookie);

  Display* display_ = nullptr;
  int opcode_ = 0;
  Window window_ = 0;
  Events events_;
  Devices physical_;
  std::set<int> grabbed_keyboards_, grabbed_pointers_, escape_grabs_;
  double rest_x_ = 0, rest_y_ = 0;
  bool lost_ = false;
  bool lost_reported_ = false;
};

}  // namespace m1::peripheral
