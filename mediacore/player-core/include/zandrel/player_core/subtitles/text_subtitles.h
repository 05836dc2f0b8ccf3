#pragma once
// Text subtitle documents (ASS, SSA, SubRip, WebVTT): reading and decoding, conversion to an
// ASS script under the built-in 1280x720 header, cue extraction and cleaning, and the cue
// collector shared by every text subtitle path. All bytes here are untrusted.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "zandrel/source/byte_source.h"

namespace zandrel::player_core {

struct SubtitleCue {
  uint64_t id = 0;
  int64_t start_ms = 0;  // inclusive
  int64_t end_ms = 0;    // exclusive
  std::string text;
  std::optional<std::string> translated_text;
  bool is_final = false;

  bool operator==(const SubtitleCue&) const = default;
};

struct SubtitleDocument {
  std::string ass_text;     // what the renderer shows
  std::string source_text;  // the decoded file, for cue extraction
  const char* format = "";  // "ass", "ssa", "srt" or "vtt"
};

inline constexpr std::string_view kBuiltinAssHeader =
    "[Script Info]\n"
    "ScriptType: v4.00+\n"
    "PlayResX: 1280\n"
    "PlayResY: 720\n"
    "[V4+ Styles]\n"
    "Format: Name,Fontname,Fontsize,PrimaryColour,SecondaryColour,OutlineColour,BackColour,Bold,Italic,Underline,"
    "StrikeOut,ScaleX,ScaleY,Spacing,Angle,BorderStyle,Outline,Shadow,Alignment,MarginL,MarginR,MarginV,Encoding\n"
    "Style: Default,Arial,42,&H00FFFFFF,&H00FFFFFF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,2,1,2,25,25,40,1\n"
    "[Events]\n"
    "Format: Layer,Start,End,Style,Name,MarginL,MarginR,MarginV,Effect,Text\n";

inline constexpr uint64_t kMaxSubtitleDocumentBytes = 33554432;
inline constexpr uint64_t kMaxCueTextBytes = 33554432;
inline constexpr size_t kMaxCues = 100000;
inline constexpr const char* kTrackExceedsLimits = "text subtitle track exceeds limits";

struct TextError {
  std::string message;
};

// A value, or an error text.
template <class T>
class TextResult {
 public:
  TextResult(T v) : v_(std::move(v)) {}
  TextResult(TextError e) : v_(std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const std::string& error() const { return std::get<1>(v_).message; }

 private:
  std::variant<T, TextError> v_;
};

// Gathers cues under the limits; identical cues keep separate, stable ids.
class CueCollector {
 public:
  // Nothing, or the limit error.
  std::optional<std::string> push(int64_t start_ms, int64_t end_ms, std::string text);
  // The cues sorted by (start, end, id).
  std::vector<SubtitleCue> finish() &&;
  size_t size() const { return cues_.size(); }

 private:
  std::vector<SubtitleCue> cues_;
  std::map<std::tuple<int64_t, int64_t, std::string>, uint64_t> occurrences_;
  uint64_t byte_total_ = 0;
};

// Reads the whole document from `reader` (32 KiB at a time, from offset 0, no size query).
TextResult<std::pair<SubtitleDocument, std::string>> read_subtitle_document(ByteSource& reader,
                                                                            std::string_view name_hint);
TextResult<SubtitleDocument> read_subtitle_document_into(ByteSource& reader, std::string_view name_hint);

TextResult<std::string> decode_subtitle_text(std::string_view bytes, std::string_view name_hint);
// "cn", "tw", "jp" or "" from a name like film.chs.srt.
std::string detector_hint(std::string_view name_hint);
// The format word by extension, else by content; empty when neither says.
std::string choose_subtitle_format(std::string_view name_hint, std::string_view text);

TextResult<std::vector<SubtitleCue>> parse_document_cues(std::string_view text, std::string_view format);
std::vector<SubtitleCue> parse_srt_vtt_cues(std::string_view text);
std::optional<SubtitleCue> parse_cue_block(std::string_view block);
std::optional<int64_t> parse_cue_timestamp(std::string_view text);

// The script of an SRT or WebVTT file's cues: their texts through `srt_text_to_ass`,
// translations escaped as plain text.
std::string cues_to_ass_script(const std::vector<SubtitleCue>& cues);
// An SRT or WebVTT cue text as ASS event text: <b>, <i>, <u>, <s> (nested pairs counted) and
// <font color> become override tags until their closing tag or the cue's end; every other
// character, other tags and brace blocks included, is escaped so that it is drawn as written.
std::string srt_text_to_ass(std::string_view text);
// One Dialogue line (with its line feed) as the generated scripts write it, `text` already escaped.
void append_dialogue_line(std::string& script, int64_t start_ms, int64_t end_ms, std::string_view text);
std::string format_ass_time(int64_t ms);
std::string escape_ass_text(std::string_view text);
// True when the text holds something other than whitespace.
bool has_visible_text(std::string_view text);
inline constexpr std::string_view kSecondLineOverride = "\\N{\\fs32\\c&H00E2FF&}";

std::string plain_cue_text(std::string_view text, bool ass_markup);

// Memory-backed reader for attached documents.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  SourceResult<size_t> read_at(uint64_t offset, uint8_t* dst, size_t len) override;
  SourceResult<size_t> read_at_with_token(uint64_t offset, uint8_t* dst, size_t len, const CancelToken& token) override;
  std::optional<uint64_t> size() override { return bytes_.size(); }
  bool is_seekable() override { return true; }
  void cancel() override {}

 private:
  std::string bytes_;
};

}  // namespace zandrel::player_core
