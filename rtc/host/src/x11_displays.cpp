#include "m1/host/x11_displays.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace m1::host {

std::vector<DisplayInfo> x11_monitors(Display* display) {
  std::vector<DisplayInfo> out;
  const Window root = DefaultRootWindow(display);
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    DisplayInfo d;
    d.id = static_cast<uint32_t>(i);
    if (char* name = XGetAtomName(display, m.name)) {
      d.name = name;
      XFree(name);
    }
    d.rect = {m.x, m.y, m.x + m.width, m.y + m.height};
    d.width = m.width;
    d.height = m.height;
    d.primary = m.primary != 0;
    out.push_back(std::move(d));
  }
  if (monitors) XRRFreeMonitors(monitors);
  if (out.empty()) {
    const int w = DisplayWidth(display, DefaultScreen(display)), h = DisplayHeight(display, DefaultScreen(display));
    out.push_back(DisplayInfo{0, "screen", {0, 0, w, h}, w, h, true, 0});
  }
  return out;
}

}  // namespace m1::host
