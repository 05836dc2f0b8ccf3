// The Plex requests: one GET each with the Plex headers, the reply read as a PlexReply.
#include <asio/use_awaitable.hpp>

#include "zandrel/remote_sources/paths.h"
#include "zandrel/remote_sources/plex.h"
#include "zandrel/remote_sources/segments.h"

namespace zandrel::remote {

namespace plex_client_detail {

SourcesBridgeError error_of(SourcesErrorKind kind, const char* cause) { return SourcesBridgeError::of(kind, cause); }

HeaderMap request_headers(const HeaderPairs& pairs) {
  HeaderMap headers;
  for (const auto& [name, value] : pairs) headers.set(name, value, name == "X-Plex-Token");
  return headers;
}

// The path before its last "/": "" for "/name", "/" for a path without any "/".
std::string parent_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "/";
  return std::string(path.substr(0, slash));
}

// The first media of exactly one part whose key is a /library/parts/ path, with its URL.
const PlexPart* direct_part(const PlexBackend& backend, const PlexItem& item, Url& url) {
  for (const PlexMedia& media : item.Media) {
    if (media.Part.size() != 1) continue;
    auto u = plex_path_url(backend, media.Part.front().key, {kPlexPartPrefix});
    if (!u) continue;
    url = std::move(*u);
    return &media.Part.front();
  }
  return nullptr;
}

// Built outside the coroutines: GCC 12 cannot keep a braced list of literals in a coroutine frame.
std::vector<std::string> item_path(const std::string& rating_key) { return {"library", "metadata", rating_key}; }

QueryPairs item_query() { return {{"includeMarkers", "1"}}; }
std::vector<std::string> identity_path() { return {"identity"}; }
std::vector<std::string> scrobble_path(bool played) { return {":", played ? "scrobble" : "unscrobble"}; }
QueryPairs scrobble_query(const std::string& rating_key) {
  return {{"key", rating_key}, {"identifier", "com.plexapp.plugins.library"}};
}

QueryPairs page_query(uint64_t start) {
  return {{"X-Plex-Container-Start", std::to_string(start)}, {"X-Plex-Container-Size", std::to_string(kPlexPageSize)}};
}

}  // namespace plex_client_detail

Task<Outcome<std::string>> plex_send(std::shared_ptr<const PlexBackend> backend, Url url,
                                     RemoteCredentials credentials) {
  using namespace plex_client_detail;
  auto headers = plex_headers(*backend, credentials);
  if (!headers) co_return error_of(SourcesErrorKind::Unauthorized, "no usable Plex token");
  auto request = build_request(std::move(url), "GET", request_headers(*headers));
  if (!request) co_return request.error();
  auto response = co_await send_request(std::move(*request), backend->transport, asio::use_awaitable);
  if (!response) co_return response.error();
  co_return check_status(std::move(*response));
}

Task<Outcome<PlexContainer>> plex_get(std::shared_ptr<const PlexBackend> backend, std::vector<std::string> segments,
                                      QueryPairs query, RemoteCredentials credentials) {
  auto url = plex_url(*backend, segments, query);
  if (!url) co_return url.error();
  auto body = co_await plex_send(backend, std::move(*url), std::move(credentials));
  if (!body) co_return body.error();
  auto reply = parse_plex_reply(*body);
  if (!reply) co_return reply.error();
  co_return std::move(reply->MediaContainer);
}

Task<Outcome<PlexItem>> plex_item(std::shared_ptr<const PlexBackend> backend, std::string rating_key,
                                  RemoteCredentials credentials) {
  using namespace plex_client_detail;
  if (!is_valid_plex_key(rating_key)) co_return error_of(SourcesErrorKind::InvalidPath, "bad Plex rating key");
  auto container = co_await plex_get(backend, item_path(rating_key), item_query(), std::move(credentials));
  if (!container) co_return container.error();
  for (PlexItem& item : container->Metadata) {
    if (item.ratingKey == rating_key) co_return std::move(item);
  }
  co_return error_of(SourcesErrorKind::InvalidResponse, "the requested item is not in the reply");
}

Task<Outcome<std::string>> plex_server_identity(std::shared_ptr<const PlexBackend> backend,
                                                RemoteCredentials credentials) {
  using namespace plex_client_detail;
  auto container = co_await plex_get(backend, identity_path(), {}, std::move(credentials));
  if (!container) co_return container.error();
  if (!container->machineIdentifier || !is_valid_plex_key(*container->machineIdentifier))
    co_return error_of(SourcesErrorKind::InvalidResponse, "no valid machine identifier");
  co_return std::move(*container->machineIdentifier);
}

Task<Outcome<std::monostate>> plex_mark_played(std::shared_ptr<const PlexBackend> backend, std::string rating_key,
                                               bool played, RemoteCredentials credentials) {
  using namespace plex_client_detail;
  if (!is_valid_plex_key(rating_key)) co_return error_of(SourcesErrorKind::InvalidPath, "bad Plex rating key");
  auto url = plex_url(*backend, scrobble_path(played), scrobble_query(rating_key));
  if (!url) co_return url.error();
  auto body = co_await plex_send(backend, std::move(*url), std::move(credentials));
  if (!body) co_return body.error();
  co_return std::monostate{};
}

Task<Outcome<PlexResolution>> plex_resolve(std::shared_ptr<const PlexBackend> backend, RemoteMediaEntry entry,
                                           RemoteCredentials credentials) {
  using namespace plex_client_detail;
  if (!entry.serverItemId || entry.mediaKind != RemoteMediaKind::video)
    co_return error_of(SourcesErrorKind::InvalidPath, "not a Plex video");
  auto fetched = co_await plex_item(backend, *entry.serverItemId, credentials);
  if (!fetched) co_return fetched.error();
  PlexItem& item = *fetched;

  Url part_url;
  const PlexPart* part = direct_part(*backend, item, part_url);
  if (!part) co_return error_of(SourcesErrorKind::NoDirectPlayStream, "no media of one acceptable part");
  auto headers = plex_headers(*backend, credentials);
  if (!headers) co_return error_of(SourcesErrorKind::Unauthorized, "no usable Plex token");

  PlexResolution out;
  ResolveReply& reply = out.reply;
  reply.source = ResolvedSource{part_url.href(), *headers, entry.stableCacheKey};
  reply.siblingSubtitles = plex_subtitle_sources(*backend, reply.source.cacheKey, *headers, *part);

  const std::optional<int64_t> duration = item.duration ? item.duration : entry.durationMs;
  const size_t markers = std::min(item.Marker.size(), kSegmentExaminationLimit);
  for (size_t i = 0; i < markers; ++i) {
    if (auto s = plex_marker_segment(std::move(item.Marker[i]), item.duration, entry.durationMs))
      reply.segments.push_back(*s);
  }
  reply.report = PlaybackReport{*entry.serverItemId, part->key, std::nullopt, duration};

  out.refresh_targets.reserve(1 + reply.siblingSubtitles.size());
  out.refresh_targets.push_back({RefreshTarget::MediaServer{reply.source, credentials.token}});
  for (const SiblingSubtitle& s : reply.siblingSubtitles)
    out.refresh_targets.push_back({RefreshTarget::MediaServer{s.source, credentials.token}});

  auto mapped = plex_entry_from_item(*backend, item, parent_of(entry.path));
  reply.entry = mapped ? std::move(*mapped) : std::move(entry);
  co_return out;
}

Task<Outcome<std::vector<RemoteMediaEntry>>> plex_fetch_pages(std::shared_ptr<const PlexBackend> backend,
                                                              std::vector<std::string> segments,
                                                              std::string parent_path, RemoteCredentials credentials) {
  using namespace plex_client_detail;
  std::vector<RemoteMediaEntry> entries;
  uint64_t received = 0;
  for (size_t requests = 0; requests < kPlexRequestCap; ++requests) {
    auto page = co_await plex_get(backend, segments, page_query(received), credentials);
    if (!page) co_return page.error();
    for (const PlexItem& item : page->Metadata) {
      if (auto e = plex_entry_from_item(*backend, item, parent_path)) entries.push_back(std::move(*e));
    }
    const size_t count = page->Metadata.size();
    received += count;
    if (count == 0) break;
    if (page->totalSize ? received >= *page->totalSize : count < kPlexPageSize) break;
  }
  co_return entries;
}

}  // namespace zandrel::remote
