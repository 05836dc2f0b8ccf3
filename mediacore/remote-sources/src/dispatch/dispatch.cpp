// One operation of the host routed onto the client's backend, and the media server's renewed
// credentials handed back after it.

#include "zandrel/remote_sources/dispatch.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <type_traits>
#include <utility>

#include "zandrel/remote_sources/media_server_listing.h"
#include "zandrel/remote_sources/media_server_operations.h"
#include "zandrel/remote_sources/models.h"
#include "zandrel/remote_sources/native_refresh.h"
#include "zandrel/remote_sources/paths.h"
#include "zandrel/remote_sources/plex_operations.h"
#include "zandrel/shared/json.h"

namespace zandrel::remote {

namespace dispatch_detail {

using MediaServer = std::shared_ptr<MediaServerBackend>;
using Plex = std::shared_ptr<PlexBackend>;
using WebDav = std::shared_ptr<WebDavBackend>;
using Alist = std::shared_ptr<AlistBackend>;

Outcome<std::string> not_served() {
  return SourcesBridgeError::of(SourcesErrorKind::InvalidConfiguration, "not served by this kind of server");
}

std::string entries_json(const std::vector<RemoteMediaEntry>& entries) {
  // The 25 keys take some 420 bytes; the texts are mostly the id, name, path and cache key.
  size_t bytes = 2;
  for (const RemoteMediaEntry& e : entries)
    bytes += 480 + e.id.size() + e.name.size() + e.path.size() + e.stableCacheKey.size();
  std::string out;
  out.reserve(bytes);
  serialize_remote_media_entries(out, entries);
  return out;
}

// The pieces of a path between its "/"s, empty ones dropped.
// (Built outside the co_await: g++ 12 cannot keep an initializer list's array across one.)
std::vector<std::string> sections_path() { return {"library", "sections"}; }

std::vector<std::string> path_pieces(std::string_view path) {
  std::vector<std::string> pieces;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (end > at) pieces.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  return pieces;
}

// A file server's listing of one folder, through the kind's client.
Task<Outcome<std::vector<RemoteMediaEntry>>> file_server_list(std::shared_ptr<const SourceBackend> backend,
                                                              std::string path, RemoteCredentials credentials) {
  if (const auto* dav = std::get_if<WebDav>(backend.get())) {
    co_return co_await webdav_list(*dav, std::move(path), std::move(credentials));
  }
  co_return co_await alist_list(std::get<Alist>(*backend), std::move(path), std::move(credentials));
}

bool file_server(const SourceBackend& backend) {
  return std::holds_alternative<WebDav>(backend) || std::holds_alternative<Alist>(backend);
}

Task<Outcome<std::string>> test_connection(std::shared_ptr<const SourceBackend> backend,
                                           RemoteCredentials credentials) {
  if (file_server(*backend)) {
    auto listed = co_await file_server_list(backend, std::string("/"), std::move(credentials));
    if (!listed) co_return listed.error();
    co_return std::string();
  }
  if (const auto* server = std::get_if<MediaServer>(backend.get())) {
    auto listed = co_await media_server_list(*server, std::move(credentials), std::string("/"));
    if (!listed) co_return listed.error();
    co_return std::string();
  }
  if (const auto* plex = std::get_if<Plex>(backend.get())) {
    auto identity = co_await plex_server_identity(*plex, credentials);
    if (!identity) co_return identity.error();
    auto sections = co_await plex_get(*plex, sections_path(), QueryPairs{}, std::move(credentials));
    if (!sections) co_return sections.error();
    co_return std::string();
  }
  co_return not_served();
}

Task<Outcome<std::string>> server_identity(std::shared_ptr<const SourceBackend> backend,
                                           RemoteCredentials credentials) {
  std::string identity;
  if (const auto* plex = std::get_if<Plex>(backend.get())) {
    auto id = co_await plex_server_identity(*plex, std::move(credentials));
    if (!id) co_return id.error();
    identity = std::move(*id);
  } else if (const auto* server = std::get_if<MediaServer>(backend.get())) {
    const MediaServer& media = *server;
    auto body = co_await authorised_send(
        media, std::move(credentials), [&media](const MediaServerSession&) -> Outcome<MediaServerRequest> {
          auto url = build_url_with_query(*media, std::vector<std::string>{"System", "Info", "Public"});
          if (!url) return url.error();
          return MediaServerRequest{std::move(*url), "GET", {}};
        });
    if (!body) co_return body.error();
    auto info = parse_server_info(*body);
    if (!info) co_return info.error();
    if (info->id.empty() || info->id.size() > 128) {
      co_return SourcesBridgeError::of(SourcesErrorKind::InvalidResponse, "server id of an unusable length");
    }
    identity = std::move(info->id);
  } else {
    co_return not_served();
  }
  std::string out;
  json::write_string(out, identity);
  co_return out;
}

Task<Outcome<std::string>> list(std::shared_ptr<const SourceBackend> backend, std::string path,
                                RemoteCredentials credentials) {
  if (file_server(*backend)) {
    auto entries = co_await file_server_list(backend, std::move(path), std::move(credentials));
    if (!entries) co_return entries.error();
    co_return entries_json(*entries);
  }
  if (const auto* server = std::get_if<MediaServer>(backend.get())) {
    co_return co_await media_server_list_json(*server, std::move(credentials), std::move(path));
  }
  const auto* plex = std::get_if<Plex>(backend.get());
  if (!plex) co_return not_served();
  // "/", "/k", "/…/k" with up to four valid keys; only the last one of two or more is sent.
  const auto pieces = path_pieces(path);
  if (pieces.size() >= 5) co_return SourcesBridgeError::of(SourcesErrorKind::InvalidPath, "path too deep");
  for (const auto& piece : pieces) {
    if (!is_valid_plex_key(piece)) co_return SourcesBridgeError::of(SourcesErrorKind::InvalidPath, "not a key");
  }
  if (pieces.empty()) {
    auto sections = co_await plex_get(*plex, sections_path(), QueryPairs{}, std::move(credentials));
    if (!sections) co_return sections.error();
    co_return entries_json(plex_library_sections(std::move(sections->Directory), **plex));
  }
  std::vector<std::string> segments = pieces.size() == 1
                                          ? std::vector<std::string>{"library", "sections", pieces[0], "all"}
                                          : std::vector<std::string>{"library", "metadata", pieces.back(), "children"};
  auto entries = co_await plex_fetch_pages(*plex, std::move(segments), std::move(path), std::move(credentials));
  if (!entries) co_return entries.error();
  co_return entries_json(*entries);
}

// ---- Resolve and refresh ----

// The optional segments may hold playback back by this much at most.
constexpr std::chrono::milliseconds kSegmentsLimit{650};

std::string null_or_source(const std::optional<ResolvedSource>& source) {
  if (!source) return "null";
  std::string out;
  serialize_resolved_source(out, *source);
  return out;
}

// The server's own segments, or none when they fail or come later than the limit.
Task<std::vector<MediaSegment>> bounded_segments(MediaServer server, RemoteCredentials credentials, std::string item_id,
                                                 std::optional<int64_t> duration_ms) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor, kSegmentsLimit);
  auto first =
      co_await (fetch_media_segments(std::move(server), std::move(credentials), std::move(item_id), duration_ms) ||
                limit.async_wait(asio::use_awaitable));
  if (first.index() != 0) co_return std::vector<MediaSegment>{};
  auto& fetched = std::get<0>(first);
  if (!fetched) co_return std::vector<MediaSegment>{};
  co_return std::move(*fetched);
}

// The first source that may play directly; else the first that does not say.
const MediaServerMedia* chosen_media(const PlaybackInfo& info) {
  if (!info.mediasources) return nullptr;
  for (const auto& m : *info.mediasources) {
    if (m.supportsdirectplay == true) return &m;
  }
  for (const auto& m : *info.mediasources) {
    if (!m.supportsdirectplay) return &m;
  }
  return nullptr;
}

std::vector<std::string> stream_path(const std::string& item_id) { return {"Videos", item_id, "stream"}; }

Task<Outcome<std::string>> media_server_resolve(MediaServer server, RemoteMediaEntry entry,
                                                RemoteCredentials credentials, std::vector<RefreshTarget>* targets) {
  if (!entry.serverItemId || entry.mediaKind != RemoteMediaKind::video) {
    co_return SourcesBridgeError::of(SourcesErrorKind::InvalidPath, "not a video of the server");
  }
  const std::string item_id = *entry.serverItemId;
  // The three requests overlap; only the playback information is needed.
  auto ex = co_await asio::this_coro::executor;
  auto results =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, media_server_fetch_playback_info(server, credentials, item_id),
                         asio::experimental::deferred),
          asio::co_spawn(ex, media_server_fetch_item(server, item_id, credentials), asio::experimental::deferred),
          asio::co_spawn(ex, bounded_segments(server, credentials, item_id, entry.durationMs),
                         asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // Only the playback information is needed; an item or segments request that ended inside
  // leaves the resolve without them.
  if (std::get<1>(results)) {
    co_return SourcesBridgeError::of(SourcesErrorKind::Unavailable, "the playback information request failed inside");
  }
  Outcome<PlaybackInfo>& info = std::get<2>(results);
  if (!info) co_return info.error();
  std::optional<MediaServerItem> item;
  if (!std::get<3>(results) && std::get<4>(results)) item = std::move(*std::get<4>(results));
  std::vector<MediaSegment> server_segments;
  if (!std::get<5>(results)) server_segments = std::move(std::get<6>(results));

  const MediaServerMedia* media = chosen_media(*info);
  if (!media) co_return SourcesBridgeError::of(SourcesErrorKind::NoDirectPlayStream, "no stream to play directly");

  ResolveReply reply;
  reply.segments = segments_from_chapters(server->kind, entry, item, server_segments);
  reply.entry = entry;
  if (item) {
    RemoteMediaEntry mapped = media_server_entry_from_item(*item, server->config.id, item_virtual_path(*item), false);
    if (mapped.progressUpdatedAt) reply.entry = std::move(mapped);
  }

  auto session = co_await media_server_sign_in(server, std::move(credentials));
  if (!session) co_return session.error();
  QueryPairs query = {{"Static", "true"}, {"MediaSourceId", media->id}};
  if (info->playsessionid) query.emplace_back("PlaySessionId", *info->playsessionid);
  auto url = build_url_with_query(*server, stream_path(item_id), query);
  if (!url) co_return url.error();
  auto headers = media_server_auth_headers(*server, session->token);
  if (!headers) co_return headers.error();
  const HeaderPairs source_auth = media_server_source_headers(*headers);
  reply.source = ResolvedSource{url->href(), source_auth, entry.stableCacheKey};

  if (media->mediastreams) {
    for (const auto& stream : *media->mediastreams) {
      auto format = subtitle_format_for_codec(stream);
      if (!format) continue;
      const std::string index = std::to_string(stream.index);
      const std::string key = entry.stableCacheKey + ":subtitle:" + index;
      const std::string file = "Stream." + *format;
      auto sub_url = build_url_with_query(*server, {"Videos", item_id, media->id, "Subtitles", index, file});
      if (!sub_url) co_return sub_url.error();
      reply.siblingSubtitles.push_back(
          SiblingSubtitle{key, stream.displaytitle.value_or(file), ResolvedSource{sub_url->href(), source_auth, key}});
    }
  }
  // A session from a token alone is never reported on, nor renewed.
  if (session->relogin_allowed) {
    reply.report = PlaybackReport{item_id, media->id, info->playsessionid, std::nullopt};
    targets->push_back({RefreshTarget::MediaServer{reply.source, session->token}});
    for (const SiblingSubtitle& s : reply.siblingSubtitles)
      targets->push_back({RefreshTarget::MediaServer{s.source, session->token}});
  }
  std::string out;
  serialize_resolve_reply(out, reply);
  co_return out;
}

// After a refused stream (HTTP 401): the same URI with a renewed token's headers.
Task<Outcome<std::string>> media_server_renewal(MediaServer server, RemoteMediaEntry entry, std::string uri,
                                                RemoteCredentials credentials) {
  auto invalid = [](const char* why) { return SourcesBridgeError::of(SourcesErrorKind::InvalidPath, why); };
  if (!entry.serverItemId) co_return invalid("no item id");
  auto expected = build_url_with_query(*server, stream_path(*entry.serverItemId));
  if (!expected) co_return expected.error();
  auto given = parse_url(uri);
  if (!given) co_return invalid("not a URL");
  if (!same_origin(*given, *expected) || given->path != expected->path) co_return invalid("not the item's stream");
  auto session = co_await media_server_sign_in(server, credentials);
  if (!session) co_return session.error();
  given = parse_url(uri);
  if (!given || !same_origin(*given, server->server_url) ||
      !is_acceptable_server_url(*given, server->server_url.scheme == "http")) {
    co_return invalid("not on the server");
  }
  auto renewed = co_await media_server_sign_in(server, std::move(credentials), session->token);
  if (!renewed) co_return renewed.error();
  auto headers = media_server_auth_headers(*server, renewed->token);
  if (!headers) co_return headers.error();
  co_return null_or_source(ResolvedSource{uri, media_server_source_headers(*headers), entry.stableCacheKey});
}

// An AList file with the subtitle files beside it that resolve; one that does not is left out.
Task<Outcome<std::string>> alist_resolve(Alist backend, RemoteMediaEntry entry, std::vector<RemoteMediaEntry> siblings,
                                         RemoteCredentials credentials, std::vector<RefreshTarget>* targets) {
  auto source = co_await resolve_file_source(backend, entry, credentials, false);
  if (!source) co_return source.error();
  ResolveReply reply;
  reply.source = std::move(*source);
  targets->push_back({RefreshTarget::FileServer{reply.source, entry}});
  for (const RemoteMediaEntry* sibling : sibling_subtitles(entry, siblings)) {
    auto sub = co_await resolve_file_source(backend, *sibling, credentials, false);
    if (!sub) continue;
    targets->push_back({RefreshTarget::FileServer{*sub, *sibling}});
    reply.siblingSubtitles.push_back(SiblingSubtitle{sibling->id, sibling->name, std::move(*sub)});
  }
  reply.entry = std::move(entry);
  std::string out;
  serialize_resolve_reply(out, reply);
  co_return out;
}

// `targets` receives the sources the reply hands out that may be renewed later.
Task<Outcome<std::string>> resolve(std::shared_ptr<const SourceBackend> backend, RemoteMediaEntry entry,
                                   std::vector<RemoteMediaEntry> siblings, RemoteCredentials credentials,
                                   std::vector<RefreshTarget>* targets) {
  if (const auto* dav = std::get_if<WebDav>(backend.get())) {
    auto resolved = resolve_webdav_entry(**dav, std::move(entry), siblings, credentials);
    if (!resolved) co_return resolved.error();
    std::string out;
    serialize_resolve_reply(out, resolved->reply);
    *targets = std::move(resolved->refresh_targets);
    co_return out;
  }
  if (const auto* alist = std::get_if<Alist>(backend.get())) {
    co_return co_await alist_resolve(*alist, std::move(entry), std::move(siblings), std::move(credentials), targets);
  }
  if (const auto* server = std::get_if<MediaServer>(backend.get())) {
    co_return co_await media_server_resolve(*server, std::move(entry), std::move(credentials), targets);
  }
  const auto* plex = std::get_if<Plex>(backend.get());
  if (!plex) co_return not_served();
  auto resolved = co_await plex_resolve(*plex, std::move(entry), std::move(credentials));
  if (!resolved) co_return resolved.error();
  std::string out;
  serialize_resolve_reply(out, resolved->reply);
  *targets = std::move(resolved->refresh_targets);
  co_return out;
}

Task<Outcome<std::string>> refresh(std::shared_ptr<const SourceBackend> backend, op::Refresh request,
                                   RemoteCredentials credentials) {
  // A file server makes the source afresh, whatever failed.
  if (const auto* dav = std::get_if<WebDav>(backend.get())) {
    auto source = build_media_source(**dav, request.entry, credentials);
    if (!source) co_return source.error();
    co_return null_or_source(*source);
  }
  if (const auto* alist = std::get_if<Alist>(backend.get())) {
    auto source = co_await resolve_file_source(*alist, std::move(request.entry), std::move(credentials), true);
    if (!source) co_return source.error();
    co_return null_or_source(*source);
  }
  const std::string_view reason = request.reason;
  const bool refused = reason.starts_with("HTTP 401");
  if (const auto* server = std::get_if<MediaServer>(backend.get())) {
    if (!refused) co_return std::string("null");
    co_return co_await media_server_renewal(*server, std::move(request.entry), std::move(request.uri),
                                            std::move(credentials));
  }
  const auto* plex = std::get_if<Plex>(backend.get());
  if (!plex) co_return not_served();
  if (!refused && !reason.starts_with("HTTP 403")) co_return std::string("null");
  auto resolved = co_await plex_resolve(*plex, std::move(request.entry), std::move(credentials));
  if (!resolved) co_return resolved.error();
  // Only the same part with new headers; a changed part is no renewal of what played.
  if (resolved->reply.source.uri != request.uri) co_return std::string("null");
  co_return null_or_source(resolved->reply.source);
}

// After a media server's operation: the stored session, when it may reach the host and differs
// from what the call brought, as credentials to store.
Task<std::optional<std::string>> credentials_update(MediaServer backend, RemoteCredentials credentials) {
  std::optional<MediaServerSession> session;
  {
    auto ex = co_await asio::this_coro::executor;
    auto [ec, guard] =
        co_await backend->session_lock.async_acquire(ex, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    session = backend->session;
  }
  if (!session || !session->relogin_allowed) co_return std::nullopt;
  if (credentials.token == session->token && credentials.mediaServerUserId == session->user_id) co_return std::nullopt;
  RemoteCredentials renewed;
  renewed.username = credentials.username;
  renewed.password = credentials.password;
  renewed.folderPasswords = credentials.folderPasswords;
  renewed.token = session->token;
  renewed.mediaServerUserId = session->user_id;
  std::string out;
  serialize_remote_credentials(out, renewed);
  co_return out;
}

}  // namespace dispatch_detail

HeaderPairs media_server_source_headers(const HeaderMap& headers) {
  HeaderPairs out;
  for (const auto& e : headers.entries()) {
    if (e.name == "authorization") {
      out["Authorization"] = e.value;
    } else if (e.name == "x-emby-token") {
      out["X-Emby-Token"] = e.value;
    } else {
      out[e.name] = e.value;
    }
  }
  return out;
}

Task<Outcome<std::string>> media_server_operation(const Operation& operation,
                                                  std::shared_ptr<const SourceBackend> backend,
                                                  RemoteCredentials credentials) {
  using namespace dispatch_detail;
  if (const auto* server = std::get_if<MediaServer>(backend.get())) {
    co_return co_await media_server_item_operation(operation, *server, std::move(credentials));
  }
  if (const auto* plex = std::get_if<Plex>(backend.get())) {
    co_return co_await plex_item_operation(operation, *plex, std::move(credentials));
  }
  co_return not_served();
}

Task<Outcome<DispatchReply>> dispatch_operation(Operation operation, std::shared_ptr<const SourceBackend> backend,
                                                RemoteCredentials credentials) {
  using namespace dispatch_detail;
  std::vector<RefreshTarget> targets;
  Outcome<std::string> payload = co_await std::visit(
      [&](auto& op) -> Task<Outcome<std::string>> {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, op::TestConnection>) {
          return test_connection(backend, credentials);
        } else if constexpr (std::is_same_v<Op, op::ServerIdentity>) {
          return server_identity(backend, credentials);
        } else if constexpr (std::is_same_v<Op, op::List>) {
          return list(backend, std::move(op.path), credentials);
        } else if constexpr (std::is_same_v<Op, op::Resolve>) {
          return resolve(backend, std::move(op.entry), std::move(op.siblings), credentials, &targets);
        } else if constexpr (std::is_same_v<Op, op::Refresh>) {
          return refresh(backend, std::move(op), credentials);
        } else {
          return media_server_operation(operation, backend, credentials);
        }
      },
      operation);
  if (!payload) co_return payload.error();
  DispatchReply reply;
  reply.payload = std::move(*payload);
  reply.refresh = build_native_refresh(backend, credentials, targets);
  if (const auto* server = std::get_if<MediaServer>(backend.get())) {
    reply.credentials = co_await credentials_update(*server, credentials);
  }
  co_return reply;
}

}  // namespace zandrel::remote
