#pragma once

// The viewer sends Windows key codes: a virtual key and a set-1 scan code (E0/E1 prefixed when
// extended). X servers with the evdev rules number their keycodes as the kernel's input codes
// plus 8; these tables take the viewer's codes there.

#include <cstdint>

namespace m1::host {

// The extended set-1 scan code (0xE0xx / 0xE11D) of a virtual key on a US layout; 0 if none.
uint16_t vk_to_scan(uint16_t vk);
// The kernel input code of a set-1 scan code; 0 if none.
uint16_t scan_to_evdev(uint8_t scan, bool extended);
// Keys injected by their symbol rather than their position: the Windows keys and Caps Lock.
// The X keysym, or 0.
uint32_t vk_keysym(uint16_t vk);
// The first virtual key whose scan code (with its E0/E1 prefix) is `full`; 0 if none.
uint16_t scan_to_vk(uint16_t full);

// What a key position (kernel input code) sends on a US layout: the first virtual key the tables
// list for it (left Shift, Control and Alt come unsided, the right ones sided) and its scan code
// with the E0/E1 prefix. vk 0: no key there.
struct PositionKey {
  uint16_t vk = 0;
  uint16_t scan = 0;
};
PositionKey evdev_key(uint16_t evdev);

// How a key record is to be injected: by X keycode (position) or by keysym; neither: dropped.
struct KeyTarget {
  uint32_t keycode = 0;  // evdev code + 8
  uint32_t keysym = 0;
};
KeyTarget key_target(uint16_t vk, uint16_t scan, bool extended_flag);

}  // namespace m1::host
