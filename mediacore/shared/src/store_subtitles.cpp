// The subtitle cache (being built).
#include "zandrel/shared/store_subtitles.h"

namespace zandrel::storage {
namespace {
[[noreturn]] void subtitles_missing() { throw StoreFailure::io("the subtitle cache is not available yet"); }
}  // namespace
std::string write_cue_list_json(const std::vector<StoredCue>&) { subtitles_missing(); }
std::vector<StoredCue> read_cue_list_json(std::string_view) { subtitles_missing(); }
void save_cached_subtitles_json(Store&, std::string_view, std::string_view, std::string) { subtitles_missing(); }
void save_cached_subtitles(Store&, std::string_view, std::string_view, const std::vector<StoredCue>&) {
  subtitles_missing();
}
std::vector<StoredCue> load_cached_subtitles(Store&, std::string_view, std::string_view) { subtitles_missing(); }
void save_downloaded_subtitle(Store&, std::string_view, std::string_view, std::span<const uint8_t>) {
  subtitles_missing();
}
std::optional<std::vector<uint8_t>> load_downloaded_subtitle(Store&, std::string_view, std::string_view) {
  subtitles_missing();
}
void clear_subtitle_cache(Store&) { subtitles_missing(); }
SubtitleCacheUsage subtitle_cache_stats(Store&) { subtitles_missing(); }
SubtitleCacheUsage set_subtitle_cache_quota(Store&, uint64_t) { subtitles_missing(); }
}  // namespace zandrel::storage
