// Feeds arbitrary bytes, as a received access unit, to the frame-id SEI reader (H.264 and HEVC
// forms). Nothing may crash or read out of bounds, and an id found must be one whose message the
// bytes contain.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes a seed corpus of access units there and exits.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "frame_id_fixtures.h"
#include "fuzz_support.h"
#include "m1/viewer/frame_id_sei.h"

namespace {

void write_seeds(velmora::fuzz::Seeds& seeds) {
  const std::vector<uint8_t> idr = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 0, 1, 0x65, 0x88};
  for (bool hevc : {false, true})
    for (const char* digits : {"00000001", "0000BEEF", "fedc1234", "0000123z"}) {
      auto au = idr;
      const auto sei = m1::test::frame_id_sei(digits, hevc, 4);
      au.insert(au.end(), sei.begin(), sei.end());
      seeds.add(au);
      seeds.add(std::vector<uint8_t>(sei.begin(), sei.end() - 1));  // one byte short
    }
  seeds.add(idr);
}

bool contains_message(const uint8_t* data, size_t size, uint32_t id, bool hevc) {
  for (int upper = 0; upper < 2; ++upper) {
    char digits[9];
    std::snprintf(digits, sizeof digits, upper ? "%08X" : "%08x", id);
    const auto sei = m1::test::frame_id_sei(digits, hevc, 3);
    for (size_t i = 0; i + sei.size() <= size; ++i) {
      bool same = true;
      for (size_t k = 0; k < sei.size() && same; ++k) {
        uint8_t a = data[i + k], b = sei[k];
        // Digits may be of either case, each on its own.
        if (k >= sei.size() - 9 && k < sei.size() - 1 && a >= 'A' && a <= 'F') a = static_cast<uint8_t>(a + 32);
        if (k >= sei.size() - 9 && k < sei.size() - 1 && b >= 'A' && b <= 'F') b = static_cast<uint8_t>(b + 32);
        same = a == b;
      }
      if (same) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked(write_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (bool hevc : {false, true}) {
    const uint32_t id = m1::read_frame_id_sei(data, size, hevc);
    if (id != 0 && !contains_message(data, size, id, hevc))
      velmora::fuzz::fail("an id was read from bytes without its SEI");
  }
  return 0;
}
