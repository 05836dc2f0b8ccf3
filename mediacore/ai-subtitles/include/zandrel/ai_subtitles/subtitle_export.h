#pragma once
// Cues written as an ordinary subtitle file: an ASS script when a title is given, else SRT.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zandrel/ai_subtitles/records.h"

namespace zandrel {

// CR LF and lone CR become LF; NUL characters are removed.
std::string normalize_line_breaks(std::string_view text);
// Line breaks as \N, braces escaped, backslashes as U+FF3C: cue text cannot inject overrides.
std::string escape_ass_text(std::string_view text);

std::string export_srt(const std::vector<Cue>& cues, bool bilingual);
std::string export_ass(const std::vector<Cue>& cues, std::string_view title, bool bilingual);
// ASS with a title, SRT without.
std::string export_subtitles(const std::vector<Cue>& cues, const std::optional<std::string>& title, bool bilingual);

}  // namespace zandrel
