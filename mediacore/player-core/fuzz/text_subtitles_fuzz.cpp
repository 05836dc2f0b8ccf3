// Subtitle documents on arbitrary bytes. The first byte picks the name hint (extension and
// region piece); the rest is the file. Every document read must give cues and a script without
// failing; cleaned cue texts must be valid UTF-8 without empty or padded lines; SRT styling
// converts to no override tags but its own; the positioning-tag strippers must keep what they
// do not remove.
//
// With VELMORA_FUZZ_WRITE_SEEDS=<dir> it writes seeds from the reader's test cases and exits.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/text.h"
#include "zandrel/player_core/subtitles/dynamic_tracks.h"
#include "zandrel/player_core/subtitles/text_subtitles.h"
#include "zandrel/subtitle_ass/raster.h"

using velmora::fuzz::check;
using namespace zandrel::player_core;

namespace {

const char* const kHints[] = {"a.srt",        "a.vtt",    "a.ass", "a.ssa", "film.chs.srt",
                              "film.cht.txt", "a.ja.srt", "",      "x.txt"};

// Whether every unescaped brace of converted cue text opens one of the override tags the
// conversion writes, so that no text of the file became an override.
bool only_our_overrides(std::string_view ass) {
  for (size_t i = 0; i < ass.size(); ++i) {
    if (ass[i] == '\\') {
      ++i;  // an escape: \N, \{, \} or the backslash's own zero-width mark
      continue;
    }
    if (ass[i] != '{') continue;
    const size_t close = ass.find('}', i);
    if (close == std::string_view::npos) return false;
    const std::string_view tag = ass.substr(i + 1, close - i - 1);
    const bool toggle = tag.size() == 3 && tag[0] == '\\' &&
                        std::string_view("bius").find(tag[1]) != std::string_view::npos &&
                        (tag[2] == '0' || tag[2] == '1');
    const bool colour =
        tag == "\\c" || (tag.size() == 11 && tag.substr(0, 4) == "\\c&H" && tag.back() == '&' &&
                         tag.substr(4, 6).find_first_not_of("0123456789ABCDEF") == std::string_view::npos);
    if (!toggle && !colour) return false;
    i = close;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::writeSeedsIfAsked([](velmora::fuzz::Seeds& seeds) {
    seeds.add(0, "1\r\n00:00:01,000 --> 00:00:02,000\r\n<i>Hi</i> &amp; {bye}\\\r\n\r\n2\n00:01.5 --> 00:02.25 x\nb\n");
    seeds.add(1, "WEBVTT\n\nNOTE n\n\nid\n00:00.000 --> 00:01.000 align:start\n<v A>t<br>u</v>\n");
    seeds.add(
        2,
        "[Script Info]\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
        "Dialogue: 0,0:00:01.50,0:00:02.00,Default,,0,0,0,,{\\an8\\pos(1,2)\\fs20}A{\\p1}m 0 0{\\p0}\\NB\n");
    seeds.add(3, "[Events]\nFormat: Text, Start, End\nDialogue: moved,0:00:01.00,0:00:02.00\n");
    seeds.add(4, std::string("\xFF\xFE"
                             "1\0\n\0",
                             6));
    seeds.add(5, "\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7 --> ");
    seeds.add(7, "");
    seeds.add(0,
              "1\n00:00:00,000 --> 00:00:05,000\n<B>b<b>b</b></B><i>open\n<font size=2 color = \"#FF8000\">o"
              "<FONT COLOR='red'>r</font></font></u><s>s<b.c>x</b>\n\n2\n00:00:06,000 --> 00:00:07,000\n"
              "{\\i1}x{\\i0} {y} <x>t</x> a < b <i <b>c</b> <font color=\"{\\b1}\">z</font><font color=blue/>");
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char* hint = kHints[data[0] % (sizeof kHints / sizeof *kHints)];
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  MemorySource src(bytes);
  auto doc = read_subtitle_document(src, hint);
  if (doc.ok()) {
    const auto& d = doc.value().first;
    check(text::isValidUtf8(d.source_text), "a decoded document is not UTF-8");
    auto cues = read_external_subtitle_cues(SubtitleRenderSource(ExternalDocument{d}));
    check(cues.ok(), "cues of a document failed below the limits");
    int64_t last_start = INT64_MIN;
    for (const auto& c : cues.value()) {
      check(c.start_ms >= 0 && c.start_ms < c.end_ms && !c.text.empty(), "a collected cue breaks the rules");
      check(c.start_ms >= last_start, "cues are not sorted");
      check(c.text.front() != ' ' && c.text.back() != ' ' && c.text.find("\n\n") == std::string::npos,
            "a cleaned text keeps padding or empty lines");
      last_start = c.start_ms;
    }
  }
  for (bool ass : {false, true}) {
    const std::string plain = plain_cue_text(bytes, ass);
    if (text::isValidUtf8(bytes)) check(text::isValidUtf8(plain), "cleaning broke UTF-8");
  }
  const std::string stripped = zandrel::subtitle_ass::strip_positioning_tags(bytes);
  check(stripped.size() <= bytes.size(), "stripping grew the text");
  check(zandrel::subtitle_ass::strip_positioning_tags(stripped) == stripped, "stripping twice removes more");
  zandrel::subtitle_ass::strip_positioning_tags_from_script(bytes);
  zandrel::subtitle_ass::strip_positioning_tags_from_chunk(bytes);
  const std::string converted = srt_text_to_ass(bytes);
  check(only_our_overrides(converted), "converted cue text holds an override the conversion did not write");
  check(converted.find('\n') == std::string::npos && converted.find('\r') == std::string::npos,
        "conversion left a line break");
  if (text::isValidUtf8(bytes)) check(text::isValidUtf8(converted), "conversion broke UTF-8");
  const std::string escaped = escape_ass_text(bytes);
  if (bytes.find('<') == std::string::npos) check(converted == escaped, "text without tags is not merely escaped");
  check(escaped.find('\n') == std::string::npos && escaped.find('\r') == std::string::npos,
        "escaping left a line break");
  return 0;
}
