#pragma once
// The Jellyfin and Emby backend: its state (one per sources client), the authorization headers
// and URLs of its requests, the one request operation that judges their status, the sign-in
// that keeps one session per backend, the re-login rule every request follows, and the mapping
// of server items onto entries.
//
// Operations are Asio awaitables on the shared I/O runtime: dropping one (its cancellation) is
// safe at every wait. A backend is shared by the concurrent operations of its client.

#include <asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zandrel/remote_sources/error.h"
#include "zandrel/remote_sources/http.h"
#include "zandrel/remote_sources/models.h"
#include "zandrel/remote_sources/paths.h"
#include "zandrel/remote_sources/records.h"
#include "zandrel/shared/async_mutex.h"
#include "zandrel/shared/json.h"
#include "zandrel/shared/url.h"

namespace zandrel::remote {

template <class T>
using Task = asio::awaitable<T>;

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

struct MediaServerSession {
  std::string token;
  std::string user_id;
  bool relogin_allowed = false;
  bool operator==(const MediaServerSession&) const = default;
};

// What the listing remembers of a folder it listed (filled in by the listing).
struct KnownFolder {
  RemoteItemKind kind = RemoteItemKind::folder;
  std::optional<std::string> series_id;
  bool operator==(const KnownFolder&) const = default;
};

struct MediaServerBackend {
  RemoteServerConfig config;
  // Only exactly "jellyfin" takes the Jellyfin request forms and authorization scheme.
  std::string kind;
  Url server_url;
  // The host's device text with only "-", digits and ASCII letters kept.
  std::string device_id;
  RequestTransport transport;
  bool jellyfin() const { return kind == "jellyfin"; }

  // The session slot: written only by media_server_sign_in, under session_lock.
  AsyncMutex session_lock;
  std::optional<MediaServerSession> session;
  // What the stored session was made from; a call that holds something else (another token,
  // another user name) signs in afresh rather than borrow it. Never handed to the host.
  struct SessionOrigin {
    std::optional<std::string> user_name;  // the chosen user name
    // A session from a token alone: the call's token and user id. None from a password.
    std::optional<std::string> token;
    std::optional<std::string> user_id;
    bool operator==(const SessionOrigin&) const = default;
  };
  std::optional<SessionOrigin> session_origin;

  // The folder index of the listing, under folders_lock (never held across a request, never
  // together with session_lock).
  AsyncMutex folders_lock;
  std::map<std::string, KnownFolder> known_folders;
};

std::shared_ptr<MediaServerBackend> new_media_server_backend(RemoteServerConfig config, Url server_url,
                                                             RequestTransport transport, std::string_view device);

// Authorization for an optional token; Unauthorized (and no headers) for an unusable token.
Outcome<HeaderMap> media_server_auth_headers(const MediaServerBackend& backend,
                                             const std::optional<std::string>& token);
// The server URL with each segment appended (push_url_segments) and the pairs as a form query.
Outcome<Url> build_url_with_query(const MediaServerBackend& backend, const std::vector<std::string>& segments,
                                  const QueryPairs& query = {});

// One request with the authorization for `token`: 2xx the body, 401 Unauthorized, anything else
// Http with the status.
Task<Outcome<std::string>> media_server_send(Url url, std::string method, std::shared_ptr<MediaServerBackend> backend,
                                             std::optional<std::string> token, std::optional<json::Value> body = {});

// A copy of the stored session when it was made from what `credentials` hold and its token is
// not `stale_token`; otherwise a new session (from the password, the stored token and user id,
// or a token alone), stored for later calls. A token alone is never renewed: a stale token
// equal to the call's token fails with Unauthorized. Holds session_lock throughout.
Task<Outcome<MediaServerSession>> media_server_sign_in(std::shared_ptr<MediaServerBackend> backend,
                                                       RemoteCredentials credentials,
                                                       std::optional<std::string> stale_token = {});

// The re-login rule: signs in, sends the request `build` makes from the session, and after an
// Unauthorized of a session that may renew, signs in again with the refused token and sends the
// rebuilt request once more. A request that cannot be built fails before anything is sent.
struct MediaServerRequest {
  Url url;
  std::string method = "GET";
  std::optional<json::Value> body{};
};
using RequestFromSession = std::function<Outcome<MediaServerRequest>(const MediaServerSession&)>;
Task<Outcome<std::string>> authorised_send(std::shared_ptr<MediaServerBackend> backend, RemoteCredentials credentials,
                                           RequestFromSession build);

RemoteItemKind media_server_item_kind(const MediaServerItem& item);
RemoteMediaEntry media_server_entry_from_item(MediaServerItem item, std::string_view server_id,
                                              std::string_view parent_path, bool library);
// What sort_entries reads of the entry an item becomes below a folder (not as a library); its
// name is the item's own text.
EntryOrderKey media_server_order_key(const MediaServerItem& item);
std::string item_virtual_path(const MediaServerItem& item);
std::optional<std::string> subtitle_format_for_codec(const MediaServerStream& stream);

}  // namespace zandrel::remote
