#pragma once
// Remote paths, entry names and the URLs built from them, shared by every source kind. Remote
// paths cross the module in one normal form: "/" and the non-empty pieces joined by "/". A path
// from the host or a server passes `path_is_safe` before it becomes part of a URL.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zandrel/remote_sources/error.h"
#include "zandrel/remote_sources/records.h"
#include "zandrel/shared/url.h"

namespace zandrel::remote {

std::string normalize_path(std::string_view path);
std::string append_path(std::string_view root, std::string_view child);
std::string relative_path(std::string_view path, std::string_view root);
bool path_is_safe(std::string_view path);
std::optional<std::pair<std::string_view, std::string_view>> split_first_segment(std::string_view text);

// Natural order: digit runs by value (then as written), other runs by their full lower-case
// mapping; equal only for identical names.
std::strong_ordering compare_entry_names(std::string_view a, std::string_view b);
// Stable; season-episode order when every entry is a season or an episode, else name order.
void sort_entries(std::vector<RemoteMediaEntry>& entries);
// What sort_entries reads of an entry, for lists that are ordered before their entries exist.
struct EntryOrderKey {
  std::string_view name;
  bool episodic = false;  // a season or an episode
  std::optional<int64_t> season;
  std::optional<int64_t> episode;
};
// The places of the keys in sort_entries' order.
std::vector<uint32_t> entry_order(const std::vector<EntryOrderKey>& keys);

RemoteMediaKind media_kind_for_name(std::string_view name, bool is_directory);
bool is_subtitle_extension(std::string_view extension);
bool is_video_extension(std::string_view extension);
std::string stable_cache_key(std::string_view server_id, std::string_view path, std::optional<int64_t> size);
// The subtitle files of the video's folder named after it, in natural order.
std::vector<const RemoteMediaEntry*> sibling_subtitles(const RemoteMediaEntry& video,
                                                       const std::vector<RemoteMediaEntry>& entries);
RemoteMediaEntry file_entry(std::string_view server_id, std::string name, std::string path, bool is_directory,
                            std::optional<int64_t> size);

// The normalised remote path of a URL's percent-encoded path, or InvalidPath.
Outcome<std::string> decode_url_path(std::string_view url_path);
bool is_acceptable_server_url(const Url& url, bool allow_http);
// A configured server's base address, or InvalidConfiguration. Checked as the URL parser reads
// it (tabs and line breaks gone), with "//" right after a special scheme.
Outcome<Url> parse_server_address(std::string_view text, bool allow_insecure_http);
// The base with each segment percent-encoded and appended (a trailing "/" of the base dropped
// first); InvalidPath for an empty, "/"-holding or unsafe segment, InvalidConfiguration for a
// base without a hierarchical path.
Outcome<Url> push_url_segments(const Url& base, const std::vector<std::string>& segments);
Outcome<Url> url_with_segments(const Url& base, const std::vector<std::string>& leading, std::string_view remote_path);
// Appends each (name, value) pair, in order, to the URL's query as
// application/x-www-form-urlencoded text (letters, digits and "*-._" kept, space as "+", every
// other byte percent-encoded); nothing changes for no pairs.
void append_form_query(Url& url, const std::vector<std::pair<std::string, std::string>>& pairs);

// Takes every "authorization" header (ASCII case folded, exactly 13 bytes) out of the map.
void remove_authorization_headers(HeaderPairs& headers);

}  // namespace zandrel::remote
