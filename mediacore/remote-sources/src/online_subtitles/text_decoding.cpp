// The WHATWG decoders of the encodings a subtitle download is read in. UTF-8 and UTF-16 are
// decoded here; GB18030 and windows-1252 come from ICU's tables, which agree with WHATWG's
// except in a few places where WHATWG's mapping is spliced in: GB18030's lone 0x80 (U+20AC)
// and A3 A0 (U+3000, ICU's table gives the private-use U+E5E5), and windows-1252's five bytes
// without a character of their own (WHATWG gives them their C1 controls).

#include <array>
#include <cstring>
#include <memory>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "platform/text.h"
#include "zandrel/remote_sources/online_subtitles/archive.h"

namespace zandrel::remote {

namespace text_decoding_detail {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Writes `c` (a scalar value) at `p` and moves `p` past it.
inline void put_utf8(char*& p, UChar32 c) {
  if (c < 0x80) {
    *p++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *p++ = static_cast<char>(0xC0 | (c >> 6));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *p++ = static_cast<char>(0xE0 | (c >> 12));
    *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | (c >> 18));
    *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  }
}

inline void append_utf8(std::string& out, UChar32 c) {
  char b[4];
  char* p = b;
  put_utf8(p, c);
  out.append(b, static_cast<size_t>(p - b));
}

// Room for `n` more bytes at the end of `out`; `commit` gives back what was not written.
struct Utf8Sink {
  std::string& out;
  size_t start = 0;
  Utf8Sink(std::string& o, size_t n) : out(o), start(o.size()) { out.resize(start + n); }
  char* begin() { return out.data() + start; }
  void commit(const char* end) { out.resize(static_cast<size_t>(end - out.data())); }
};

// Length of the valid UTF-8 prefix of `s` (surrogates, overlongs and values past U+10FFFF are
// invalid, as in WHATWG's decoder).
size_t valid_utf8_prefix(std::string_view s) { return text::validUtf8Prefix(s); }

DecodedText decode_utf8(std::string_view s) {
  const size_t valid = valid_utf8_prefix(s);
  if (valid == s.size()) return {std::string(s), false};
  DecodedText out;
  out.utf8.reserve(s.size() + 16);
  out.utf8.append(s.substr(0, valid));
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t at = static_cast<int32_t>(valid);
  const auto n = static_cast<int32_t>(s.size());
  while (at < n) {
    const int32_t start = at;
    UChar32 c;
    // ICU substitutes one U+FFFD per maximal subpart, as WHATWG does.
    U8_NEXT(p, at, n, c);
    if (c < 0) {
      out.malformed = true;
      out.utf8 += kReplacement;
    } else {
      out.utf8.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(at - start)));
    }
  }
  return out;
}

DecodedText decode_utf16(std::string_view s, bool big_endian) {
  DecodedText out;
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  const size_t units = s.size() / 2;
  auto unit = [&](size_t k) -> uint16_t {
    const uint8_t x = b[2 * k], y = b[2 * k + 1];
    return big_endian ? static_cast<uint16_t>((x << 8) | y) : static_cast<uint16_t>((y << 8) | x);
  };
  Utf8Sink sink(out.utf8, 3 * units + 3);
  char* p = sink.begin();
  for (size_t k = 0; k < units; ++k) {
    const uint16_t u = unit(k);
    if (U16_IS_LEAD(u) && k + 1 < units && U16_IS_TRAIL(unit(k + 1))) {
      put_utf8(p, U16_GET_SUPPLEMENTARY(u, unit(k + 1)));
      ++k;
    } else if (U16_IS_SURROGATE(u)) {
      out.malformed = true;
      put_utf8(p, 0xFFFD);
    } else {
      put_utf8(p, u);
    }
  }
  if (s.size() % 2 != 0) {
    out.malformed = true;
    put_utf8(p, 0xFFFD);
  }
  sink.commit(p);
  return out;
}

// windows-1252 as WHATWG maps it: ICU's table, with the bytes it leaves without a character
// given their C1 control.
struct Windows1252Table {
  std::array<std::array<char, 4>, 256> utf8{};  // [0] = length, then the bytes
};

const Windows1252Table& windows1252_table() {
  static const Windows1252Table table = [] {
    Windows1252Table t;
    UErrorCode status = U_ZERO_ERROR;
    UConverter* cnv = ucnv_open("windows-1252", &status);
    for (int b = 0; b < 256; ++b) {
      UChar32 c = b;  // the C1 control: WHATWG's mapping where ICU has none
      if (U_SUCCESS(status) && cnv != nullptr) {
        ucnv_reset(cnv);
        UErrorCode e = U_ZERO_ERROR;
        ucnv_setToUCallBack(cnv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &e);
        const char byte = static_cast<char>(b);
        UChar u[4];
        const int32_t n = ucnv_toUChars(cnv, u, 4, &byte, 1, &e);
        if (U_SUCCESS(e) && n == 1 && u[0] != 0xFFFD && u[0] != 0x1A) c = u[0];
      }
      std::string enc;
      append_utf8(enc, c);
      t.utf8[static_cast<size_t>(b)][0] = static_cast<char>(enc.size());
      std::memcpy(&t.utf8[static_cast<size_t>(b)][1], enc.data(), enc.size());
    }
    if (cnv != nullptr) ucnv_close(cnv);
    return t;
  }();
  return table;
}

DecodedText decode_windows1252(std::string_view s) {
  const auto& t = windows1252_table();
  DecodedText out;
  Utf8Sink sink(out.utf8, 3 * s.size());
  char* p = sink.begin();
  for (const char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      *p++ = ch;
    } else {
      const auto& e = t.utf8[b];
      for (int k = 0; k < e[0]; ++k) *p++ = e[static_cast<size_t>(k) + 1];
    }
  }
  sink.commit(p);
  return out;
}

struct Gb18030State {
  bool malformed = false;
};

// Called by ICU for a sequence its table refuses: the lone 0x80 is WHATWG's euro sign, anything
// else is malformed and becomes U+FFFD.
void gb18030_to_unicode_callback(const void* context, UConverterToUnicodeArgs* args, const char* code_units,
                                 int32_t length, UConverterCallbackReason reason, UErrorCode* err) {
  if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
  auto* state = static_cast<Gb18030State*>(const_cast<void*>(context));
  *err = U_ZERO_ERROR;
  UChar c = 0xFFFD;
  if (length == 1 && static_cast<unsigned char>(code_units[0]) == 0x80) {
    c = 0x20AC;
  } else {
    state->malformed = true;
  }
  ucnv_cbToUWriteUChars(args, &c, 1, 0, err);
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

DecodedText decode_gb18030(std::string_view s) {
  DecodedText out;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> cnv(ucnv_open("gb18030", &status));
  if (U_FAILURE(status) || !cnv) {
    // No table: nothing can be read as GB18030.
    out.malformed = true;
    out.utf8 = kReplacement;
    return out;
  }
  Gb18030State state;
  ucnv_setToUCallBack(cnv.get(), gb18030_to_unicode_callback, &state, nullptr, nullptr, &status);
  out.utf8.reserve(s.size() + s.size() / 2);

  std::array<UChar, 16384> chunk{};
  const char* source = s.data();
  const char* const source_end = s.data() + s.size();
  UChar pending_lead = 0;  // a lead surrogate that ended the previous chunk
  auto emit = [&](const UChar* begin, const UChar* end) {
    // At most three bytes per unit; a pending lead and its trail make four from two.
    Utf8Sink sink(out.utf8, 3 * static_cast<size_t>(end - begin) + 4);
    char* p = sink.begin();
    for (const UChar* q = begin; q < end; ++q) {
      UChar u = *q;
      if (u < 0x80 && pending_lead == 0) {
        *p++ = static_cast<char>(u);
        continue;
      }
      if (pending_lead != 0) {
        const UChar lead = pending_lead;
        pending_lead = 0;
        if (U16_IS_TRAIL(u)) {
          put_utf8(p, U16_GET_SUPPLEMENTARY(lead, u));
          continue;
        }
        out.malformed = true;
        put_utf8(p, 0xFFFD);
      }
      if (U16_IS_LEAD(u)) {
        pending_lead = u;
      } else if (U16_IS_TRAIL(u)) {
        out.malformed = true;
        put_utf8(p, 0xFFFD);
      } else {
        if (u == 0xE5E5) u = 0x3000;  // only A3 A0 gives it; WHATWG maps that to the ideographic space
        put_utf8(p, u);
      }
    }
    sink.commit(p);
  };
  for (;;) {
    UChar* target = chunk.data();
    UErrorCode e = U_ZERO_ERROR;
    ucnv_toUnicode(cnv.get(), &target, chunk.data() + chunk.size(), &source, source_end, nullptr, true, &e);
    emit(chunk.data(), target);
    if (e == U_BUFFER_OVERFLOW_ERROR) continue;
    if (U_FAILURE(e)) state.malformed = true;
    break;
  }
  if (pending_lead != 0) {
    out.malformed = true;
    out.utf8 += kReplacement;
  }
  out.malformed = out.malformed || state.malformed;
  return out;
}

}  // namespace text_decoding_detail

bool is_utf8_text(std::string_view bytes) { return text_decoding_detail::valid_utf8_prefix(bytes) == bytes.size(); }

DecodedText decode_text_without_bom(std::string_view bytes, TextEncoding encoding) {
  using namespace text_decoding_detail;
  switch (encoding) {
    case TextEncoding::Utf8:
      return decode_utf8(bytes);
    case TextEncoding::Utf16Le:
      return decode_utf16(bytes, false);
    case TextEncoding::Utf16Be:
      return decode_utf16(bytes, true);
    case TextEncoding::Gb18030:
      return decode_gb18030(bytes);
    case TextEncoding::Windows1252:
      return decode_windows1252(bytes);
  }
  return decode_utf8(bytes);
}

DecodedText decode_text(std::string_view bytes, TextEncoding fallback) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF")
    return decode_text_without_bom(bytes.substr(3), TextEncoding::Utf8);
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF")
    return decode_text_without_bom(bytes.substr(2), TextEncoding::Utf16Be);
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE")
    return decode_text_without_bom(bytes.substr(2), TextEncoding::Utf16Le);
  return decode_text_without_bom(bytes, fallback);
}

}  // namespace zandrel::remote
