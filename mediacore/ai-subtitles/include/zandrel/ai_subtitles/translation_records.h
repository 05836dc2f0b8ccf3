#pragma once
// The JSON documents of a translation: the texts to translate, glossary terms, the endpoint
// configuration and translations keyed by cue id. Readers are strict (one document, no repeated
// known member, exact kinds and ranges, records as objects or as arrays of all their values in
// order) and throw json::JsonError; nothing partial is returned.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zandrel/ai_subtitles/translator.h"
#include "zandrel/shared/glossary_term.h"

namespace zandrel {

struct TranslationSegment {
  int64_t cue_id = 0;
  std::string text;
  bool operator==(const TranslationSegment&) const = default;
};

using TranslationMap = std::map<int64_t, std::string>;

std::vector<TranslationSegment> decode_translation_segments(std::string_view text);
std::vector<Term> decode_glossary_terms(std::string_view text);
// A header name given twice keeps its first place and its later value.
TranslationEndpointConfig decode_endpoint_config(std::string_view text);
// Member names are cue ids: an optional minus sign, then digits without a leading zero.
TranslationMap decode_translation_map(std::string_view text);

// The strict cue id of a translation map's member name; none otherwise.
std::optional<int64_t> parse_translation_map_id(std::string_view name);

// {"<id>":"<text>",...}, compact.
std::string encode_translation_map(const TranslationMap& map);
// [{"cueId":…,"text":…},…] and [{"source":…,"target":…},…], compact, appended.
void encode_translation_segments(std::string& out, const std::vector<TranslationSegment>& segments);
void encode_glossary_terms(std::string& out, const std::vector<const Term*>& terms);

}  // namespace zandrel
