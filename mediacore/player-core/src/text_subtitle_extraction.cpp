#include "zandrel/player_core/subtitles/text_subtitle_extraction.h"

#include <limits>

#include "platform/text.h"
#include "zandrel/media_ffmpeg/subtitle_stream.h"

namespace zandrel::player_core {

namespace {

using namespace zandrel::media;

constexpr int64_t kPreRollMs = 30000;

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

// The Text field of a container ASS line: the ninth of at most nine comma-separated pieces.
std::string ass_line_text(const std::string& raw) {
  const std::string line = ::text::toValidUtf8(raw);
  size_t at = 0;
  for (int k = 0; k < 8; ++k) {
    const size_t comma = line.find(',', at);
    if (comma == std::string::npos) return "";
    at = comma + 1;
  }
  return line.substr(at);
}

}  // namespace

TextResult<std::vector<SubtitleCue>> extract_stream_cues(SubtitleStream stream, std::optional<CueInterval> interval,
                                                         const CancelToken& cancel) {
  if (interval && interval->first > kPreRollMs) {
    auto sought = seek_subtitle_stream(stream, interval->first - kPreRollMs);
    if (!sought) return TextError{decode_error_text(sought.error())};
  }
  CueCollector collector;
  for (;;) {
    if (cancel.is_cancelled()) return TextError{"subtitle extraction cancelled"};
    auto read = next_subtitle_event(stream);
    if (!read) return TextError{decode_error_text(read.error())};
    if (std::holds_alternative<EndOfStream>(read.value())) break;
    if (const auto* key = std::get_if<VideoKeyframe>(&read.value())) {
      if (interval && key->pts_ms >= interval->second) break;
      continue;
    }
    const SubtitleEvent& event = std::get<SubtitleEvent>(read.value());
    int64_t start = 0, end = 0;
    if (const auto* line = std::get_if<subtitle_event::AssLine>(&event)) {
      start = line->start_ms, end = saturating_add(line->start_ms, line->duration_ms);
    } else if (const auto* text = std::get_if<subtitle_event::Text>(&event)) {
      start = text->start_ms, end = saturating_add(text->start_ms, text->duration_ms);
    } else {
      const auto& bitmap = std::get<subtitle_event::Bitmap>(event);
      if (!bitmap.has_end) continue;
      start = bitmap.start_ms, end = bitmap.end_ms;
    }
    if (interval && !(start < interval->second && interval->first < end)) continue;
    std::string cleaned;
    if (const auto* line = std::get_if<subtitle_event::AssLine>(&event)) {
      cleaned = plain_cue_text(ass_line_text(line->line), true);
    } else if (const auto* text = std::get_if<subtitle_event::Text>(&event)) {
      cleaned = plain_cue_text(text->text, false);
    } else {
      return TextError{"bitmap subtitle track"};
    }
    if (auto error = collector.push(start, end, std::move(cleaned))) return TextError{*error};
  }
  return std::move(collector).finish();
}

TextResult<std::vector<SubtitleCue>> read_track_cues(SharedSource source, const std::optional<std::string>& name,
                                                     uint64_t stream_index, std::optional<CueInterval> interval,
                                                     const CancelToken& cancel) {
  auto opened = open_text_subtitle_stream(std::move(source), name, stream_index, interval.has_value());
  if (!opened) return TextError{decode_error_text(opened.error())};
  return extract_stream_cues(std::move(opened.value()), interval, cancel);
}

TextResult<std::vector<SubtitleCue>> read_headless_track_cues(SharedSource source,
                                                              const std::optional<std::string>& name,
                                                              uint64_t stream_index, const CancelToken& cancel) {
  auto opened = open_headless_subtitle_stream(std::move(source), name, stream_index);
  if (!opened) return TextError{decode_error_text(opened.error())};
  return extract_stream_cues(std::move(opened.value()), std::nullopt, cancel);
}

}  // namespace zandrel::player_core
