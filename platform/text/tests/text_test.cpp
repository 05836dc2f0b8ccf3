// The shared text rules: the strict UTF-8 decoder, ASCII case and visible bytes, hex digits and
// percent escapes.
#include "platform/text.h"

#include <cstring>
#include <gtest/gtest.h>

namespace text {
namespace {

TEST(HexDigitValue, EveryByte) {
  const std::string digits = "0123456789abcdef";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const size_t lower = digits.find(static_cast<char>(b >= 'A' && b <= 'F' ? b + 32 : b));
    const int expected = lower != std::string::npos ? static_cast<int>(lower) : -1;
    EXPECT_EQ(hexDigitValue(c), expected) << "byte " << b;
  }
}

TEST(Ascii, LowerCaseAndVisibleBytesAtTheirEdges) {
  struct Case {
    std::string in;
    std::string lower;
    bool visible;
    bool fieldValue;
  };
  const Case cases[] = {
      {"", "", true, true},
      {"@AZ[`az{", "@az[`az{", true, true},
      {" ~\t", " ~\t", true, true},
      {"Ab\x1f", "ab\x1f", false, false},
      {"Ab\x7f", "ab\x7f", false, false},
      {"\r\n", "\r\n", false, false},
      {std::string(1, '\0'), std::string(1, '\0'), false, false},
      // UTF-8 is neither lowered nor visible ASCII, but a field value may hold it: "É" stays.
      {"\xc3\x89X", "\xc3\x89x", false, true},
      {"\x80\xff", "\x80\xff", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(asciiLower(c.in), c.lower);
    EXPECT_EQ(isVisibleAsciiOrTab(c.in), c.visible);
    EXPECT_EQ(isFieldValue(c.in), c.fieldValue);
  }
}

TEST(PercentDecode, StrictAndLenientForms) {
  struct Case {
    std::string in;
    std::optional<std::string> strict;  // plain
    std::optional<std::string> query;   // '+' is a blank
    std::string form;                   // '+' is a blank, invalid escapes kept
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"a%20b", "a b", "a b", "a b"},
      {"%41%4a%4A%7e%7E", "AJJ~~", "AJJ~~", "AJJ~~"},
      {"a+b%2B", "a+b+", "a b+", "a b+"},
      {std::string("%00%ff"), std::string("\0\xff", 2), std::string("\0\xff", 2), std::string("\0\xff", 2)},
      {"%", std::nullopt, std::nullopt, "%"},
      {"%4", std::nullopt, std::nullopt, "%4"},
      {"x%4", std::nullopt, std::nullopt, "x%4"},
      {"%zz", std::nullopt, std::nullopt, "%zz"},
      {"%4g", std::nullopt, std::nullopt, "%4g"},
      {"%g4", std::nullopt, std::nullopt, "%g4"},
      {"% 41", std::nullopt, std::nullopt, "% 41"},
      {"%+41", std::nullopt, std::nullopt, "% 41"},
      // A kept '%' is one character: the escape right after it still counts.
      {"%%41", std::nullopt, std::nullopt, "%A"},
      {"%2541", "%41", "%41", "%41"},  // decoded once
      {"100%", std::nullopt, std::nullopt, "100%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percentDecode(c.in), c.strict);
    EXPECT_EQ(percentDecode(c.in, {.plusIsSpace = true}), c.query);
    EXPECT_EQ(percentDecode(c.in, {.plusIsSpace = true, .keepInvalidEscapes = true}), c.form);
    // Keeping invalid escapes changes nothing where every escape is valid.
    auto kept = percentDecode(c.in, {.keepInvalidEscapes = true});
    ASSERT_TRUE(kept.has_value());
    if (c.strict) {
      EXPECT_EQ(*kept, *c.strict);
    }
  }
}

TEST(PercentTest, EncodeKeepsOnlyUnreservedAndTheGivenBytesAndDecodesBack) {
  const std::string all = [] {
    std::string s;
    for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
    return s;
  }();
  EXPECT_EQ(percentEncode("/home/a b/%x+\xe6\x96\x87", "-._~/"), "/home/a%20b/%25x%2B%E6%96%87");
  EXPECT_EQ(percentEncode("a/b.c~d", ""), "a%2Fb%2Ec%7Ed");
  EXPECT_EQ(percentEncode(std::string_view("\0", 1), std::string_view("\0", 1)), "%00");  // NUL never kept
  EXPECT_EQ(percentDecode(percentEncode(all)), all);
}

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(Utf8, StrictSequencesAndTheirCodePoints) {
  struct Case {
    std::string in;
    std::optional<std::u32string> codePoints;
  };
  const Case cases[] = {
      {"", U""},
      {"a\x7f", U"a\x7f"},
      {std::string(1, '\0'), std::u32string(1, U'\0')},
      {bytes({0xc2, 0x80}), U"\u0080"},
      {bytes({0xdf, 0xbf}), U"\u07ff"},
      {bytes({0xe0, 0xa0, 0x80}), U"\u0800"},
      {bytes({0xed, 0x9f, 0xbf}), U"\ud7ff"},
      {bytes({0xee, 0x80, 0x80}), U"\ue000"},
      {bytes({0xef, 0xbf, 0xbf}), U"\uffff"},
      {bytes({0xf0, 0x90, 0x80, 0x80}), U"\U00010000"},
      {bytes({0xf4, 0x8f, 0xbf, 0xbf}), U"\U0010ffff"},
      {"密a😀", U"密a😀"},
      // Overlong forms of '/', U+07FF and U+FFFF.
      {bytes({0xc0, 0xaf}), std::nullopt},
      {bytes({0xc1, 0xbf}), std::nullopt},
      {bytes({0xe0, 0x80, 0xaf}), std::nullopt},
      {bytes({0xe0, 0x9f, 0xbf}), std::nullopt},
      {bytes({0xf0, 0x80, 0x80, 0xaf}), std::nullopt},
      {bytes({0xf0, 0x8f, 0xbf, 0xbf}), std::nullopt},
      // Surrogates, alone and as a pair.
      {bytes({0xed, 0xa0, 0x80}), std::nullopt},
      {bytes({0xed, 0xbf, 0xbf}), std::nullopt},
      {bytes({0xed, 0xa0, 0xbd, 0xed, 0xb8, 0x80}), std::nullopt},
      // Past U+10FFFF, and leads that cannot start anything.
      {bytes({0xf4, 0x90, 0x80, 0x80}), std::nullopt},
      {bytes({0xf5, 0x80, 0x80, 0x80}), std::nullopt},
      {bytes({0xf8, 0x88, 0x80, 0x80, 0x80}), std::nullopt},
      {bytes({0xfe}), std::nullopt},
      {bytes({0xff}), std::nullopt},
      {bytes({0x80}), std::nullopt},
      {"a" + bytes({0xbf}) + "b", std::nullopt},
      // Cut sequences, at the end and before ASCII.
      {bytes({0xc3}), std::nullopt},
      {bytes({0xe4, 0xb8}), std::nullopt},
      {bytes({0xf0, 0x9f, 0x98}), std::nullopt},
      {bytes({0xe4, 0xb8}) + "a", std::nullopt},
      {bytes({0xc3, 0xc3, 0xa9}), std::nullopt},
      // Long ASCII runs around a sequence: one that straddles eight-byte words, one after them,
      // faults past the first word and a cut at the end of a long run.
      {"aaaaaaa密bbbbbbbbb", U"aaaaaaa密bbbbbbbbb"},
      {"0123456789abcdef😀", U"0123456789abcdef😀"},
      {"01234567" + bytes({0xed, 0xa0, 0x80}) + "01234567", std::nullopt},
      {"0123456789abcdef" + bytes({0x80}), std::nullopt},
      {"012345678901234" + bytes({0xe4, 0xb8}), std::nullopt},
      {"01234567" + bytes({0xe0, 0x80, 0xaf}) + "0123", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(decodeUtf8(c.in), c.codePoints);
    EXPECT_EQ(isValidUtf8(c.in), c.codePoints.has_value());
    const auto* p = reinterpret_cast<const unsigned char*>(c.in.data());
    EXPECT_EQ(isValidUtf8(p, c.in.size()), c.codePoints.has_value());
    // The valid prefix ends where decoding sequence by sequence first fails.
    std::size_t decodable = 0;
    char32_t cp;
    while (const std::size_t length = decodeUtf8Sequence(p + decodable, c.in.size() - decodable, cp))
      decodable += length;
    EXPECT_EQ(validUtf8Prefix(c.in), decodable);
  }
}

TEST(Utf8, EachIllFormedSequenceBecomesOneReplacementCharacter) {
  const std::string r = bytes({0xef, 0xbf, 0xbd});
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain/ascii", "plain/ascii"},
      {"密a😀", "密a😀"},
      {bytes({0xff}), r},
      {"a" + bytes({0x80, 0x80}) + "b", "a" + r + r + "b"},
      // A cut sequence is one bad sequence, whatever its length; what follows is kept.
      {bytes({0xe2, 0x82}) + "A", r + "A"},
      {bytes({0xf0, 0x9f, 0x98}), r},
      {bytes({0xf0, 0x9f, 0x98}) + "😀", r + "😀"},
      {bytes({0xc3, 0xc3, 0xa9}), r + "é"},
      // Overlong forms, surrogates and leads past U+10FFFF: the second byte is already out of
      // range, so each byte stands alone.
      {bytes({0xc0, 0xaf}), r + r},
      {bytes({0xe0, 0x80, 0xaf}), r + r + r},
      {bytes({0xed, 0xa0, 0x80}), r + r + r},
      {bytes({0xf4, 0x90, 0x80, 0x80}), r + r + r + r},
      {bytes({0xf5, 0x80}), r + r},
      // A valid sequence right after a bad lead.
      {bytes({0xe4}) + "密", r + "密"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(toValidUtf8(c.in), c.out);
    EXPECT_TRUE(isValidUtf8(toValidUtf8(c.in)));
  }
}

TEST(Utf8, OneSequenceAtATime) {
  const std::string s = "a" + bytes({0xe5, 0xaf, 0x86}) + bytes({0xf0, 0x9f, 0x98, 0x80});
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  char32_t cp = 0;
  EXPECT_EQ(decodeUtf8Sequence(p, s.size(), cp), 1u);
  EXPECT_EQ(cp, U'a');
  EXPECT_EQ(decodeUtf8Sequence(p + 1, s.size() - 1, cp), 3u);
  EXPECT_EQ(cp, U'密');
  EXPECT_EQ(decodeUtf8Sequence(p + 4, s.size() - 4, cp), 4u);
  EXPECT_EQ(cp, U'😀');
  // Only the bytes given count: a sequence cut by the length is no sequence.
  EXPECT_EQ(decodeUtf8Sequence(p + 4, 3, cp), 0u);
  EXPECT_EQ(decodeUtf8Sequence(p, 0, cp), 0u);
}

// The run scan goes by wide words and then by bytes: each stopping byte at every place of texts
// longer than two words, against the byte rule, from several starts and in both modes.
TEST(JsonString, PlainRunEndsAtTheFirstStoppingByteWhereverItLies) {
  const auto byte_rule = [](std::string_view s, std::size_t at, bool ascii_only) {
    for (; at < s.size(); ++at) {
      const auto c = static_cast<unsigned char>(s[at]);
      if (c == '"' || c == '\\' || c < 0x20 || (ascii_only && c >= 0x80)) break;
    }
    return at;
  };
  // Stopping bytes and their neighbours that must not stop a run.
  const unsigned char probes[] = {'"', '\\', 0x00, 0x1f, 0x20, 0x21, 0x5b, 0x5d, 0x7f, 0x80, 0x9f, 0xa0, 0xe0, 0xff};
  for (const std::size_t size : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 31u, 33u, 40u}) {
    for (std::size_t place = 0; place < size; ++place) {
      for (const unsigned char probe : probes) {
        std::string s(size, 'a');
        s[place] = static_cast<char>(probe);
        if (place + 1 < size) s[place + 1] = '"';  // a later stop never wins over this one
        for (const std::size_t from : {std::size_t{0}, std::size_t{1}, place}) {
          if (from > size) continue;
          for (const bool ascii_only : {false, true}) {
            EXPECT_EQ(text::jsonPlainRunEnd(s, from, ascii_only), byte_rule(s, from, ascii_only))
                << "size " << size << " place " << place << " byte " << int{probe} << " from " << from;
          }
        }
      }
    }
    EXPECT_EQ(text::jsonPlainRunEnd(std::string(size, 'a'), 0, true), size);
  }
}

}  // namespace
}  // namespace text

TEST(JsonString, EscapesWhatRfc8259RequiresAndNothingElse) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c/", "\"a\\\"b\\\\c/\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"密 😀", "\"密 😀\""},
      // Long texts are scanned a word at a time: escapes at a word's edges and in its tail.
      {"0123456\"89abcdef\\", "\"0123456\\\"89abcdef\\\\\""},
      {"01234567\n9abcdef0123\x1f", "\"01234567\\n9abcdef0123\\u001f\""},
      {"Ünïcödé text over eight bytes\t", "\"Ünïcödé text over eight bytes\\t\""},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    text::appendJsonString(out, c.in);
    EXPECT_EQ(out, "x" + std::string(c.out)) << c.in;
  }
}
