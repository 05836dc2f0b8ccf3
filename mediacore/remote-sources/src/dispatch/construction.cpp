// A sources client's parts from the host's configuration: checked in full before anything is
// built, and nothing sent.

#include <exception>
#include <utility>

#include "zandrel/remote_sources/dispatch.h"
#include "zandrel/remote_sources/paths.h"

namespace zandrel::remote {

Outcome<SourcesClientParts> build_sources_client(std::string_view config_text, std::string_view device,
                                                 bool custom_transport) {
  RemoteServerConfig config;
  try {
    config = deserialize_remote_server_config(config_text);
  } catch (const std::exception&) {
    return SourcesBridgeError::of(SourcesErrorKind::InvalidConfiguration, "unreadable server configuration");
  }
  auto address = parse_server_address(config.baseUrl, config.allowInsecureHttp);
  if (!address) return SourcesBridgeError::of(SourcesErrorKind::InvalidConfiguration, "unusable server address");
  SourcesClientParts parts;
  if (custom_transport) parts.host = new_host_transport();
  auto transport = build_sources_http_client(parts.host);
  if (!transport) return SourcesBridgeError::of(SourcesErrorKind::Unavailable, "no HTTP client");
  // The kind is matched exactly: no other letter case, no spaces around it.
  const std::string kind = config.kind;
  if (kind != "webdav" && kind != "alist" && kind != "jellyfin" && kind != "emby" && kind != "plex") {
    return SourcesBridgeError::of(SourcesErrorKind::InvalidConfiguration, "unsupported server kind");
  }
  Url base = std::move(*address);
  if (kind == "webdav") {
    parts.backend = std::make_shared<const SourceBackend>(new_webdav_backend(config.id, std::move(base), *transport));
  } else if (kind == "alist") {
    parts.backend =
        std::make_shared<const SourceBackend>(new_alist_backend(std::move(config), std::move(base), *transport));
  } else if (kind == "plex") {
    parts.backend =
        std::make_shared<const SourceBackend>(new_plex_backend(std::move(config), std::move(base), *transport, device));
  } else {
    parts.backend = std::make_shared<const SourceBackend>(
        new_media_server_backend(std::move(config), std::move(base), *transport, device));
  }
  return parts;
}

}  // namespace zandrel::remote
