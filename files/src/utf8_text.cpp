#include "files/utf8_text.h"

#include <algorithm>
#include <locale.h>
#include <wctype.h>

#include "platform/text.h"

namespace velmora::utf8 {

std::optional<std::u32string> decode(std::string_view bytes) { return text::decodeUtf8(bytes); }

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }
  return out;
}

bool valid(std::string_view bytes) { return text::isValidUtf8(bytes); }

std::string lower(std::string_view bytes) {
  // ASCII alone (most names) is lowered as it lies: no code points to decode and encode again.
  if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(bytes);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
  }
  auto decoded = decode(bytes);
  if (!decoded) {
    std::string out(bytes);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
    return out;
  }
  // glibc's C.UTF-8 carries the full Unicode case tables; built once, read-only afterwards.
  static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  for (char32_t& cp : *decoded) {
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') cp += 32;
    } else if (locale != static_cast<locale_t>(0)) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
    }
  }
  return encode(*decoded);
}

namespace {
std::u16string toUtf16(std::string_view bytes) {
  std::u16string out;
  auto decoded = decode(bytes);
  if (!decoded) {
    for (char c : bytes) out.push_back(static_cast<unsigned char>(c));
    return out;
  }
  for (char32_t cp : *decoded) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xd800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}
}  // namespace

bool lessByUtf16(std::string_view a, std::string_view b) { return toUtf16(a) < toUtf16(b); }

}  // namespace velmora::utf8
