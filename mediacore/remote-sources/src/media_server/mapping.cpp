// Jellyfin/Emby items as entries: their kind, their place in the virtual tree, and the formats
// of the external subtitle streams offered with them.
#include <tuple>
#include <utility>

#include "platform/text.h"
#include "zandrel/remote_sources/media_server.h"
#include "zandrel/remote_sources/paths.h"
#include "zandrel/source/http_policy.h"

namespace zandrel::remote {

namespace mapping_detail {

std::string ascii_lower(std::string_view s) { return text::asciiLower(s); }

// Ticks are 100 ns; anything under a whole millisecond, negative ticks included, is 0.
std::optional<int64_t> ticks_to_ms(const std::optional<int64_t>& ticks) {
  if (!ticks) return std::nullopt;
  const int64_t ms = *ticks / 10000;
  return ms < 1 ? 0 : ms;
}

struct CodecFormat {
  std::string_view codec;
  std::string_view format;
};
constexpr CodecFormat kSubtitleFormats[] = {
    {"srt", "srt"},
    {"subrip", "srt"},
    {"text", "srt"},
    {"mov_text", "srt"},
    {"vtt", "vtt"},
    {"webvtt", "vtt"},
    {"ass", "ass"},
    {"ssa", "ssa"},
    {"sup", "sup"},
    {"pgssub", "sup"},
    {"hdmv_pgs_subtitle", "sup"},
};

// `head` + `id` + `tail`, allocated once.
std::string joined(std::string_view head, std::string_view id, std::string_view tail) {
  std::string out;
  out.reserve(head.size() + id.size() + tail.size());
  out.append(head).append(id).append(tail);
  return out;
}

// The season and episode numbers of an item of that kind.
std::pair<std::optional<int64_t>, std::optional<int64_t>> numbers_of(const MediaServerItem& item, RemoteItemKind kind) {
  std::optional<int64_t> season, episode;
  if (item.parentindexnumber) {
    season = item.parentindexnumber;
  } else if (kind == RemoteItemKind::season) {
    season = item.indexnumber;
  }
  if (kind == RemoteItemKind::episode) episode = item.indexnumber;
  return {season, episode};
}

}  // namespace mapping_detail

RemoteItemKind media_server_item_kind(const MediaServerItem& item) {
  if (!item.type) return RemoteItemKind::folder;
  const std::string type = mapping_detail::ascii_lower(*item.type);
  if (type == "movie") return RemoteItemKind::movie;
  if (type == "series") return RemoteItemKind::series;
  if (type == "season") return RemoteItemKind::season;
  if (type == "episode") return RemoteItemKind::episode;
  return RemoteItemKind::folder;
}

RemoteMediaEntry media_server_entry_from_item(MediaServerItem item, std::string_view server_id,
                                              std::string_view parent_path, bool library) {
  using mapping_detail::ticks_to_ms;
  const RemoteItemKind kind = library ? RemoteItemKind::library : media_server_item_kind(item);
  RemoteMediaEntry e;
  e.path = append_path(parent_path, item.id);
  e.stableCacheKey = stable_cache_key(server_id, item.id, std::nullopt);
  e.name = item.name ? std::move(*item.name) : item.id;
  e.isDirectory = item.isfolder ? *item.isfolder : kind != RemoteItemKind::movie && kind != RemoteItemKind::episode;
  e.mediaKind = e.isDirectory ? RemoteMediaKind::directory : RemoteMediaKind::video;
  e.itemKind = kind;
  e.serverSeriesId = std::move(item.seriesid);
  e.serverSeasonId = std::move(item.seasonid);
  e.overview = std::move(item.overview);
  e.year = item.productionyear;
  e.rating = item.communityrating;
  std::tie(e.seasonNumber, e.episodeNumber) = mapping_detail::numbers_of(item, kind);
  if (kind == RemoteItemKind::season) e.episodeCount = item.childcount;
  if (kind == RemoteItemKind::series) e.episodeCount = item.recursiveitemcount;
  e.durationMs = ticks_to_ms(item.runtimeticks);
  if (item.userdata) {
    const UserData& u = *item.userdata;
    e.unplayedEpisodeCount = u.unplayeditemcount;
    e.resumePositionMs = ticks_to_ms(u.playbackpositionticks);
    e.played = u.played.value_or(false);
    if (u.lastplayeddate) e.progressUpdatedAt = parse_http_date_ms(*u.lastplayeddate);
  }
  if (item.imagetags && item.imagetags->primary)
    e.primaryImagePath = mapping_detail::joined("/Items/", item.id, "/Images/Primary");
  if (item.backdropimagetags && !item.backdropimagetags->empty())
    e.backdropImagePath = mapping_detail::joined("/Items/", item.id, "/Images/Backdrop");
  e.serverItemId = item.id;
  e.id = std::move(item.id);
  return e;
}

EntryOrderKey media_server_order_key(const MediaServerItem& item) {
  const RemoteItemKind kind = media_server_item_kind(item);
  const auto [season, episode] = mapping_detail::numbers_of(item, kind);
  return {item.name ? std::string_view(*item.name) : std::string_view(item.id),
          kind == RemoteItemKind::season || kind == RemoteItemKind::episode, season, episode};
}

std::string item_virtual_path(const MediaServerItem& item) {
  std::string path = "/";
  if (item.seriesid) path = normalize_path(path + "/" + *item.seriesid);
  if (item.seasonid) path = normalize_path(path + "/" + *item.seasonid);
  return path;
}

std::optional<std::string> subtitle_format_for_codec(const MediaServerStream& stream) {
  if (!stream.isexternal.value_or(false) || stream.index < 0) return std::nullopt;
  if (!stream.type || mapping_detail::ascii_lower(*stream.type) != "subtitle" || !stream.codec) return std::nullopt;
  const std::string codec = mapping_detail::ascii_lower(*stream.codec);
  for (const auto& [c, format] : mapping_detail::kSubtitleFormats) {
    if (c == codec) return std::string(format);
  }
  return std::nullopt;
}

}  // namespace zandrel::remote
