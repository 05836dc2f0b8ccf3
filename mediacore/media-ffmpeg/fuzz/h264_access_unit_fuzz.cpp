// The IDR check a seek makes on the first packet of the medium after it, and the NAL length of
// the stream's extradata. The first byte picks the length field (its low three bits, 0 for start
// codes, past 4 refused); the rest, in a buffer of its own size, is the packet and is read also
// as extradata. Any bytes are read within their size.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds and exits.
#include <cstdint>
#include <string>
#include <vector>

#include "../src/h264_access_unit.h"
#include "fuzz_support.h"

using velmora::fuzz::check;
using namespace zandrel::media;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked([](velmora::fuzz::Seeds& seeds) {
    seeds.add(4, std::string("\0\0\0\x02\x09\xf0\0\0\0\x02\x65\x88", 12));
    seeds.add(2, std::string("\0\x02\x67\x42\0\x01\x65", 7));
    seeds.add(0, std::string("\0\0\0\x01\x41\x9a\0\0\x01\x65\x88", 11));
    seeds.add(4, std::string("\x01\x64\0\x1f\xff\xe1\0\x19", 8));
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int length_size = data[0] & 7;
  const std::vector<uint8_t> unit(data + 1, data + size);
  const bool idr = h264_access_unit_is_idr(unit.data(), unit.size(), length_size);
  if (length_size > 4) check(!idr, "a length field past 4 bytes was read");
  check(!idr || !unit.empty(), "an empty unit held an IDR");
  const int from_extradata = h264_nal_length_size(unit.data(), unit.size());
  check(from_extradata >= 0 && from_extradata <= 4, "a NAL length size outside 0..4");
  return 0;
}
