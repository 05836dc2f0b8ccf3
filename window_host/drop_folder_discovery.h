#pragma once

#include <cstdint>
#include <string>
#include <xcb/xcb.h>

namespace velmora::host {

// What lies under the point where a drag-out was released.
enum class DropPlace {
  noWindow,     // the bare root window
  ownWindow,    // the main window
  desktop,      // a window of type _NET_WM_WINDOW_TYPE_DESKTOP
  otherWindow,  // any other program's window (or another window of ours)
};

struct DropWindowAtoms {
  xcb_atom_t wmState = XCB_NONE;
  xcb_atom_t windowType = XCB_NONE;
  xcb_atom_t windowTypeDesktop = XCB_NONE;
  xcb_atom_t xdndAware = XCB_NONE;
};

struct DropWindow {
  DropPlace place = DropPlace::noWindow;
  xcb_window_t client = XCB_NONE;      // the top-level client window (WM_STATE, else the root's child)
  xcb_window_t xdndTarget = XCB_NONE;  // the window that speaks XDND (XdndAware of version 3 or later), if any
  std::uint32_t xdndVersion = 0;
};

// The window at root coordinates (x, y): the root's child there, the client window inside it
// (the first one with WM_STATE on the way down, else among its descendants, else the child
// itself), and what kind of window it is. Round trips on `connection`; any thread that owns it.
DropWindow dropWindowAt(xcb_connection_t* connection, const DropWindowAtoms& atoms, xcb_window_t root, std::int16_t x,
                        std::int16_t y, xcb_window_t ownWindow);

// The user's desktop folder (XDG_DESKTOP_DIR of the XDG user dirs, else $HOME/Desktop), or empty
// when it is not an existing folder. UI thread.
std::string desktopDropFolder();

}  // namespace velmora::host
