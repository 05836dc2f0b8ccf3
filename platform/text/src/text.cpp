#include "platform/text.h"

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace text {

std::size_t decodeUtf8Sequence(const unsigned char* p, std::size_t n, char32_t& codePoint) {
  if (n == 0) return 0;
  const unsigned char lead = p[0];
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  std::size_t length;
  char32_t cp;
  char32_t least;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, cp = lead & 0x1f, least = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, cp = lead & 0x0f, least = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, cp = lead & 0x07, least = 0x10000;
  } else {
    return 0;  // a continuation byte, an overlong two-byte lead, or past U+10FFFF
  }
  if (n < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((p[k] & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (p[k] & 0x3f);
  }
  if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  codePoint = cp;
  return length;
}

std::optional<std::u32string> decodeUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::u32string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp;
    const std::size_t length = decodeUtf8Sequence(p + i, bytes.size() - i, cp);
    if (length == 0) return std::nullopt;
    out.push_back(cp);
    i += length;
  }
  return out;
}

std::size_t validUtf8Prefix(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    // Listings, documents and names are mostly ASCII: eight bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t length = decodeUtf8Sequence(p + i, n - i, cp);
    if (length == 0) return i;
    i += length;
  }
  return n;
}

std::size_t validUtf8Prefix(std::string_view s) {
  return validUtf8Prefix(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

bool isValidUtf8(const unsigned char* p, std::size_t n) { return validUtf8Prefix(p, n) == n; }

bool isValidUtf8(std::string_view s) { return isValidUtf8(reinterpret_cast<const unsigned char*>(s.data()), s.size()); }

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

bool isVisibleAsciiOrTab(std::string_view s) {
  for (const char c : s)
    if (!isVisibleAsciiOrTab(c)) return false;
  return true;
}

bool isFieldValue(std::string_view s) {
  for (const char c : s)
    if (!isFieldValueByte(c)) return false;
  return true;
}

namespace {

// How many bytes of an ill-formed sequence starting at `p` one replacement stands for: the
// lead and the continuation bytes that still fit a valid sequence it could start.
std::size_t illFormedLength(const unsigned char* p, std::size_t n) {
  const unsigned char lead = p[0];
  std::size_t length;
  unsigned char low = 0x80, high = 0xbf;  // the second byte's range
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 1;
  }
  std::size_t k = 1;
  for (; k < length && k < n; ++k) {
    const unsigned char b = p[k];
    if (k == 1 ? (b < low || b > high) : (b & 0xc0) != 0x80) break;
  }
  return k;
}

}  // namespace

std::string toValidUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp;
    const std::size_t length = decodeUtf8Sequence(p + i, bytes.size() - i, cp);
    if (length > 0) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append("\xef\xbf\xbd");
      i += illFormedLength(p + i, bytes.size() - i);
    }
  }
  return out;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentEncode(std::string_view in, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  for (const char c : in) {
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                       (b != 0 && keep.find(c) != std::string_view::npos);
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

std::optional<std::string> percentDecode(std::string_view in, PercentDecoding how) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      const int hi = i + 2 < in.size() ? hexDigitValue(in[i + 1]) : -1;
      const int lo = i + 2 < in.size() ? hexDigitValue(in[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
      } else if (how.keepInvalidEscapes) {
        out.push_back(c);
      } else {
        return std::nullopt;
      }
    } else if (c == '+' && how.plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::size_t jsonPlainRunEnd(std::string_view s, std::size_t at, bool asciiOnly) {
  const char* const d = s.data();
  const std::size_t n = s.size();
#if defined(__SSE2__)
  // Sixteen bytes a compare; the first special byte is the mask's lowest bit, so no byte loop
  // follows a hit.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
  // Control characters, signed after the bias: below 0x20 means below -0x60.
  const __m128i control = _mm_set1_epi8(static_cast<char>(0x20 - 0x80));
  while (at + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + at));
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmplt_epi8(_mm_xor_si128(v, bias), control));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (asciiOnly) mask |= static_cast<unsigned>(_mm_movemask_epi8(v));
    if (mask) return at + static_cast<std::size_t>(__builtin_ctz(mask));
    at += 16;
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t high = asciiOnly ? kHigh : 0;
  while (at + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, d + at, 8);
    const std::uint64_t special =
        (w & high) | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w & kHigh);
    if (special) break;
    at += 8;
  }
  for (; at < n; ++at) {
    const auto c = static_cast<unsigned char>(d[at]);
    if (c == '"' || c == '\\' || c < 0x20 || (asciiOnly && c >= 0x80)) break;
  }
  return at;
}

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // plain bytes are copied in runs
  for (std::size_t i = jsonPlainRunEnd(s, 0, false); i < s.size(); i = jsonPlainRunEnd(s, i + 1, false)) {
    const auto c = static_cast<unsigned char>(s[i]);
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

}  // namespace text
