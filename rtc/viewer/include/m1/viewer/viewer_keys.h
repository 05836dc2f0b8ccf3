#pragma once

// The X side of the viewer's keyboard: key events become the Windows key codes the peer expects
// (a virtual key by the current layout, a set-1 scan code by position), and the keyboard grab
// that lets Alt+Tab and Super reach the peer while the window is focused.

#include <X11/Xlib.h>
#include <bitset>
#include <cstdint>
#include <optional>

#include "m1/viewer/viewer_input.h"

namespace m1::viewer {

// InputModifier bits of an X event's state (Control, Mod1 = Alt, Shift, Mod4 = Super).
uint32_t input_modifiers(unsigned state);

class ViewerKeys {
 public:
  // Asks the server for detectable auto-repeat: a held key gives presses and one release.
  explicit ViewerKeys(Display* display);
  // The key as the input front end takes it; nothing for keys with no scan code.
  std::optional<KeyInput> translate(const XKeyEvent& event);
  // Keys held now are forgotten (their releases may go to another window).
  void forget_held() { down_.reset(); }
  // A MappingNotify: the layout's keysyms are read again.
  static void on_mapping_notify(XEvent& event);
  bool detectable_repeat() const { return detectable_; }

 private:
  Display* display_;
  bool detectable_ = false;
  std::bitset<256> down_;
};

// Holds the keyboard grab exactly while it is wanted (focused, mapped, streaming).
class KeyboardGrab {
 public:
  // Grabs or ungrabs to match `want`; a grab that fails is tried again at the next call.
  void update(Display* display, Window window, bool want);
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

}  // namespace m1::viewer
