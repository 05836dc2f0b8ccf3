// One operation of the host routed onto the client's backend, and the media server's renewed
// credentials handed back after it.

#include "zandrel/remote_sources/dispatch.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

#include "zandrel/remote_sources/media_server_listing.h"
#include "zandrel/remote_sources/models.h"
#include "zandrel/shared/json.h"

namespace zandrel::remote {

namespace dispatch_detail {

using MediaServer = std::shared_ptr<MediaServerBackend>;
using Plex = std::shared_ptr<PlexBackend>;

Outcome<std::string> not_served() {
  return SourcesBridgeError::of(SourcesErrorKind::InvalidConfiguration, "not served by this kind of server");
}
Task<Outcome<std::string>> not_served_task() { co_return not_served(); }

std::string entries_json(const std::vector<RemoteMediaEntry>& entries) {
  std::string out;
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

Task<Outcome<std::string>> test_connection(std::shared_ptr<const SourceBackend> backend,
                                           RemoteCredentials credentials) {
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
  if (const auto* server = std::get_if<MediaServer>(backend.get())) {
    auto entries = co_await media_server_list(*server, std::move(credentials), std::move(path));
    if (!entries) co_return entries.error();
    co_return entries_json(*entries);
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

Task<Outcome<std::string>> media_server_operation(const Operation&, std::shared_ptr<const SourceBackend>,
                                                  RemoteCredentials) {
  co_return dispatch_detail::not_served();
}

Task<Outcome<DispatchReply>> dispatch_operation(Operation operation, std::shared_ptr<const SourceBackend> backend,
                                                RemoteCredentials credentials) {
  using namespace dispatch_detail;
  Outcome<std::string> payload = co_await std::visit(
      [&](auto& op) -> Task<Outcome<std::string>> {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, op::TestConnection>) {
          return test_connection(backend, credentials);
        } else if constexpr (std::is_same_v<Op, op::ServerIdentity>) {
          return server_identity(backend, credentials);
        } else if constexpr (std::is_same_v<Op, op::List>) {
          return list(backend, std::move(op.path), credentials);
        } else if constexpr (std::is_same_v<Op, op::Resolve> || std::is_same_v<Op, op::Refresh>) {
          return not_served_task();
        } else {
          return media_server_operation(operation, backend, credentials);
        }
      },
      operation);
  if (!payload) co_return payload.error();
  DispatchReply reply;
  reply.payload = std::move(*payload);
  if (const auto* server = std::get_if<MediaServer>(backend.get())) {
    reply.credentials = co_await credentials_update(*server, credentials);
  }
  co_return reply;
}

}  // namespace zandrel::remote
