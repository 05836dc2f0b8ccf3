// Feeds arbitrary bytes to the text rules: strict UTF-8 decoding, the lossy conversion to text
// and percent-decoding. Their answers must agree with one another.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes a few seeds there and exits.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void writeSeeds(const std::filesystem::path& corpus) {
  std::filesystem::create_directories(corpus);
  const char* seeds[] = {"plain", "\xe5\xaf\x86\xf0\x9f\x98\x80", "\xe2\x82!", "\xc0\xaf\xed\xa0\x80\xf4\x90",
                         "a%20b%zz%C3%A9+c"};
  int n = 0;
  for (const char* s : seeds) std::ofstream(corpus / ("seed-" + std::to_string(n++)), std::ios::binary) << s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("VELMORA_FUZZ_WRITE_SEEDS")) {
    writeSeeds(dir);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const bool valid = text::isValidUtf8(in);
  check(valid == text::isValidUtf8(data, size));
  check(valid == text::decodeUtf8(in).has_value());
  const std::string lossy = text::toValidUtf8(in);
  check(text::isValidUtf8(lossy));
  check(!valid || lossy == in);
  check(text::toValidUtf8(lossy) == lossy);
  for (bool plus : {false, true}) {
    auto strict = text::percentDecode(in, {.plusIsSpace = plus, .keepInvalidEscapes = false});
    auto lenient = text::percentDecode(in, {.plusIsSpace = plus, .keepInvalidEscapes = true});
    check(lenient.has_value());
    check(!strict || *strict == *lenient);
    check(lenient->size() <= in.size());
  }
  return 0;
}
