#include "m1/viewer/viewer_dpi.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <cmath>
#include <cstdlib>
#include <string>

namespace m1::viewer {
namespace {

// xrdb keeps the resources small; a property far beyond this is not read in full.
constexpr long kMaxResourceBytes = 1 << 20;

}  // namespace

int parse_xft_dpi(std::string_view resources) {
  // Xrm matches the patterns xrdb allows ("Xft.dpi", "*dpi", ...), as Xft's own lookup does.
  XrmInitialize();
  const std::string text(resources.substr(0, resources.find('\0')));
  XrmDatabase db = XrmGetStringDatabase(text.c_str());
  if (db == nullptr) return kDefaultDpi;
  char* type = nullptr;
  XrmValue value{};
  std::string found;
  if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr != nullptr) {
    // The value's size counts its terminating zero.
    found.assign(value.addr, value.size > 0 ? value.size - 1 : 0);
    found = found.substr(0, found.find('\0'));
  }
  XrmDestroyDatabase(db);
  if (found.empty() || found.size() > 64) return kDefaultDpi;
  char* end = nullptr;
  const double dpi = std::strtod(found.c_str(), &end);
  if (end == found.c_str() || !std::isfinite(dpi)) return kDefaultDpi;
  const double rounded = std::round(dpi);
  if (rounded < 1 || rounded > kMaxDpi) return kDefaultDpi;
  return static_cast<int>(rounded);
}

Window dpi_resource_window(Display* display) { return RootWindow(display, 0); }

int read_xft_dpi(Display* display) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display, dpi_resource_window(display), XA_RESOURCE_MANAGER, 0,
                                        kMaxResourceBytes / 4, False, XA_STRING, &type, &format, &count, &after, &data);
  int dpi = kDefaultDpi;
  if (status == Success && data != nullptr && type == XA_STRING && format == 8)
    dpi = parse_xft_dpi(std::string_view(reinterpret_cast<const char*>(data), count));
  if (data != nullptr) XFree(data);
  return dpi;
}

void watch_dpi_changes(Display* display) {
  const Window root = dpi_resource_window(display);
  XWindowAttributes attributes{};
  long mask = 0;
  if (XGetWindowAttributes(display, root, &attributes)) mask = attributes.your_event_mask;
  XSelectInput(display, root, mask | PropertyChangeMask);
}

bool is_dpi_change_event(Display* display, const XEvent& event) {
  return event.type == PropertyNotify && event.xproperty.window == dpi_resource_window(display) &&
         event.xproperty.atom == XA_RESOURCE_MANAGER;
}

}  // namespace m1::viewer
