#include "m1/viewer/viewer_keys.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include "m1/host/key_map.h"

namespace m1::viewer {

namespace {

constexpr uint16_t kVkClear = 0x0C;

// The keypad keys that Num Lock turns between digits and navigation.
bool numpad_toggles(uint16_t scan) { return scan >= 0x47 && scan <= 0x53 && scan != 0x4A && scan != 0x4E; }

bool keypad_digit_sym(KeySym s) { return (s >= XK_KP_0 && s <= XK_KP_9) || s == XK_KP_Decimal || s == XK_KP_Separator; }

// Letters and digits follow the layout (a German layout's Z sits where a US Y is).
uint16_t layout_vk(KeySym s) {
  if (s >= XK_a && s <= XK_z) return static_cast<uint16_t>('A' + (s - XK_a));
  if (s >= XK_A && s <= XK_Z) return static_cast<uint16_t>('A' + (s - XK_A));
  if (s >= XK_0 && s <= XK_9) return static_cast<uint16_t>('0' + (s - XK_0));
  return 0;
}

uint16_t unsided(uint16_t vk) {
  switch (vk) {
    case 0xA0:
    case 0xA1:
      return 0x10;
    case 0xA2:
    case 0xA3:
      return 0x11;
    case 0xA4:
    case 0xA5:
      return 0x12;
    default:
      return vk;
  }
}

}  // namespace

uint32_t input_modifiers(unsigned state) {
  uint32_t m = 0;
  if (state & ShiftMask) m |= kModShift;
  if (state & ControlMask) m |= kModCtrl;
  if (state & Mod1Mask) m |= kModAlt;
  if (state & Mod4Mask) m |= kModSuper;
  return m;
}

ViewerKeys::ViewerKeys(Display* display) : display_(display) {
  Bool supported = False;
  if (display_) detectable_ = XkbSetDetectableAutoRepeat(display_, True, &supported) && supported;
}

std::optional<KeyInput> ViewerKeys::translate(const XKeyEvent& e) {
  if (e.keycode < 8 || e.keycode > 255) return std::nullopt;
  const bool down = e.type == KeyPress;
  const bool repeat = down && down_.test(e.keycode);
  down_.set(e.keycode, down);
  const auto position = host::evdev_key(static_cast<uint16_t>(e.keycode - 8));
  if (position.vk == 0) return std::nullopt;
  KeyInput key;
  key.down = down;
  key.repeat = repeat;
  key.modifiers = input_modifiers(e.state);
  key.vk = unsided(position.vk);
  key.scan = static_cast<uint8_t>(position.scan & 0xff);
  key.extended = (position.scan >> 8) == 0xE0;
  if (position.scan == 0xE11D) {
    // Pause has no single-byte code: the peer's table finds its E1 sequence from scan 0.
    key.scan = 0;
    return key;
  }
  const auto keycode = static_cast<KeyCode>(e.keycode);
  if (!key.extended && numpad_toggles(position.scan)) {
    unsigned mods = 0;
    KeySym sym = NoSymbol;
    XkbLookupKeySym(display_, keycode, e.state, &mods, &sym);
    if (!keypad_digit_sym(sym)) {
      const uint16_t nav = host::scan_to_vk(static_cast<uint16_t>(0xE000 | position.scan));
      key.vk = nav ? nav : kVkClear;
    }
    return key;
  }
  const KeySym base = XkbKeycodeToKeysym(display_, keycode, static_cast<int>(XkbGroupForCoreState(e.state)), 0);
  if (const uint16_t vk = layout_vk(base)) key.vk = vk;
  return key;
}

void ViewerKeys::on_mapping_notify(XEvent& event) {
  if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
}

void KeyboardGrab::update(Display* display, Window window, bool want) {
  if (!display || want == held_) return;
  if (want) {
    held_ = XGrabKeyboard(display, window, True, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
  } else {
    XUngrabKeyboard(display, CurrentTime);
    held_ = false;
  }
}

}  // namespace m1::viewer
