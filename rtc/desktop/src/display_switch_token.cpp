#include "m1/desktop/display_switch_token.h"

#include <cstring>

namespace m1 {
namespace {

// The token SEI's identifier, in the byte order written.
constexpr uint8_t kTokenUuid[16] = {0x2d, 0x80, 0xc3, 0x5c, 0xdb, 0xa1, 0x4d, 0x65,
                                    0x95, 0x7b, 0x5b, 0x18, 0xe0, 0xa8, 0x64, 0x40};

}  // namespace

std::vector<uint8_t> display_switch_token_sei(uint16_t token) {
  std::vector<uint8_t> sei;
  sei.reserve(32);
  for (uint8_t b : {0x00, 0x00, 0x00, 0x01, 0x06, 0x05, 0x18}) sei.push_back(b);
  for (uint8_t b : kTokenUuid) sei.push_back(b);
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = 28; shift >= 0; shift -= 4)
    sei.push_back(static_cast<uint8_t>(kHex[(uint32_t{token} >> shift) & 0xF]));
  sei.push_back(0x80);
  return sei;
}

std::optional<uint16_t> find_display_switch_token(const uint8_t* data, size_t size) {
  const auto sei = display_switch_token_sei(0);
  const size_t prefix = 7 + 16;
  for (size_t i = 0; i + sei.size() <= size; ++i) {
    if (std::memcmp(data + i, sei.data(), prefix) != 0 || data[i + sei.size() - 1] != 0x80) continue;
    uint32_t value = 0;
    bool ok = true;
    for (size_t k = 0; k < 8; ++k) {
      const uint8_t c = data[i + prefix + k];
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) ok = false;
      value = value << 4 | static_cast<uint32_t>(digit < 0 ? 0 : digit);
    }
    if (ok && value <= 0xFFFF) return static_cast<uint16_t>(value);
  }
  return std::nullopt;
}

}  // namespace m1
