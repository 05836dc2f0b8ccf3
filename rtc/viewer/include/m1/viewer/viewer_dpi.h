#pragma once

// The viewer's DPI on X11: the Xft.dpi resource, as desktops set it for their fonts and cursors.
// A change of it arrives as a PropertyNotify of RESOURCE_MANAGER on the root window.

#include <string_view>

// Xlib's own declarations of these, without Xlib.h's macros.
typedef struct _XDisplay Display;
typedef union _XEvent XEvent;
typedef unsigned long XID;
typedef XID Window;

namespace m1::viewer {

inline constexpr int kDefaultDpi = 96;
// Values above this are taken as broken settings (they would make cursors megabytes big).
inline constexpr int kMaxDpi = 960;

// Xft.dpi from resource text (the format xrdb writes), rounded; kDefaultDpi when it is missing,
// not a number, or outside 1..kMaxDpi.
int parse_xft_dpi(std::string_view resources);

// Xft.dpi of the display, read from the root window's RESOURCE_MANAGER property now (not Xlib's
// copy from the time the display was opened), else kDefaultDpi.
int read_xft_dpi(Display* display);

// The window whose RESOURCE_MANAGER property holds the resources (screen 0's root, as in Xlib).
Window dpi_resource_window(Display* display);

// Asks for PropertyNotify on that window, keeping the other events this client selected there.
void watch_dpi_changes(Display* display);

// True for the event that may have changed the DPI: read it again with read_xft_dpi.
bool is_dpi_change_event(Display* display, const XEvent& event);

}  // namespace m1::viewer
