// Feeds arbitrary bytes as the offer's profile-level-id to the reader of the level the host's
// encoder output is labelled with (the value goes into caps text). Checks: the label is "3.1"
// unless the value is six hexadecimal digits with a level of at least 1.0, and otherwise reads
// back as that level, capped at 5.1; it is only digits and at most one dot.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes a seed corpus there and exits.

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "h264_level.h"

using velmora::fuzz::check;

namespace {

void level(std::string_view value) {
  const std::string label = m1::h264_caps_level(value);
  std::size_t dots = 0;
  for (char c : label) {
    check((c >= '0' && c <= '9') || c == '.', "a level label with other characters");
    dots += c == '.' ? 1 : 0;
  }
  check(dots <= 1, "a level label with more than one dot");
  bool hex = value.size() == 6;
  for (char c : value) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
  const unsigned idc = hex ? static_cast<unsigned>(std::strtoul(std::string(value.substr(4)).c_str(), nullptr, 16)) : 0;
  if (!hex || idc < 10) {
    check(label == "3.1", "an unusable value did not give the default level");
    return;
  }
  const std::size_t dot = label.find('.');
  const unsigned major = static_cast<unsigned>(std::stoul(label.substr(0, dot)));
  const unsigned minor = dot == std::string::npos ? 0 : static_cast<unsigned>(std::stoul(label.substr(dot + 1)));
  check(major * 10 + minor == std::min(idc, 51u), "a level label that does not read back as the offered level");
  (void)m1::h264_caps_level(std::nullopt);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked([](velmora::fuzz::Seeds& seeds) {
    for (const char* s : {"42e01f", "640034", "42E034", "42e00a", "42e009", "4d0028", "42e0zz", "42e01", "-42e01f"})
      seeds.add(std::string_view(s));
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  level(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
