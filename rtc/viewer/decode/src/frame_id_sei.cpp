#include "m1/viewer/frame_id_sei.h"

#include <cstring>

namespace m1 {
namespace {

constexpr uint8_t kUuid[16] = {0x2d, 0x80, 0xc3, 0x5c, 0xdb, 0xa1, 0x4d, 0x65,
                               0x95, 0x7b, 0x5b, 0x18, 0xe0, 0xa8, 0x64, 0x40};

int hex_digit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

uint32_t read_frame_id_sei(const uint8_t* data, size_t size, bool is_hevc) {
  const size_t header = is_hevc ? 2 : 1;
  // start code, NAL header, type, size, identifier, eight digits, trailing byte
  const size_t message = 3 + header + 2 + sizeof(kUuid) + 8 + 1;
  if (!data || size < message) return 0;
  for (size_t i = 0; size - i >= message; ++i) {
    const uint8_t* p = data + i;
    if (p[0] != 0 || p[1] != 0 || p[2] != 1) continue;
    p += 3;
    if (is_hevc ? (p[0] != 0x50 || p[1] != 0x01) : p[0] != 0x06) continue;
    p += header;
    if (p[0] != 5 || p[1] != 24 || std::memcmp(p + 2, kUuid, sizeof(kUuid)) != 0) continue;
    p += 2 + sizeof(kUuid);
    uint32_t id = 0;
    bool digits = true;
    for (int k = 0; k < 8 && digits; ++k) {
      const int d = hex_digit(p[k]);
      digits = d >= 0;
      id = id << 4 | static_cast<uint32_t>(d < 0 ? 0 : d);
    }
    if (digits && p[8] == 0x80) return id;
  }
  return 0;
}

}  // namespace m1
