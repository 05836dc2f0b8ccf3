#pragma once
// The AList client: its backend state, built once per sources client of kind "alist", and its
// operations. Every call is a POST of a compact JSON body below the base URL's "api" segment,
// answered by an envelope whose code is judged after the HTTP status.
//
// Operations are Asio awaitables on the shared I/O runtime: dropping one (its cancellation) is
// safe at every wait. A backend is shared by the concurrent operations of its client.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zandrel/remote_sources/alist_models.h"
#include "zandrel/remote_sources/error.h"
#include "zandrel/remote_sources/http.h"
#include "zandrel/remote_sources/records.h"
#include "zandrel/shared/async_mutex.h"
#include "zandrel/shared/json.h"
#include "zandrel/shared/url.h"

namespace zandrel::remote {

inline constexpr uint64_t kAlistPageSize = 1000;
inline constexpr uint64_t kAlistMaxPages = 10000;

struct AlistBackend {
  RemoteServerConfig config;
  Url base_url;
  RequestTransport transport;

  // The session slot: written only by alist_login, under session_lock.
  AsyncMutex session_lock;
  std::optional<std::string> session;
  // The user name and password the stored token was signed in with. The token serves only
  // calls that hold the same pair; others go with their own. Memory only, never logged.
  struct SessionOrigin {
    std::string username;
    std::string password;
    bool operator==(const SessionOrigin&) const = default;
  };
  std::optional<SessionOrigin> session_origin;
};

std::shared_ptr<AlistBackend> new_alist_backend(RemoteServerConfig config, Url base_url, RequestTransport transport);

// The entries of one folder, sorted. InvalidPath, before anything is sent, for an unsafe path.
asio::awaitable<Outcome<std::vector<RemoteMediaEntry>>> alist_list(std::shared_ptr<AlistBackend> backend,
                                                                   std::string path, RemoteCredentials credentials);

// The playable source of a file: the server's own link, or its signed download path. `refresh`
// asks the server to look at the file afresh (a renewal after playback failed).
asio::awaitable<Outcome<ResolvedSource>> resolve_file_source(std::shared_ptr<AlistBackend> backend,
                                                             RemoteMediaEntry entry, RemoteCredentials credentials,
                                                             bool refresh = false);

// A session token for the call's user name and password: the stored one when it was made from
// them and is not `stale_token`, else a new sign-in, stored for later calls. Unauthorized
// without both. Sign-ins of one backend are serialised.
asio::awaitable<Outcome<std::string>> alist_login(std::shared_ptr<AlistBackend> backend, RemoteCredentials credentials,
                                                  std::optional<std::string> stale_token = {});

// One exchange: the token (when given) as the Authorization value exactly as stored, the status
// judged (401, 403 Unauthorized; other non-2xx Http), then the envelope's code (200 the
// payload, InvalidResponse without one; 401, 403 Unauthorized; other codes Http). Defined for
// AlistListing, AlistFile and AlistLogin.
template <class Payload>
asio::awaitable<Outcome<Payload>> alist_request(RequestTransport transport, Url url, json::Value body,
                                                std::optional<std::string> token);

}  // namespace zandrel::remote
