// Subtitle documents: reading, decoding, format choice, the SRT/WebVTT grammar, ASS events,
// cleaning, the cue collector and the generated scripts.
#include "zandrel/player_core/subtitles/text_subtitles.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include "zandrel/player_core/subtitles/render_source.h"

namespace {

using namespace zandrel::player_core;
using zandrel::SourceError;
using zandrel::SourceResult;

template <class T>
const std::string& error_of(const TextResult<T>& r) {
  static const std::string none = "(no error)";
  return r.ok() ? none : r.error();
}

// Serves `size` bytes of 'a' (after an SRT header) and counts its reads.
class GeneratedSource final : public zandrel::ByteSource {
 public:
  explicit GeneratedSource(uint64_t size) : size_(size) {}
  SourceResult<size_t> read_at(uint64_t offset, uint8_t* dst, size_t len) override {
    ++reads;
    max_len = std::max(max_len, len);
    if (fail) return SourceError::text("disk on fire");
    if (offset >= size_) return size_t{0};
    const size_t n = std::min<uint64_t>(len, size_ - offset);
    std::memset(dst, 'a', n);
    return n;
  }
  SourceResult<size_t> read_at_with_token(uint64_t o, uint8_t* d, size_t l, const zandrel::CancelToken&) override {
    return read_at(o, d, l);
  }
  std::optional<uint64_t> size() override {
    ++size_queries;
    return size_;
  }
  bool is_seekable() override { return true; }
  void cancel() override {}
  int reads = 0, size_queries = 0;
  size_t max_len = 0;
  bool fail = false;

 private:
  uint64_t size_;
};

TEST(SubtitleDocument, ReadsUpToThirtyTwoMebibytesInThirtyTwoKibibytePieces) {
  GeneratedSource exact(33554432);
  const auto ok = read_subtitle_document(exact, "big.srt");
  ASSERT_TRUE(ok.ok()) << error_of(ok);
  EXPECT_EQ(ok.value().first.source_text.size(), 33554432u);
  EXPECT_EQ(ok.value().first.ass_text, kBuiltinAssHeader);
  EXPECT_EQ(exact.max_len, 32768u);
  EXPECT_EQ(exact.reads, 1025);
  EXPECT_EQ(exact.size_queries, 0);
  GeneratedSource over(33554433);
  EXPECT_EQ(error_of(read_subtitle_document(over, "big.srt")), "subtitle document exceeds 32 MiB");
  GeneratedSource broken(10);
  broken.fail = true;
  EXPECT_EQ(error_of(read_subtitle_document(broken, "x.srt")), "disk on fire");
}

TEST(SubtitleDocument, FormatFollowsTheExtensionThenTheContent) {
  const struct {
    const char* hint;
    std::string text;
    const char* format;  // "" = unsupported
  } cases[] = {
      {"movie.SRT", "", "srt"},
      {"notes.txt", "\n \r\nWEBVTT\n\n00:01.000 --> 00:02.000\nhi\n", "vtt"},
      {"notes.txt", "1\n00:00:01,000 --> 00:00:02,000\nhi\n", "srt"},
      {"ass", "whatever", "ass"},
      {"x.Ssa", "", "ssa"},
      {"", "  [Script Info]\nScriptType: v4.00+\n", "ass"},
      {"", "[script info]\n", ""},
      {"film", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    MemorySource src(c.text);
    const auto r = read_subtitle_document(src, c.hint);
    if (*c.format == '\0') {
      EXPECT_EQ(error_of(r), "unsupported subtitle format") << c.hint;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.hint << ": " << error_of(r);
    const auto& [doc, codec] = r.value();
    EXPECT_STREQ(doc.format, c.format) << c.hint;
    EXPECT_EQ(codec, c.format);
    EXPECT_EQ(doc.source_text, c.text);
    if (codec == "ass" || codec == "ssa") {
      EXPECT_EQ(doc.ass_text, c.text);
    }
  }
}

std::string to_encoding(const std::string& utf8, const char* encoding) {
  UErrorCode status = U_ZERO_ERROR;
  std::string out(utf8.size() * 4 + 8, '\0');
  const int32_t n = ucnv_convert(encoding, "UTF-8", out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                                 static_cast<int32_t>(utf8.size()), &status);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST(SubtitleDecoding, ByteOrderMarksHeuristicsAndTheDetector) {
  const std::string text = "1\n00:00:01,000 --> 00:00:02,000\nHello, world. Bonjour \xC3\xA0 tous.\n";
  const std::string le = to_encoding(text, "UTF-16LE"), be = to_encoding(text, "UTF-16BE");
  const struct {
    const char* name;
    std::string bytes;
    std::string want;  // "" with `fails`
    bool fails = false;
  } cases[] = {
      {"utf-8 mark", "\xEF\xBB\xBF" + text, text},
      {"utf-16le mark", "\xFF\xFE" + le, text},
      {"utf-16be mark", "\xFE\xFF" + be, text},
      {"utf-16le without mark", le, text},
      {"utf-16be without mark", be, text},
      {"plain utf-8", text, text},
      {"empty", "", ""},
      {"utf-8 mark then malformed", "\xEF\xBB\xBF\xC3(", "", true},
      {"utf-16le mark then a lone surrogate", std::string("\xFF\xFE\x00\xD8\x41\x00", 6), "", true},
  };
  for (const auto& c : cases) {
    const auto r = decode_subtitle_text(c.bytes, "x.srt");
    if (c.fails) {
      EXPECT_EQ(error_of(r), "invalid subtitle encoding") << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(r.value(), c.want) << c.name;
    }
  }
}

TEST(SubtitleDecoding, ChineseLegacyFileWithItsNameHint) {
  const std::string utf8 =
      "1\n00:00:01,000 --> 00:00:03,000\n\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C\xE3\x80\x82"
      "\xE4\xBB\x8A\xE5\xA4\xA9\xE5\xA4\xA9\xE6\xB0\x94\xE5\xBE\x88\xE5\xA5\xBD\xEF\xBC\x8C\xE6\x88\x91\xE4\xBB\xAC"
      "\xE5\x8E\xBB\xE5\x85\xAC\xE5\x9B\xAD\xE6\x95\xA3\xE6\xAD\xA5\xE5\x90\xA7\xE3\x80\x82\n\n"
      "2\n00:00:04,000 --> 00:00:06,000\n\xE8\xBF\x99\xE6\x98\xAF\xE4\xB8\x80\xE9\x83\xA8\xE4\xB8\xAD\xE6\x96\x87"
      "\xE7\x94\xB5\xE5\xBD\xB1\xE7\x9A\x84\xE5\xAD\x97\xE5\xB9\x95\xE6\x96\x87\xE4\xBB\xB6\xE3\x80\x82\n";
  const std::string gb = to_encoding(utf8, "GB18030");
  ASSERT_NE(gb, utf8);
  EXPECT_EQ(detector_hint("film.chs.srt"), "cn");
  EXPECT_EQ(detector_hint("film.CHS.srt"), "");
  EXPECT_EQ(detector_hint("film.cht.srt"), "tw");
  EXPECT_EQ(detector_hint("a.b.ja.ass"), "jp");
  EXPECT_EQ(detector_hint("zh.srt"), "cn");
  EXPECT_EQ(detector_hint("srt"), "");
  MemorySource src(gb);
  const auto r = read_subtitle_document(src, "film.chs.srt");
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_EQ(r.value().first.source_text, utf8);
  const auto cues = parse_document_cues(r.value().first.source_text, "srt");
  ASSERT_EQ(cues.value().size(), 2u);
}

TEST(CueTimestamp, FieldsFractionsAndFailures) {
  const struct {
    const char* text;
    std::optional<int64_t> ms;
  } cases[] = {
      {"00:01.5", 1500},        {"00:02.25", 2250},
      {"1:02:03,456", 3723456}, {"5.000", 5000},
      {"+1.5", 1500},           {"90:00.1", 5400100},
      {"5", std::nullopt},      {"1.2345", std::nullopt},
      {"1.", std::nullopt},     {":1.0", std::nullopt},
      {"1::2.0", std::nullopt}, {"-.5", std::nullopt},
      {"1a.0", std::nullopt},   {"99999999999999999:00.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cue_timestamp(c.text), c.ms) << c.text;
}

TEST(SrtVtt, BlocksTimingLinesAndTexts) {
  const std::string file =
      "WEBVTT\r\n\r\nNOTE a note\r\n\r\n"
      "intro\r\n00:01.5 --> 00:02.25 align:start position:10%\r\n<i>first</i>\r\nline two\r\n\r\n"
      "2\n00:00:03,000 --> 00:00:03,000\nsame start and end\n\n"
      "3\n00:00:04 --> 00:00:05,000\nno fraction\n\n"
      "4\n00:00:06,000 --> 00:00:07,0000\nfour digits\n\n"
      "5\n00:00:08,000 --> 00:00:09,000\r  \n\nlast\n";
  const auto cues = parse_srt_vtt_cues(file);
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(cues[0].start_ms, 1500);
  EXPECT_EQ(cues[0].end_ms, 2250);
  EXPECT_EQ(cues[0].text, "<i>first</i>\nline two");
  EXPECT_TRUE(cues[0].is_final);
  EXPECT_EQ(cues[1].start_ms, 8000);
  EXPECT_EQ(cues[1].text, "  ") << "a blank line does not end a block";
  const auto plain = parse_document_cues(file, "vtt").value();
  ASSERT_EQ(plain.size(), 1u) << "the blank-only cue cleans to nothing";
  EXPECT_EQ(plain[0].text, "first\nline two");
  EXPECT_FALSE(plain[0].is_final);
}

TEST(GeneratedScript, HeaderTimesAndEscapes) {
  EXPECT_EQ(kBuiltinAssHeader.size(), 478u);
  EXPECT_EQ(std::count(kBuiltinAssHeader.begin(), kBuiltinAssHeader.end(), '\n'), 9);
  EXPECT_EQ(format_ass_time(61234), "0:01:01.23");
  EXPECT_EQ(format_ass_time(36000000), "10:00:00.00");
  EXPECT_EQ(escape_ass_text("a{b}\\c\r\nd"),
            "a\\{b\\}\\\xEF\xBB\xBF"
            "c\\Nd");
  SubtitleCue short_cue{0, 1000, 1005, "short", std::nullopt, true};
  SubtitleCue early{0, -200, 500, "two\nlines", std::string("  "), true};
  SubtitleCue both{0, 2000, 3000, "hi", std::string("salut"), true};
  const std::string script = cues_to_ass_script({short_cue, early, both});
  EXPECT_EQ(script, std::string(kBuiltinAssHeader) +
                        "Dialogue: 0,0:00:01.00,0:00:01.01,Default,,0,0,0,,short\n"
                        "Dialogue: 0,0:00:00.00,0:00:00.50,Default,,0,0,0,,two\\Nlines\n"
                        "Dialogue: 0,0:00:02.00,0:00:03.00,Default,,0,0,0,,hi\\N{\\fs32\\c&H00E2FF&}salut\n");
}

TEST(SrtTextToAss, StylingTagsBecomeOverridesAndAllElseIsDrawn) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"<b>b</b><i>i</i><u>u</u><s>s</s>", "{\\b1}b{\\b0}{\\i1}i{\\i0}{\\u1}u{\\u0}{\\s1}s{\\s0}"},
      {"<B>b</B><I>i</i><b >c</b ><b.loud>v</b>", "{\\b1}b{\\b0}{\\i1}i{\\i0}{\\b1}c{\\b0}{\\b1}v{\\b0}"},
      // Nested pairs of one tag are counted; different tags overlap freely.
      {"<b>a<b>b</b>c</b>d", "{\\b1}abc{\\b0}d"},
      {"<i>a<b>b</i>c</b>", "{\\i1}a{\\b1}b{\\i0}c{\\b0}"},
      // Unclosed tags hold to the end of the cue, across its lines; stray closing tags vanish.
      {"<i>one\ntwo", "{\\i1}one\\Ntwo"},
      {"</b></font>x", "x"},
      {"<font color=\"#FF8000\">o</font>", "{\\c&H0080FF&}o{\\c}"},
      {"<font color=#ff8000>o</font>", "{\\c&H0080FF&}o{\\c}"},
      {"<FONT COLOR='00ff80'>o</Font>", "{\\c&H80FF00&}o{\\c}"},
      {"<font size=\"20\" face=x color = \"Red\">r</font>", "{\\c&H0000FF&}r{\\c}"},
      {"<font color=\"#FF0000\">r<font color=blue>b</font>r</font>w",
       "{\\c&H0000FF&}r{\\c&HFF0000&}b{\\c&H0000FF&}r{\\c}w"},
      // A font tag without a usable colour keeps the one in effect and still pairs with its end.
      {"<font color=red>r<font color=\"#12345\">r</font>r</font>", "{\\c&H0000FF&}rrr{\\c}"},
      {"<font color=nonsense>x</font><font>y</font>", "xy"},
      {"<font color=red>r <b>b</font> b</b>", "{\\c&H0000FF&}r {\\b1}b{\\c} b{\\b0}"},
      // Everything else is text: other tags, lone angle brackets, brace blocks and backslashes.
      {"<x>t</x> <br> <bold>", "<x>t</x> <br> <bold>"},
      {"a < b > c <", "a < b > c <"},
      {"< b>x</ b>", "< b>x</ b>"},
      {"<b\nx>y", "<b\\Nx>y"},
      {"a <i <b>c</b>", "a <i {\\b1}c{\\b0}"},
      {"{\\i1}x{\\i0} {curly}", "\\{\\\xEF\xBB\xBFi1\\}x\\{\\\xEF\xBB\xBFi0\\} \\{curly\\}"},
      {"<font color=\"{\\b1}\">x</font>", "x"},
      {"one\r\ntwo", "one\\Ntwo"},
  };
  for (const auto& c : cases) EXPECT_EQ(srt_text_to_ass(c.in), c.out) << c.in;
  // A cue may be the whole file: long runs of brackets convert in one pass.
  for (const std::string& run : {std::string(1 << 22, '<'), std::string(1 << 22, '<') + ">"})
    EXPECT_EQ(srt_text_to_ass(run), run);
}

TEST(PlainCueText, MarkupTagsEntitiesAndControls) {
  const struct {
    const char* in;
    bool ass;
    const char* out;
  } cases[] = {
      {"{\\an8}<i>Hi &amp; bye</i>", true, "Hi & bye"},
      {"a{\\p1}m 0 0 l 10 10{\\p0}b", true, "ab"},
      {"a{\\pos(1,2)}b", true, "ab"},
      {"x < y", true, "x < y"},
      {"{not a tag}", true, "{not a tag}"},
      {"{\\i1 unclosed", true, "{\\i1 unclosed"},
      {"line\\Nnext\\nthird\\hx", true, "line\nnext\nthird x"},
      {"line\\Nnext", false, "line\\Nnext"},
      {"<font color=\"red\">red</font><br/>next", false, "red\nnext"},
      {"<b.class>bold</b ><BR>x", false, "bold\nx"},
      {"</ b>x", false, "</ b>x"},
      {"<unknown>t", false, "<unknown>t"},
      {"<>t", false, "<>t"},
      {"&lt;&gt;&quot;&apos;&nbsp;&copy;", false, "<>\"' &copy;"},
      {"a\x01"
       "b\x7f"
       "c\xC2\x85"
       "d\te",
       false, "abcd\te"},
      {"  one \n\n  two  \n ", false, "one\ntwo"},
      {"<v Roger>Hi</v>", false, "Hi"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_cue_text(c.in, c.ass), c.out) << c.in;
}

TEST(AssCues, FieldsByFormatLineAndDuplicates) {
  const std::string without_format =
      "[Script Info]\nTitle: x\n[EVENTS]\n"
      "Dialogue: 0,0:00:01.50,0:00:02.00,Default,,0,0,0,,{\\i1}Hello\\Nworld, again\n"
      "Dialogue: 0,0:00:01.50,0:00:02.00,Default,,0,0,0,,{\\i1}Hello\\Nworld, again\n"
      "Dialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,{\\p1}m 0 0{\\p0}\n"
      "Comment: 0,0:00:05.00,0:00:06.00,Default,,0,0,0,,comment\n"
      "[Fonts]\nDialogue: 0,0:00:07.00,0:00:08.00,Default,,0,0,0,,outside\n";
  const auto cues = parse_document_cues(without_format, "ass").value();
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(cues[0].text, "Hello\nworld, again");
  EXPECT_EQ(cues[0].start_ms, 1500);
  EXPECT_NE(cues[0].id, cues[1].id);
  EXPECT_LT(cues[0].id, 1ull << 63);
  const std::string reordered = "[Events]\nFormat: Text, Start, End\nDialogue: moved,0:00:01.00,0:00:02.00\n";
  const auto r = parse_document_cues(reordered, "ssa").value();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].text, "moved");
  EXPECT_EQ(r[0].end_ms, 2000);
}

TEST(CueCollector, IdsOrderAndLimits) {
  CueCollector c;
  EXPECT_FALSE(c.push(-50, 100, "a"));
  EXPECT_FALSE(c.push(10, 10, "empty interval"));
  EXPECT_FALSE(c.push(10, 20, ""));
  EXPECT_FALSE(c.push(0, 100, "a"));
  const auto cues = std::move(c).finish();
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(cues[0].start_ms, 0) << "starts below 0 become 0";
  EXPECT_NE(cues[0].id, cues[1].id);
  // The id of a cue does not depend on unrelated cues.
  CueCollector other;
  other.push(5000, 6000, "unrelated");
  other.push(0, 100, "a");
  const auto again = std::move(other).finish();
  EXPECT_TRUE(again[0].id == cues[0].id || again[0].id == cues[1].id);

  CueCollector many;
  for (int i = 0; i < 100000; ++i) ASSERT_FALSE(many.push(i, i + 1, "x"));
  EXPECT_EQ(many.push(0, 1, "x"), kTrackExceedsLimits);
  CueCollector big;
  const std::string mib(1 << 20, 'x');
  for (int i = 0; i < 32; ++i) ASSERT_FALSE(big.push(i, i + 1, mib));
  EXPECT_EQ(big.push(100, 101, "y"), kTrackExceedsLimits);
}

TEST(ExternalCues, OnlyDocumentsHaveThem) {
  MemorySource src("1\n00:00:01,000 --> 00:00:02,000\n<b>bold</b>\n");
  auto doc = read_subtitle_document_into(src, "a.srt").value();
  EXPECT_EQ(doc.ass_text,
            std::string(kBuiltinAssHeader) + "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{\\b1}bold{\\b0}\n");
  const auto cues = read_external_subtitle_cues(SubtitleRenderSource(ExternalDocument{doc}));
  ASSERT_EQ(cues.value().size(), 1u);
  EXPECT_EQ(cues.value()[0].text, "bold");
  EXPECT_EQ(error_of(read_external_subtitle_cues(SubtitleRenderSource(GeneratedScript{"x"}))),
            "not an external text subtitle track");
}

}  // namespace
