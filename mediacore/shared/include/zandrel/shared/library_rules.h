#pragma once
// File-name rules of the media library: the media extension table, episode markers read from
// names, the natural order of names with numbers in them, the episode order that combines them,
// and the neighbouring episode beside a local file. No state, no store access.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::library {

// Text of path bytes: every maximal invalid UTF-8 subpart becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// The last "/"-separated component ("." pieces and empty pieces skipped); none for ".." or "/".
std::optional<std::string_view> last_component(std::string_view path);

// One line per category (video, subtitle, playback): the category word, then its extensions,
// separated by spaces.
extern const char* const kMediaExtensionTable;

// Whether `extension` is one of the category's extensions, ignoring ASCII case.
bool media_extension_in(std::string_view category, std::string_view extension);
bool is_video_extension(std::string_view extension);
bool is_subtitle_extension(std::string_view extension);
// The extension of the path's last component (none for "x", ".mkv" or ".."), tested as video.
bool is_video_file(std::string_view path);

struct EpisodeMarker {
  std::string series_key;  // lower-cased text in front of the marker, may be empty
  uint64_t season = 1;
  uint64_t episode = 0;
  bool operator==(const EpisodeMarker&) const = default;
};
std::optional<EpisodeMarker> episode_marker(std::string_view path);

struct NameChunk {
  std::string text;
  std::optional<uint64_t> number;
  bool operator==(const NameChunk&) const = default;
};
// The lower-cased last component cut into digit runs and other runs; never empty.
std::vector<NameChunk> natural_sort_key(std::string_view path);

struct EpisodeEntry {
  std::optional<std::pair<uint64_t, uint64_t>> season_episode;
  std::vector<NameChunk> name;
  std::string path;
};
// A total order: unmarked before marked, then by the natural keys, then by the paths.
bool episode_order_less(const EpisodeEntry& a, const EpisodeEntry& b);

// The next (forward) or previous video file of the same series beside `current_path`; none at
// either end or when the current file is not among the candidates. Throws
// storage::StoreFailure (Io) when the folder cannot be listed.
std::optional<std::string> find_adjacent_episode(std::string_view current_path, bool forward);

}  // namespace zandrel::library
