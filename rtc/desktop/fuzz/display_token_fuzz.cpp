// Feeds arbitrary bytes, as a received access unit, to the display-switch token reader. Nothing
// may crash or read out of bounds, and a token found must be one whose SEI the bytes contain.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes a seed corpus of access units there and exits.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "m1/desktop/display_switch_token.h"

namespace {

void write_seeds(velmora::fuzz::Seeds& seeds) {
  const std::vector<uint8_t> idr = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 0, 1, 0x65, 0x88};
  for (const uint16_t token : {uint16_t{1}, uint16_t{0x1a2b}, uint16_t{0xffff}}) {
    auto au = idr;
    const auto sei = m1::display_switch_token_sei(token);
    au.insert(au.end(), sei.begin(), sei.end());
    seeds.add(au);
    seeds.add(std::vector<uint8_t>(sei.begin(), sei.end() - 3));  // cut short
  }
  seeds.add(idr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked(write_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto token = m1::find_display_switch_token(data, size);
  if (token) {
    const auto sei = m1::display_switch_token_sei(*token);
    if (std::search(data, data + size, sei.begin(), sei.end()) == data + size)
      velmora::fuzz::fail("a token was read from bytes without its SEI");
  }
  return 0;
}
