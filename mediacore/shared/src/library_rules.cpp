// File-name rules of the media library (being built).
#include "zandrel/shared/library_rules.h"

#include "zandrel/shared/store.h"

namespace zandrel::library {
const char* const kMediaExtensionTable = "";
bool media_extension_in(std::string_view, std::string_view) { return false; }
bool is_video_extension(std::string_view) { return false; }
bool is_subtitle_extension(std::string_view) { return false; }
bool is_video_file(std::string_view) { return false; }
std::optional<EpisodeMarker> episode_marker(std::string_view) { return std::nullopt; }
std::vector<NameChunk> natural_sort_key(std::string_view) { return {NameChunk{}}; }
bool episode_order_less(const EpisodeEntry&, const EpisodeEntry&) { return false; }
std::optional<std::string> find_adjacent_episode(std::string_view, bool) {
  throw storage::StoreFailure::io("episodes are not available yet");
}
}  // namespace zandrel::library
