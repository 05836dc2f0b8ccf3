// The item operations of a Jellyfin/Emby server: one item, a series' episodes, the
// continue-watching row, an image, the played mark and the playback report.
#include <algorithm>
#include <utility>
#include <variant>

#include "zandrel/remote_sources/media_server_listing.h"
#include "zandrel/remote_sources/media_server_operations.h"
#include "zandrel/remote_sources/paths.h"

namespace zandrel::remote {

namespace operations_detail {

constexpr uint64_t kTicksPerMs = 10000;

SourcesBridgeError invalid_path(std::string cause) {
  return SourcesBridgeError::of(SourcesErrorKind::InvalidPath, std::move(cause));
}

std::string entry_payload(MediaServerItem item, std::string_view server_id) {
  const std::string parent = item_virtual_path(item);
  std::string out;
  serialize_remote_media_entry(out, media_server_entry_from_item(std::move(item), server_id, parent, false));
  return out;
}

std::string entries_payload(const std::vector<RemoteMediaEntry>& entries) {
  std::string out;
  serialize_remote_media_entries(out, entries);
  return out;
}

Task<Outcome<std::string>> refuse() {
  co_return SourcesBridgeError::of(SourcesErrorKind::InvalidConfiguration, "not an item operation of a media server");
}

Task<Outcome<std::string>> item(std::shared_ptr<MediaServerBackend> backend, RemoteCredentials credentials,
                                std::string id) {
  auto item = co_await media_server_get_item(backend, std::move(id), std::move(credentials));
  if (!item) co_return item.error();
  co_return entry_payload(std::move(*item), backend->config.id);
}

Task<Outcome<std::string>> episodes(std::shared_ptr<MediaServerBackend> backend, RemoteCredentials credentials,
                                    std::string series, std::optional<std::string> season) {
  auto items = co_await media_server_list_episodes(backend, series, std::move(credentials), season);
  if (!items) co_return items.error();
  auto entries = episode_entries(std::move(*items), backend->config.id, append_path("/", series), season);
  sort_entries(entries);
  co_return entries_payload(entries);
}

Task<Outcome<std::string>> continue_watching(std::shared_ptr<MediaServerBackend> backend, RemoteCredentials credentials,
                                             int64_t limit) {
  const MediaServerBackend& b = *backend;
  auto body = co_await authorised_send(backend, std::move(credentials),
                                       media_server_get([&b, limit](const MediaServerSession& s) {
                                         return continue_watching_url(limit, b, s.user_id);
                                       }));
  if (!body) co_return body.error();
  auto page = parse_media_server_items(*body);
  if (!page) co_return page.error();
  // The server's order: the row is already what the user last watched.
  std::vector<RemoteMediaEntry> entries;
  entries.reserve(page->items.size());
  for (auto& it : page->items) {
    const std::string parent = item_virtual_path(it);
    entries.push_back(media_server_entry_from_item(std::move(it), b.config.id, parent, false));
  }
  co_return entries_payload(entries);
}

Task<Outcome<std::string>> image(std::shared_ptr<MediaServerBackend> backend, RemoteCredentials credentials,
                                 std::string path) {
  auto pieces = image_path_pieces(path);
  if (!pieces) co_return invalid_path("not an image path of an item");
  const bool primary = pieces->back() == "Primary";
  // Built before the sign-in: an item id that is no path segment costs no request.
  auto built = build_url_with_query(*backend, *pieces,
                                    {{"maxWidth", primary ? "480" : "1280"}, {"quality", primary ? "82" : "85"}});
  if (!built) co_return built.error();
  const Url url = std::move(*built);
  co_return co_await authorised_send(
      backend, std::move(credentials),
      media_server_get([&url](const MediaServerSession&) -> Outcome<Url> { return url; }));
}

Task<Outcome<std::string>> mark_played(std::shared_ptr<MediaServerBackend> backend, RemoteCredentials credentials,
                                       std::string id, bool played) {
  if (auto bad = unusable_path_segment(*backend, id)) co_return *bad;
  const MediaServerBackend& b = *backend;
  auto body = co_await authorised_send(backend, std::move(credentials),
                                       [&b, &id, played](const MediaServerSession& s) -> Outcome<MediaServerRequest> {
                                         auto url = build_url_with_query(b, {"Users", s.user_id, "PlayedItems", id});
                                         if (!url) return url.error();
                                         MediaServerRequest request;
                                         request.url = std::move(*url);
                                         request.method = played ? "POST" : "DELETE";
                                         return request;
                                       });
  if (!body) co_return body.error();
  co_return std::string{};  // the server's account of the new state is not needed
}

Task<Outcome<std::string>> report(std::shared_ptr<MediaServerBackend> backend, RemoteCredentials credentials,
                                  op::Report r) {
  auto path = report_event_path(r.event);
  if (!path) co_return invalid_path("not a playback report event");
  auto session = co_await media_server_sign_in(backend, credentials);
  if (!session) co_return session.error();
  // A token alone is the host's own session on the server: it reports for itself.
  if (!session->relogin_allowed) co_return std::string{};
  const json::Value body = playback_report_body(r.report, r.position, r.paused);
  const MediaServerBackend& b = *backend;
  auto sent = co_await authorised_send(backend, std::move(credentials),
                                       [&b, &path, &body](const MediaServerSession&) -> Outcome<MediaServerRequest> {
                                         auto url = build_url_with_query(b, *path);
                                         if (!url) return url.error();
                                         MediaServerRequest request;
                                         request.url = std::move(*url);
                                         request.method = "POST";
                                         request.body = body;
                                         return request;
                                       });
  if (!sent) co_return sent.error();
  co_return std::string{};
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace operations_detail

std::optional<std::vector<std::string>> report_event_path(std::string_view event) {
  if (event == "Playing") return std::vector<std::string>{"Sessions", "Playing"};
  if (event == "Playing/Progress") return std::vector<std::string>{"Sessions", "Playing", "Progress"};
  if (event == "Playing/Stopped") return std::vector<std::string>{"Sessions", "Playing", "Stopped"};
  return std::nullopt;
}

std::optional<std::vector<std::string>> image_path_pieces(std::string_view path) {
  std::vector<std::string> pieces;
  size_t at = 0;
  while (at <= path.size()) {
    const size_t slash = std::min(path.find('/', at), path.size());
    if (slash > at) {
      if (pieces.size() == 4) return std::nullopt;
      pieces.emplace_back(path.substr(at, slash - at));
    }
    at = slash + 1;
  }
  if (pieces.size() != 4 || pieces[0] != "Items" || pieces[2] != "Images") return std::nullopt;
  if (pieces[3] != "Primary" && pieces[3] != "Backdrop") return std::nullopt;
  return pieces;
}

json::Value playback_report_body(const PlaybackReport& report, int64_t position_ms, bool paused) {
  const auto ticks =
      static_cast<uint64_t>(std::clamp<int64_t>(position_ms, 0, kMaxReportPositionMs)) * operations_detail::kTicksPerMs;
  std::vector<json::Member> members;
  members.reserve(7);
  members.emplace_back("CanSeek", json::Value::boolean(true));
  members.emplace_back("IsPaused", json::Value::boolean(paused));
  members.emplace_back("ItemId", json::Value::string(report.itemId));
  members.emplace_back("MediaSourceId", json::Value::string(report.mediaSourceId));
  members.emplace_back("PlayMethod", json::Value::string("DirectPlay"));
  if (report.playSessionId) members.emplace_back("PlaySessionId", json::Value::string(*report.playSessionId));
  members.emplace_back("PositionTicks", json::Value::number(std::to_string(ticks)));
  return json::Value::object(std::move(members));
}

Task<Outcome<std::string>> media_server_item_operation(const Operation& op, std::shared_ptr<MediaServerBackend> backend,
                                                       RemoteCredentials credentials) {
  using namespace operations_detail;
  if (!backend) return refuse();
  // Not a coroutine itself: each branch copies what it needs of `op` into its own frame, so the
  // operation may go before the task first runs.
  return std::visit(Overloaded{
                        [&](const op::Item& o) { return item(std::move(backend), std::move(credentials), o.id); },
                        [&](const op::Episodes& o) {
                          return episodes(std::move(backend), std::move(credentials), o.series, o.season);
                        },
                        [&](const op::ContinueWatching& o) {
                          return continue_watching(std::move(backend), std::move(credentials), o.limit);
                        },
                        [&](const op::Image& o) { return image(std::move(backend), std::move(credentials), o.path); },
                        [&](const op::MarkPlayed& o) {
                          return mark_played(std::move(backend), std::move(credentials), o.id, o.played);
                        },
                        [&](const op::Report& o) { return report(std::move(backend), std::move(credentials), o); },
                        [](const auto&) { return refuse(); },
                    },
                    op);
}

}  // namespace zandrel::remote
