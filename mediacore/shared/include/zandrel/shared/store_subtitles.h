#pragma once
// The subtitle cache: recognised cue lists and downloaded subtitle documents under one byte
// quota, the least recently used entries of either kind evicted first.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zandrel/shared/store.h"
#include "zandrel/shared/subtitle_cue.h"

namespace zandrel::storage {

using StoredCue = Cue;

struct SubtitleCacheUsage {
  uint64_t size_bytes = 0;
  uint64_t entries = 0;
  uint64_t quota_bytes = 0;
  bool operator==(const SubtitleCacheUsage&) const = default;
};

// The effective quota is the stored one held within these bounds.
inline constexpr uint64_t kSubtitleQuotaMin = 134217728;   // 128 MiB
inline constexpr uint64_t kSubtitleQuotaMax = 1073741824;  // 1 GiB
inline constexpr const char* kSubtitleQuotaExceeded = "Subtitle exceeds cache quota.";

// The compact stored form of a cue list.
std::string write_cue_list_json(const std::vector<StoredCue>& cues);
// The lenient reader of a stored list (any member order, unknown members skipped, six-value
// arrays); throws StoreFailure (Json) with the position of the first fault.
std::vector<StoredCue> read_cue_list_json(std::string_view text);

void save_cached_subtitles(Store& s, std::string_view cache_key, std::string_view language,
                           const std::vector<StoredCue>& cues);
// Empty when there is no entry. A list that no longer reads fails, but stays stored and
// counts as used.
std::vector<StoredCue> load_cached_subtitles(Store& s, std::string_view cache_key, std::string_view language);
void save_downloaded_subtitle(Store& s, std::string_view key, std::string_view format, std::span<const uint8_t> body);
std::optional<std::vector<uint8_t>> load_downloaded_subtitle(Store& s, std::string_view key, std::string_view format);
void clear_subtitle_cache(Store& s);
SubtitleCacheUsage subtitle_cache_stats(Store& s);
SubtitleCacheUsage set_subtitle_cache_quota(Store& s, uint64_t bytes);

}  // namespace zandrel::storage
