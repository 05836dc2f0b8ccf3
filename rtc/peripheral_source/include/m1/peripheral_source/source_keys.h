#pragma once

// The peer expects Windows key codes. An X keycode (evdev code + 8) goes back through the host
// program's tables: evdev code to set-1 scan code to virtual key.

#include <cstdint>
#include <optional>

namespace m1::peripheral {

struct SourceKey {
  uint16_t vk = 0;    // sided for Shift, Control and Alt
  uint16_t scan = 0;  // without the E0 prefix
};

std::optional<SourceKey> source_key(uint32_t x_keycode);

// The modifier bit of a virtual key: 1 left Control, 2 right Control, 4 left Alt, 8 right Alt.
uint8_t modifier_bit(uint16_t vk);

}  // namespace m1::peripheral
