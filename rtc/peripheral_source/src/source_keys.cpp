#include "m1/peripheral_source/source_keys.h"

#include <array>

#include "m1/host/key_map.h"

namespace m1::peripheral {

namespace {

uint16_t vk_of_scan(uint16_t full) {
  for (uint16_t vk = 1; vk < 256; ++vk)
    if (host::vk_to_scan(vk) == full) return vk;
  return 0;
}

// The unsided codes the tables list first become the sided ones a hook would report.
uint16_t sided(uint16_t vk, uint16_t full) {
  const bool extended = (full >> 8) == 0xE0;
  switch (vk) {
    case 0x10:
      return (full & 0xff) == 0x36 ? 0xA1 : 0xA0;
    case 0x11:
      return extended ? 0xA3 : 0xA2;
    case 0x12:
      return extended ? 0xA5 : 0xA4;
    default:
      return vk;
  }
}

std::array<SourceKey, 256> build() {
  std::array<SourceKey, 256> table{};
  for (uint32_t keycode = 8; keycode < 256; ++keycode) {
    const uint16_t evdev = static_cast<uint16_t>(keycode - 8);
    if (evdev == 119) {  // Pause: its only code is E1 1D
      table[keycode] = {0x13, 0x1D};
      continue;
    }
    uint16_t plain = 0, extended = 0;
    for (uint16_t s = 1; s < 256; ++s) {
      if (!plain && host::scan_to_evdev(static_cast<uint8_t>(s), false) == evdev) plain = s;
      if (!extended && host::scan_to_evdev(static_cast<uint8_t>(s), true) == evdev) extended = s;
    }
    uint16_t full = 0, vk = 0;
    if (plain && (vk = vk_of_scan(plain))) full = plain;
    if (!vk && extended && (vk = vk_of_scan(0xE000 | extended))) full = 0xE000 | extended;
    if (!vk && extended && (vk = vk_of_scan(extended))) full = 0xE000 | extended;  // keypad Enter
    if (!vk) continue;
    table[keycode] = {sided(vk, full), static_cast<uint16_t>(full & 0xff)};
  }
  return table;
}

}  // namespace

std::optional<SourceKey> source_key(uint32_t x_keycode) {
  static const std::array<SourceKey, 256> table = build();
  if (x_keycode >= 256 || table[x_keycode].vk == 0) return std::nullopt;
  return table[x_keycode];
}

uint8_t modifier_bit(uint16_t vk) {
  switch (vk) {
    case 0x11:
    case 0xA2:
      return 1;
    case 0xA3:
      return 2;
    case 0x12:
    case 0xA4:
      return 4;
    case 0xA5:
      return 8;
    default:
      return 0;
  }
}

}  // namespace m1::peripheral
