#pragma once
// The WebDAV client: its backend state, built once per sources client of kind "webdav"; folder
// listings by PROPFIND with Depth 1; and the playable sources of its files, which the player
// fetches straight from the server with the user's authorization.
//
// The client keeps no state of its own: a backend is read-only and shared by any number of
// concurrent listings. A listing is an Asio awaitable on the shared I/O runtime; dropping it
// (its cancellation) abandons its request.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zandrel/remote_sources/error.h"
#include "zandrel/remote_sources/http.h"
#include "zandrel/remote_sources/records.h"
#include "zandrel/remote_sources/xml.h"
#include "zandrel/shared/url.h"

namespace zandrel::remote {

// A listing's reply may hold this many XML nodes; one more fails it.
inline constexpr size_t kWebDavListingMaxNodes = 200000;

struct WebDavBackend {
  std::string id;  // the configuration's id; only feeds the entries' cache keys
  Url base_url;
  RequestTransport transport;
};

std::shared_ptr<WebDavBackend> new_webdav_backend(std::string id, Url base_url, RequestTransport transport);

// RFC 4648 Base64, standard alphabet, "=" padding, no line breaks.
std::string base64_encode(std::string_view bytes);

// No entry, or "Authorization": "Bearer <token>" for a non-empty token, else "Basic ..." of
// "user:password" when both are present (either may be empty).
HeaderPairs webdav_authorization(const RemoteCredentials& credentials);

// The entries of one folder, sorted. InvalidPath, before anything is sent, for an unsafe folder;
// 401, 403 Unauthorized; other non-2xx Http; a body that is not UTF-8 or well-formed XML, has a
// document type or more than kWebDavListingMaxNodes nodes: InvalidResponse.
asio::awaitable<Outcome<std::vector<RemoteMediaEntry>>> webdav_list(std::shared_ptr<const WebDavBackend> backend,
                                                                    std::string folder, RemoteCredentials credentials);

// Every "response" element of the document (any namespace, any depth) that yields an entry, in
// document order. `base_path` is the base URL's decoded path, `folder` the normal listed path.
std::vector<RemoteMediaEntry> webdav_parse_multistatus(const XmlDocument& document, const WebDavBackend& backend,
                                                       std::string_view base_path, std::string_view folder);
// One response element's entry: a direct child of `folder` with a usable reference, else none.
std::optional<RemoteMediaEntry> webdav_response_entry(const XmlDocument& document, XmlNodeId response,
                                                      const WebDavBackend& backend, std::string_view base_path,
                                                      std::string_view folder);

// The file's own URL below the base URL, the authorization of the credentials and the entry's
// cache key; InvalidPath for an unsafe path. Nothing is sent.
Outcome<ResolvedSource> build_media_source(const WebDavBackend& backend, const RemoteMediaEntry& entry,
                                           const RemoteCredentials& credentials);

struct WebDavResolution {
  ResolveReply reply;
  std::vector<RefreshTarget> refresh_targets;  // the main source, then each subtitle's
  bool operator==(const WebDavResolution&) const = default;
};
// The entry's source and those of the subtitle files beside it (from `siblings`, the entries
// listed with it); no report, no segments. The first unsafe path fails it all. Nothing is sent.
Outcome<WebDavResolution> resolve_webdav_entry(const WebDavBackend& backend, RemoteMediaEntry entry,
                                               const std::vector<RemoteMediaEntry>& siblings,
                                               const RemoteCredentials& credentials);

}  // namespace zandrel::remote
