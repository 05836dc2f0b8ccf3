#pragma once
// Keys of the host's subtitle cache: which material cues were made from (a text track's key
// depends on its content), and which language pair they are in.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zandrel/ai_subtitles/records.h"

namespace zandrel {

// "ai:track:v1:" + SHA-256 of the cues' times and texts in lower-case hex + ":" + base.
std::string track_cache_key(std::string_view base, const std::vector<Cue>& cues);
// BCP 47 style casing ("zh_hans_cn" -> "zh-Hans-CN"); none for absent, blank or "auto".
std::optional<std::string> normalize_language_tag(const std::optional<std::string>& tag);
// "source" or "source->target", the source "auto" when none is named.
std::string variant_key(const std::optional<std::string>& source, const std::optional<std::string>& target);

}  // namespace zandrel
