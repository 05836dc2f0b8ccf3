// The Plex backend and what its requests are made of: headers, URLs, subtitle sources and the
// mapping of items onto entries.
#include <algorithm>
#include <limits>

#include "zandrel/remote_sources/paths.h"
#include "zandrel/remote_sources/plex.h"

namespace zandrel::remote {

namespace plex_requests_detail {

bool is_key_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool is_client_id_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool usable_token(const std::optional<std::string>& token) {
  if (!token || token->empty() || token->size() > kPlexTokenMaxBytes) return false;
  return std::all_of(token->begin(), token->end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x21 && b <= 0x7E;
  });
}

std::optional<std::string_view> subtitle_format(const std::optional<std::string>& codec) {
  if (!codec) return std::nullopt;
  const std::string_view c = *codec;
  if (c == "srt" || c == "subrip") return "srt";
  if (c == "ass") return "ass";
  if (c == "ssa") return "ssa";
  if (c == "vtt" || c == "webvtt") return "vtt";
  if (c == "pgs" || c == "pgssub" || c == "sup") return "sup";
  return std::nullopt;
}

std::optional<RemoteItemKind> kind_of_type(const std::optional<std::string>& type) {
  if (!type) return std::nullopt;
  if (*type == "movie") return RemoteItemKind::movie;
  if (*type == "show") return RemoteItemKind::series;
  if (*type == "season") return RemoteItemKind::season;
  if (*type == "episode") return RemoteItemKind::episode;
  return std::nullopt;
}

std::optional<int64_t> unplayed_count(const PlexItem& item) {
  if (!item.leafCount) return std::nullopt;
  const int64_t viewed = item.viewedLeafCount.value_or(0);
  int64_t left = 0;
  if (__builtin_sub_overflow(*item.leafCount, viewed, &left)) {
    left = viewed < 0 ? std::numeric_limits<int64_t>::max() : 0;
  }
  return std::max<int64_t>(left, 0);
}

}  // namespace plex_requests_detail

std::shared_ptr<PlexBackend> new_plex_backend(RemoteServerConfig config, Url server_url, RequestTransport transport,
                                              std::string_view device_id) {
  auto backend = std::make_shared<PlexBackend>();
  backend->config = std::move(config);
  backend->server_url = std::move(server_url);
  backend->transport = std::move(transport);
  for (char c : device_id) {
    if (backend->client_identifier.size() == kPlexClientIdMaxChars) break;
    if (plex_requests_detail::is_client_id_char(static_cast<unsigned char>(c))) backend->client_identifier += c;
  }
  return backend;
}

bool is_valid_plex_key(std::string_view key) {
  if (key.empty() || key.size() > 128 || key == "." || key == "..") return false;
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return plex_requests_detail::is_key_byte(static_cast<unsigned char>(c)); });
}

std::optional<HeaderPairs> plex_headers(const PlexBackend& backend, const RemoteCredentials& credentials) {
  if (!plex_requests_detail::usable_token(credentials.token)) return std::nullopt;
  return HeaderPairs{{"Accept", "application/json"},
                     {"X-Plex-Token", *credentials.token},
                     {"X-Plex-Client-Identifier", backend.client_identifier},
                     {"X-Plex-Product", "Zandrel"}};
}

Outcome<Url> plex_url(const PlexBackend& backend, const std::vector<std::string>& segments, const QueryPairs& query) {
  auto url = push_url_segments(backend.server_url, segments);
  if (!url) return url.error();
  append_form_query(*url, query);
  return url;
}

Outcome<Url> plex_path_url(const PlexBackend& backend, std::string_view key_path,
                           const std::vector<std::string_view>& prefixes) {
  const auto refused = [](const char* why) { return SourcesBridgeError::of(SourcesErrorKind::InvalidPath, why); };
  if (std::none_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return key_path.starts_with(p); }))
    return refused("server path outside the allowed prefixes");
  if (key_path.size() > kPlexPathMaxBytes) return refused("server path too long");
  if (key_path.find_first_of("#?\\") != std::string_view::npos) return refused("server path with # ? or \\");
  std::string_view rest = key_path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  std::vector<std::string> pieces;
  while (true) {
    const size_t slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    if (!is_valid_plex_key(piece)) return refused("server path with a bad piece");
    pieces.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return push_url_segments(backend.server_url, pieces);
}

std::optional<ResolvedSource> plex_headers_for_url(const PlexBackend& backend, const ResolvedSource& source,
                                                   std::optional<std::string_view> rejected_token,
                                                   const RemoteCredentials& credentials) {
  auto headers = plex_headers(backend, credentials);
  if (!headers) return std::nullopt;
  if (rejected_token && *credentials.token == *rejected_token) return std::nullopt;
  const auto uri = parse_url(source.uri);
  // The token goes to the configured server only.
  if (!uri || !same_origin(*uri, backend.server_url)) return std::nullopt;
  return ResolvedSource{source.uri, std::move(*headers), source.cacheKey};
}

std::optional<SiblingSubtitle> plex_subtitle_source(const PlexBackend& backend, std::string_view base_key,
                                                    const HeaderPairs& headers, const PlexStream& stream) {
  if (stream.streamType != 3 || !stream.key) return std::nullopt;
  const auto format = plex_requests_detail::subtitle_format(stream.codec);
  if (!format) return std::nullopt;
  auto url = plex_path_url(backend, *stream.key, {kPlexStreamPrefix});
  if (!url) return std::nullopt;
  append_form_query(*url, {{"format", std::string(*format)}});
  std::string cache_key;
  cache_key.reserve(base_key.size() + stream.key->size() + 16);
  cache_key.append(base_key).append(":subtitle:").append(*stream.key).append(".").append(*format);
  SiblingSubtitle s;
  s.id = cache_key;
  s.name = stream.displayTitle ? *stream.displayTitle : std::string(*format);
  s.source = ResolvedSource{url->href(), headers, std::move(cache_key)};
  return s;
}

std::vector<SiblingSubtitle> plex_subtitle_sources(const PlexBackend& backend, std::string_view base_key,
                                                   const HeaderPairs& headers, const PlexPart& part) {
  std::vector<SiblingSubtitle> out;
  for (const PlexStream& stream : part.Stream) {
    if (auto s = plex_subtitle_source(backend, base_key, headers, stream)) out.push_back(std::move(*s));
  }
  return out;
}

std::optional<RemoteMediaEntry> plex_entry_from_item(const PlexBackend& backend, const PlexItem& item,
                                                     std::string_view parent_path, std::optional<RemoteItemKind> kind) {
  using plex_requests_detail::kind_of_type;
  const std::optional<RemoteItemKind> k = kind ? kind : kind_of_type(item.type);
  if (!k) return std::nullopt;
  const std::optional<std::string>& id = *k == RemoteItemKind::library ? item.key : item.ratingKey;
  if (!id || !is_valid_plex_key(*id)) return std::nullopt;

  const bool playable = *k == RemoteItemKind::movie || *k == RemoteItemKind::episode;
  const bool season = *k == RemoteItemKind::season;
  const bool episode = *k == RemoteItemKind::episode;
  RemoteMediaEntry e;
  e.id = *id;
  e.name = item.title;
  std::string path(parent_path);
  path += '/';
  path += *id;
  e.path = normalize_path(path);
  e.isDirectory = !playable;
  e.mediaKind = playable ? RemoteMediaKind::video : RemoteMediaKind::directory;
  e.stableCacheKey = stable_cache_key(backend.config.id, *id, std::nullopt);
  e.serverItemId = *id;
  e.itemKind = *k;
  e.serverSeriesId = season ? item.parentRatingKey : item.grandparentRatingKey;
  if (episode) e.serverSeasonId = item.parentRatingKey;
  e.overview = item.summary;
  e.year = item.year;
  e.rating = item.rating;
  e.seasonNumber = season ? item.index : item.parentIndex;
  if (episode) e.episodeNumber = item.index;
  e.episodeCount = item.leafCount;
  e.unplayedEpisodeCount = plex_requests_detail::unplayed_count(item);
  e.durationMs = item.duration;
  if (item.viewOffset && *item.viewOffset > 0) e.resumePositionMs = item.viewOffset;
  e.played = item.viewCount && *item.viewCount > 0 && !e.resumePositionMs;
  int64_t ms = 0;
  if (item.lastViewedAt && !__builtin_mul_overflow(*item.lastViewedAt, int64_t{1000}, &ms)) e.progressUpdatedAt = ms;
  e.primaryImagePath = item.thumb;
  e.backdropImagePath = item.art;
  return e;
}

std::vector<RemoteMediaEntry> plex_library_sections(std::vector<PlexItem> directories, const PlexBackend& backend) {
  std::vector<RemoteMediaEntry> out;
  for (const PlexItem& section : directories) {
    if (section.type != "movie" && section.type != "show") continue;
    if (auto e = plex_entry_from_item(backend, section, "/", RemoteItemKind::library)) out.push_back(std::move(*e));
  }
  return out;
}

PlexMetadataEntries::PlexMetadataEntries(PlexContainer container, const PlexBackend& backend, uint64_t limit)
    : container_(std::move(container)), backend_(backend), left_(limit) {}

std::optional<RemoteMediaEntry> PlexMetadataEntries::next() {
  while (left_ > 0 && hub_ <= container_.Hub.size()) {
    const std::vector<PlexItem>& items = hub_ == 0 ? container_.Metadata : container_.Hub[hub_ - 1].Metadata;
    if (item_ >= items.size()) {
      ++hub_;
      item_ = 0;
      continue;
    }
    if (auto e = plex_entry_from_item(backend_, items[item_++], kPlexMetadataParent)) {
      --left_;
      return e;
    }
  }
  return std::nullopt;
}

void insert_authorization_header(const std::optional<std::string>& value, HeaderPairs& headers) {
  if (value) headers.insert_or_assign("Authorization", *value);
}

}  // namespace zandrel::remote
