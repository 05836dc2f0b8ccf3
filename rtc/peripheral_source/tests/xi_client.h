#pragma once

// X clients of the sharing tests: a focused window that logs the XInput 2 events reaching it,
// and a test master device whose XTEST pair plays the physical keyboard and mouse.

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace m1::peripheral::testing {

struct XiEvent {
  int type = 0;
  int detail = 0;
  int sourceid = 0;
  double x = 0, y = 0;
};

class XiWindow {
 public:
  explicit XiWindow(const std::string& display, bool motion = false) : d(XOpenDisplay(display.c_str())) {
    if (!d) throw std::runtime_error("cannot open " + display);
    int event, error, major = 2, minor = 2;
    XQueryExtension(d, "XInputExtension", &opcode, &event, &error);
    XIQueryVersion(d, &major, &minor);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    const int w = DisplayWidth(d, DefaultScreen(d)), h = DisplayHeight(d, DefaultScreen(d));
    window = XCreateWindow(d, DefaultRootWindow(d), 0, 0, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect, &a);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_KeyPress);
    XISetMask(bits, XI_KeyRelease);
    XISetMask(bits, XI_ButtonPress);
    XISetMask(bits, XI_ButtonRelease);
    if (motion) XISetMask(bits, XI_Motion);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(d, window, &mask, 1);
    XMapRaised(d, window);
    XSync(d, False);
  }
  ~XiWindow() { XCloseDisplay(d); }
  XiWindow(const XiWindow&) = delete;
  XiWindow& operator=(const XiWindow&) = delete;

  void focus(int keyboard_id) {
    XISetFocus(d, keyboard_id, window, CurrentTime);
    XSync(d, False);
  }
  // Reads what has arrived, without waiting.
  void drain() {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.xcookie.type != GenericEvent || e.xcookie.extension != opcode || !XGetEventData(d, &e.xcookie)) continue;
      const auto* ev = static_cast<XIDeviceEvent*>(e.xcookie.data);
      events.push_back({e.xcookie.evtype, ev->detail, ev->sourceid, ev->root_x, ev->root_y});
      XFreeEventData(d, &e.xcookie);
    }
  }
  // Index of the first event from `from` on of that type (and detail, unless -1), or -1.
  int find(int type, int detail, size_t from = 0) {
    drain();
    for (size_t i = from; i < events.size(); ++i)
      if (events[i].type == type && (detail < 0 || events[i].detail == detail)) return static_cast<int>(i);
    return -1;
  }
  bool nothing_held() {
    char keys[32];
    XQueryKeymap(d, keys);
    for (char k : keys)
      if (k) return false;
    Window r, c;
    int rx, ry, wx, wy;
    unsigned mask;
    XQueryPointer(d, DefaultRootWindow(d), &r, &c, &rx, &ry, &wx, &wy, &mask);
    return (mask & (Button1Mask | Button2Mask | Button3Mask)) == 0;
  }

  Display* d;
  int opcode = 0;
  Window window = 0;
  std::vector<XiEvent> events;
};

// A second master ("phys") whose XTEST pair the driver's XTest requests go through: to the
// capture it is a physical keyboard and mouse. Core XTest goes through the core pair.
class PhysicalDevices {
 public:
  explicit PhysicalDevices(const std::string& display) : driver(XOpenDisplay(display.c_str())) {
    if (!driver) throw std::runtime_error("cannot open " + display);
    int major = 2, minor = 2;
    XIQueryVersion(driver, &major, &minor);
    find();
    if (!pointer) {
      XIAddMasterInfo add{};
      add.type = XIAddMaster;
      add.name = const_cast<char*>("phys");
      add.send_core = True;
      add.enable = True;
      XIChangeHierarchy(driver, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1);
      XSync(driver, False);
      find();
    }
    if (!pointer || !keyboard || !xtest_keyboard) throw std::runtime_error("no test master");
    XISetClientPointer(driver, None, pointer);
    XSync(driver, False);
  }
  ~PhysicalDevices() { XCloseDisplay(driver); }
  void key(unsigned keycode, bool down) { XTestFakeKeyEvent(driver, keycode, down, CurrentTime); }
  void tap(unsigned keycode) {
    key(keycode, true);
    key(keycode, false);
  }
  void button(unsigned b, bool down) { XTestFakeButtonEvent(driver, b, down, CurrentTime); }
  void click(unsigned b) {
    button(b, true);
    button(b, false);
  }
  void move_by(int dx, int dy) { XTestFakeRelativeMotionEvent(driver, dx, dy, CurrentTime); }
  void sync() { XSync(driver, False); }

  Display* driver;
  int pointer = 0, keyboard = 0, xtest_keyboard = 0, xtest_pointer = 0;

 private:
  void find() {
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(driver, XIAllDevices, &count);
    for (int i = 0; i < count; ++i) {
      const std::string name = info[i].name;
      if (name == "phys pointer") pointer = info[i].deviceid;
      if (name == "phys keyboard") keyboard = info[i].deviceid;
      if (name == "phys XTEST keyboard") xtest_keyboard = info[i].deviceid;
      if (name == "phys XTEST pointer") xtest_pointer = info[i].deviceid;
    }
    XIFreeDeviceInfo(info);
  }
};

}  // namespace m1::peripheral::testing
