// The requests a Jellyfin/Emby resolve makes besides the stream: the playback information, the
// item and the server's own skip segments.
#include <utility>

#include "zandrel/remote_sources/media_server_listing.h"
#include "zandrel/remote_sources/media_server_operations.h"
#include "zandrel/remote_sources/paths.h"
#include "zandrel/remote_sources/segments.h"

namespace zandrel::remote {

RequestFromSession media_server_get(std::function<Outcome<Url>(const MediaServerSession&)> make_url) {
  return [make_url = std::move(make_url)](const MediaServerSession& session) -> Outcome<MediaServerRequest> {
    auto url = make_url(session);
    if (!url) return url.error();
    MediaServerRequest request;
    request.url = std::move(*url);
    return request;
  };
}

std::optional<SourcesBridgeError> unusable_path_segment(const MediaServerBackend& backend, const std::string& segment) {
  auto url = push_url_segments(backend.server_url, {segment});
  if (!url) return url.error();
  return std::nullopt;
}

Task<Outcome<PlaybackInfo>> media_server_fetch_playback_info(std::shared_ptr<MediaServerBackend> backend,
                                                             RemoteCredentials credentials, std::string item_id) {
  if (auto bad = unusable_path_segment(*backend, item_id)) co_return *bad;
  const MediaServerBackend& b = *backend;
  auto body = co_await authorised_send(
      backend, std::move(credentials), media_server_get([&b, &item_id](const MediaServerSession& s) {
        return build_url_with_query(b, {"Items", item_id, "PlaybackInfo"}, {{"UserId", s.user_id}});
      }));
  if (!body) co_return body.error();
  co_return parse_playback_info(*body);
}

Task<Outcome<MediaServerItem>> media_server_fetch_item(std::shared_ptr<MediaServerBackend> backend, std::string item_id,
                                                       RemoteCredentials credentials) {
  co_return co_await media_server_get_item(std::move(backend), std::move(item_id), std::move(credentials));
}

Task<Outcome<std::vector<MediaSegment>>> fetch_media_segments(std::shared_ptr<MediaServerBackend> backend,
                                                              RemoteCredentials credentials, std::string item_id,
                                                              std::optional<int64_t> duration_ms) {
  if (!backend->jellyfin()) co_return std::vector<MediaSegment>{};
  if (auto bad = unusable_path_segment(*backend, item_id)) co_return *bad;
  const MediaServerBackend& b = *backend;
  auto body = co_await authorised_send(backend, std::move(credentials),
                                       media_server_get([&b, &item_id](const MediaServerSession&) {
                                         return build_url_with_query(b, {"MediaSegments", item_id});
                                       }));
  if (!body) {
    // A server without the segments interface, or without the item: no segments.
    if (body.error().kind == SourcesErrorKind::Http && body.error().status == 404)
      co_return std::vector<MediaSegment>{};
    co_return body.error();
  }
  auto reply = parse_segment_reply(*body);
  if (!reply) co_return reply.error();
  co_return jellyfin_media_segments(std::move(reply->items), kSegmentExaminationLimit, duration_ms);
}

}  // namespace zandrel::remote
