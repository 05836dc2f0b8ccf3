#pragma once
// Unicode helpers over ICU: code-point iteration over UTF-8 (a broken byte reads
// as U+FFFD), trimming of White_Space, full case mappings with the root locale, and the
// character classes the cue keys, glossary and language tags are built from.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace zandrel::unicode {

// The code point at `i`, advancing `i` past it.
inline UChar32 next_char(std::string_view s, size_t& i) {
  UChar32 c;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t at = static_cast<int32_t>(i);
  U8_NEXT_OR_FFFD(p, at, static_cast<int32_t>(s.size()), c);
  i = static_cast<size_t>(at);
  return c;
}

// The code point that ends at `i`, moving `i` back to its start.
inline UChar32 previous_char(std::string_view s, size_t& i) {
  UChar32 c;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t at = static_cast<int32_t>(i);
  U8_PREV_OR_FFFD(p, 0, at, c);
  i = static_cast<size_t>(at);
  return c;
}

inline bool is_white_space(UChar32 c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

inline bool is_numeric(UChar32 c) {
  const int8_t t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// ASCII letters and digits, or Alphabetic, or Numeric (Nd, Nl, No).
inline bool is_alphanumeric(UChar32 c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || is_numeric(c);
}

// Unicode White_Space removed at both ends.
std::string_view trim(std::string_view s);
inline bool is_blank(std::string_view s) { return trim(s).empty(); }

// The full lower-case mapping of one character (one to three characters), appended.
void append_lower_char(std::string& out, UChar32 c);
// Whole-text full mappings (context included, such as a final sigma).
std::string lower_text(std::string_view s);
// lower_text(s) appended to `out`, with no allocation of its own once `out` has room.
void append_lower_text(std::string& out, std::string_view s);
std::string upper_text(std::string_view s);
// Each character replaced by its own full lower-case mapping.
std::string lower_each_char(std::string_view s);

inline size_t char_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    next_char(s, i);
    ++n;
  }
  return n;
}

inline void append_char(std::string& out, UChar32 c) {
  char buf[4];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, c, error);
  if (error) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out.append(buf, static_cast<size_t>(n));
}

}  // namespace zandrel::unicode
