// Subtitle documents on arbitrary bytes. The first byte picks the name hint (extension and
// region piece); the rest is the file. Every document read must give cues and a script without
// failing; cleaned cue texts must be valid UTF-8 without empty or padded lines, and the
// positioning-tag strippers must keep what they do not remove.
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
  const std::string escaped = escape_ass_text(bytes);
  check(escaped.find('\n') == std::string::npos && escaped.find('\r') == std::string::npos,
        "escaping left a line break");
  return 0;
}
