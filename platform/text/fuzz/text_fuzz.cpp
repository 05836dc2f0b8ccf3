// Feeds arbitrary bytes to the text rules: strict UTF-8 decoding, the lossy conversion to text
// and percent-decoding. Their answers must agree with one another.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes a few seeds there and exits.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/text.h"

using velmora::fuzz::check;

namespace {

void writeSeeds(velmora::fuzz::Seeds& seeds) {
  for (const char* s :
       {"plain", "\xe5\xaf\x86\xf0\x9f\x98\x80", "\xe2\x82!", "\xc0\xaf\xed\xa0\x80\xf4\x90", "a%20b%zz%C3%A9+c"})
    seeds.add(s);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked(writeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const bool valid = text::isValidUtf8(in);
  check(valid == text::isValidUtf8(data, size), "the two UTF-8 checks disagree");
  check(valid == text::decodeUtf8(in).has_value(), "decoding disagrees with the UTF-8 check");
  const std::string lossy = text::toValidUtf8(in);
  check(text::isValidUtf8(lossy), "the lossy conversion gave ill-formed UTF-8");
  check(!valid || lossy == in, "the lossy conversion changed valid text");
  check(text::toValidUtf8(lossy) == lossy, "the lossy conversion is not stable");
  for (bool plus : {false, true}) {
    auto strict = text::percentDecode(in, {.plusIsSpace = plus, .keepInvalidEscapes = false});
    auto lenient = text::percentDecode(in, {.plusIsSpace = plus, .keepInvalidEscapes = true});
    check(lenient.has_value(), "lenient percent-decoding refused");
    check(!strict || *strict == *lenient, "strict and lenient percent-decoding disagree");
    check(lenient->size() <= in.size(), "percent-decoding grew the text");
  }
  return 0;
}
