#pragma once

// Frame-id SEI messages written byte by byte, as the host puts them into access units.

#include <cstdint>
#include <string>
#include <vector>

namespace m1::test {

// Start code of `start_code` bytes (3 or 4), NAL header, payload type 5, size 24, identifier,
// the eight characters `digits` and 0x80.
inline std::vector<uint8_t> frame_id_sei(const std::string& digits, bool hevc, int start_code) {
  std::vector<uint8_t> b(static_cast<size_t>(start_code - 1), 0);
  b.push_back(1);
  if (hevc) {
    b.push_back(0x50);
    b.push_back(0x01);
  } else {
    b.push_back(0x06);
  }
  b.push_back(5);
  b.push_back(24);
  for (uint8_t u : {0x2d, 0x80, 0xc3, 0x5c, 0xdb, 0xa1, 0x4d, 0x65, 0x95, 0x7b, 0x5b, 0x18, 0xe0, 0xa8, 0x64, 0x40})
    b.push_back(u);
  for (char c : digits) b.push_back(static_cast<uint8_t>(c));
  b.push_back(0x80);
  return b;
}

}  // namespace m1::test
