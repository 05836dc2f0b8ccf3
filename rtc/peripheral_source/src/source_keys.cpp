#include "m1/peripheral_source/source_keys.h"

#include <array>

#include "m1/host/key_map.h"

namespace m1::peripheral {

namespace {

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
    const auto key = host::evdev_key(static_cast<uint16_t>(keycode - 8));
    if (key.vk) table[keycode] = {sided(key.vk, key.scan), static_cast<uint16_t>(key.scan & 0xff)};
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
