// The EDID reader on arbitrary bytes (what a monitor, through the X server, hands over): it must
// stay inside the bytes, and whatever luminance it reads is one the CTA-861 codes can give.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds and exits.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "zandrel/platform_linux/display_query.h"

using velmora::fuzz::check;

namespace {

// A base block and one CTA extension with an HDR static metadata block of `payload` bytes.
std::vector<uint8_t> edid(std::vector<uint8_t> payload, uint8_t red_high) {
  std::vector<uint8_t> e(256, 0);
  const uint8_t header[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
  std::memcpy(e.data(), header, 8);
  e[18] = 1;
  e[19] = 4;
  e[20] = 0xA0;
  e[27] = red_high;
  e[126] = 1;
  e[128] = 0x02;
  e[129] = 0x03;
  e[132] = static_cast<uint8_t>(7 << 5 | payload.size());
  std::memcpy(e.data() + 133, payload.data(), payload.size());
  e[130] = static_cast<uint8_t>(5 + payload.size());
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked([](velmora::fuzz::Seeds& seeds) {
    seeds.add(edid({0x06, 0x05, 0x01, 96, 96, 51}, 0xAE));
    seeds.add(edid({0x06, 0x05, 0x01, 255}, 0xA3));
    seeds.add(edid({0x06, 0x05}, 0xA3));
    auto two = edid({0x06, 0x05, 0x01, 96}, 0xA3);
    two.resize(384, 0);
    two[126] = 2;
    seeds.add(two);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto lum = zandrel::platform_linux::parse_edid_luminance({data, size});
  if (lum.max_nits) check(*lum.max_nits > 50 && *lum.max_nits < 12600, "peak outside what a code gives");
  if (lum.min_nits) {
    check(lum.max_nits.has_value(), "a minimum without a peak");
    check(*lum.min_nits >= 0 && *lum.min_nits <= *lum.max_nits / 100, "minimum outside what a code gives");
  }
  return 0;
}
