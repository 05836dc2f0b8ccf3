#pragma once
// A sources client's backend, built once from the host's configuration, and the routing of one
// operation of the host onto it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zandrel/remote_sources/alist.h"
#include "zandrel/remote_sources/error.h"
#include "zandrel/remote_sources/host_transport.h"
#include "zandrel/remote_sources/http.h"
#include "zandrel/remote_sources/media_server.h"
#include "zandrel/remote_sources/plex.h"
#include "zandrel/remote_sources/records.h"
#include "zandrel/remote_sources/webdav.h"
#include "zandrel/shared/url.h"

namespace zandrel::remote {

struct NativeRefreshContext;

// In the order of the configuration kinds: "webdav", "alist", "jellyfin"/"emby", "plex".
using SourceBackend = std::variant<std::shared_ptr<WebDavBackend>, std::shared_ptr<AlistBackend>,
                                   std::shared_ptr<MediaServerBackend>, std::shared_ptr<PlexBackend>>;

// What a sources client holds: its backend, shared with every running operation, and the host
// transport when the host performs the requests.
struct SourcesClientParts {
  std::shared_ptr<const SourceBackend> backend;
  std::shared_ptr<SourcesHostTransport> host;
};

// The configuration JSON read and checked, the address validated, the HTTP client and the kind's
// backend built; nothing is sent. InvalidConfiguration for a configuration, address or kind that
// does not pass ("smb" included), Unavailable when no HTTP client can be built.
Outcome<SourcesClientParts> build_sources_client(std::string_view config, std::string_view device,
                                                 bool custom_transport);

// The parts of the host's reply to one operation.
struct DispatchReply {
  std::string payload;
  // A whole credentials document for the host to store in place of the call's.
  std::optional<std::string> credentials;
  // The renewal of the sources a resolve handed out; none for every other operation.
  std::shared_ptr<NativeRefreshContext> refresh;
};

// A media server's authorization headers as a playable source carries them to the player.
HeaderPairs media_server_source_headers(const HeaderMap& headers);

// One operation against the backend. Dropping it at a wait abandons its requests.
Task<Outcome<DispatchReply>> dispatch_operation(Operation operation, std::shared_ptr<const SourceBackend> backend,
                                                RemoteCredentials credentials);

// The six item operations (item, episodes, continue watching, image, played marks, reports) of a
// media server or Plex; InvalidConfiguration for a file server or any other operation.
Task<Outcome<std::string>> media_server_operation(const Operation& operation,
                                                  std::shared_ptr<const SourceBackend> backend,
                                                  RemoteCredentials credentials);

}  // namespace zandrel::remote
