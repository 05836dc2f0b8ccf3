#include "m1/peripheral_source/x11_capture.h"

#include <X11/extensions/XInput2.h>
#include <cmath>
#include <cstring>

namespace m1::peripheral {

namespace {

constexpr int kCoreMasterPointer = 2;
constexpr int kCoreMasterKeyboard = 3;
constexpr uint32_t kEscapeKeycode = 9;

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void set_bit(unsigned char* mask, int event) { XISetMask(mask, event); }

}  // namespace

X11Capture::~X11Capture() {
  if (!display_) return;
  if (!lost_) {
    release();
    XDestroyWindow(display_, window_);
  }
  XCloseDisplay(display_);
}

bool X11Capture::open(Events events, const std::string& display_name) {
  events_ = std::move(events);
  display_ = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!display_) return false;
  XSetIOErrorExitHandler(
      display_, [](Display*, void* self) { static_cast<X11Capture*>(self)->lost_ = true; }, this);
  int event, error;
  if (!XQueryExtension(display_, "XInputExtension", &opcode_, &event, &error)) return false;
  int major = 2, minor = 2;
  if (XIQueryVersion(display_, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2)) return false;

  XSetWindowAttributes a{};
  a.override_redirect = True;
  window_ = XCreateWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent,
                          CWOverrideRedirect, &a);
  XMapWindow(display_, window_);

  // Raw events reach a root selection whether or not the device is grabbed by this client.
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  set_bit(bits, XI_RawKeyPress);
  set_bit(bits, XI_RawKeyRelease);
  set_bit(bits, XI_RawMotion);
  XIEventMask mask{XIAllDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
  XSync(display_, False);
  physical_ = physical_devices();
  return !lost_;
}

int X11Capture::fd() const { return display_ ? ConnectionNumber(display_) : -1; }

X11Capture::Devices X11Capture::physical_devices() {
  Devices d;
  int count = 0;
  XIDeviceInfo* info = XIQueryDevice(display_, XIAllDevices, &count);
  for (int i = 0; i < count; ++i) {
    const XIDeviceInfo& dev = info[i];
    const std::string name = dev.name ? dev.name : "";
    // The core XTEST pair carries injected input: the peer's own sink, tools, tests.
    if (dev.use == XISlaveKeyboard) {
      if (dev.attachment == kCoreMasterKeyboard && ends_with(name, "XTEST keyboard")) continue;
      d.keyboards.insert(dev.deviceid);
      d.keyboard_masters.insert(dev.attachment);
    } else if (dev.use == XISlavePointer) {
      if (dev.attachment == kCoreMasterPointer && ends_with(name, "XTEST pointer")) continue;
      d.pointers.insert(dev.deviceid);
    } else if (dev.use == XIFloatingSlave) {
      // A grabbed slave floats, whoever grabbed it: still a device of this seat.
      if (name == "Virtual core XTEST keyboard" || name == "Virtual core XTEST pointer") continue;
      bool keys = false;
      for (int c = 0; c < dev.num_classes; ++c) keys = keys || dev.classes[c]->type == XIKeyClass;
      (keys ? d.keyboards : d.pointers).insert(dev.deviceid);
    }
  }
  XIFreeDeviceInfo(info);
  return d;
}

bool X11Capture::apply(bool keyboard, bool mouse) {
  if (!display_ || lost_) return !keyboard && !mouse;
  physical_ = physical_devices();
  const Devices devices = keyboard || mouse ? physical_ : Devices{};
  bool ok = true;

  auto grab_all = [&](const std::set<int>& wanted, std::set<int>& grabbed, bool pointer) {
    for (auto it = grabbed.begin(); it != grabbed.end();) {
      if (!wanted.count(*it)) {
        XIUngrabDevice(display_, *it, CurrentTime);
        it = grabbed.erase(it);
      } else {
        ++it;
      }
    }
    for (int id : wanted) {
      if (grabbed.count(id)) continue;
      unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
      if (pointer) {
        set_bit(bits, XI_ButtonPress);
        set_bit(bits, XI_ButtonRelease);
        set_bit(bits, XI_Motion);
      } else {
        set_bit(bits, XI_KeyPress);
        set_bit(bits, XI_KeyRelease);
      }
      XIEventMask mask{id, static_cast<int>(sizeof bits), bits};
      const int status =
          XIGrabDevice(display_, id, window_, CurrentTime, None, XIGrabModeAsync, XIGrabModeAsync, False, &mask);
      if (status == GrabSuccess)
        grabbed.insert(id);
      else
        ok = false;
    }
  };
  grab_all(keyboard ? devices.keyboards : std::set<int>{}, grabbed_keyboards_, false);
  grab_all(mouse ? devices.pointers : std::set<int>{}, grabbed_pointers_, true);

  // Mouse only: the keys stay here, but Escape is held back until the modifier bits decide. The
  // grab is the masters': a replayed event then goes on to the focus as if never held.
  const std::set<int> escape_wanted = (mouse && !keyboard) ? devices.keyboard_masters : std::set<int>{};
  XIGrabModifiers any{static_cast<int>(XIAnyModifier), 0};
  for (auto it = escape_grabs_.begin(); it != escape_grabs_.end();) {
    if (!escape_wanted.count(*it)) {
      XIGrabModifiers m = any;
      XIUngrabKeycode(display_, *it, kEscapeKeycode, DefaultRootWindow(display_), 1, &m);
      it = escape_grabs_.erase(it);
    } else {
      ++it;
    }
  }
  for (int id : escape_wanted) {
    if (escape_grabs_.count(id)) continue;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    set_bit(bits, XI_KeyPress);
    set_bit(bits, XI_KeyRelease);
    XIEventMask mask{id, static_cast<int>(sizeof bits), bits};
    XIGrabModifiers m = any;
    const int failed = XIGrabKeycode(display_, id, kEscapeKeycode, DefaultRootWindow(display_), XIGrabModeSync,
                                     XIGrabModeAsync, False, &mask, 1, &m);
    if (failed == 0 && m.status == Success)
      escape_grabs_.insert(id);
    else
      ok = false;
  }
  if (!mouse) rest_x_ = rest_y_ = 0;
  XSync(display_, False);
  return ok && !lost_;
}

void X11Capture::dispatch() {
  if (!display_) return;
  while (!lost_ && XPending(display_)) {
    XEvent e;
    XNextEvent(display_, &e);
    if (e.xcookie.type == GenericEvent && e.xcookie.extension == opcode_ && XGetEventData(display_, &e.xcookie)) {
      handle(&e.xcookie);
      XFreeEventData(display_, &e.xcookie);
    }
  }
  if (lost_ && !lost_reported_) {
    lost_reported_ = true;
    if (events_.lost) events_.lost();
  }
}

void X11Capture::handle(XGenericEventCookie* cookie) {
  switch (cookie->evtype) {
    case XI_RawKeyPress:
    case XI_RawKeyRelease: {
      const auto* raw = static_cast<XIRawEvent*>(cookie->data);
      if (raw->deviceid != raw->sourceid) return;  // the master's copy
      const bool physical = grabbed_keyboards_.count(raw->deviceid) || physical_.keyboards.count(raw->deviceid);
      if (physical && events_.raw_key) events_.raw_key(raw->detail, cookie->evtype == XI_RawKeyPress);
      return;
    }
    case XI_RawMotion: {
      const auto* raw = static_cast<XIRawEvent*>(cookie->data);
      if (raw->deviceid != raw->sourceid || !grabbed_pointers_.count(raw->deviceid)) return;
      double values[2] = {0, 0};
      const double* v = raw->raw_values;
      for (int axis = 0; axis < raw->valuators.mask_len * 8; ++axis) {
        if (!XIMaskIsSet(raw->valuators.mask, axis)) continue;
        if (axis < 2) values[axis] = *v;
        ++v;
      }
      // Fractions of a count are kept for the next event.
      rest_x_ += values[0];
      rest_y_ += values[1];
      const double wx = std::trunc(rest_x_), wy = std::trunc(rest_y_);
      rest_x_ -= wx;
      rest_y_ -= wy;
      if ((wx != 0 || wy != 0) && events_.motion) events_.motion(static_cast<int64_t>(wx), static_cast<int64_t>(wy));
      return;
    }
    case XI_KeyPress:
    case XI_KeyRelease: {
      const auto* ev = static_cast<XIDeviceEvent*>(cookie->data);
      const bool down = cookie->evtype == XI_KeyPress;
      if (!escape_grabs_.empty() && !grabbed_keyboards_.count(ev->deviceid)) {
        // The passive Escape grab: swallowed when it reclaims, else handed back untouched.
        const bool reclaim = down && events_.escape_reclaims && events_.escape_reclaims();
        XIAllowEvents(display_, ev->deviceid, reclaim ? XIAsyncDevice : XIReplayDevice, CurrentTime);
        XFlush(display_);
        return;
      }
      if (grabbed_keyboards_.count(ev->deviceid) && events_.key) events_.key(ev->detail, down);
      return;
    }
    case XI_ButtonPress:
    case XI_ButtonRelease: {
      const auto* ev = static_cast<XIDeviceEvent*>(cookie->data);
      if (grabbed_pointers_.count(ev->deviceid) && events_.button)
        events_.button(ev->detail, cookie->evtype == XI_ButtonPress);
      return;
    }
    default:
      return;
  }
}

}  // namespace m1::peripheral
