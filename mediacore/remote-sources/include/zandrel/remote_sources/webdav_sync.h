#pragma once
// Devices of one user share their progress and glossary through one file, zandrel-sync-v1.json,
// in a WebDAV folder: the exchange reads it, merges it with this device's snapshot and writes the
// merge back only over what it read (If-Match with the tag it got, or If-None-Match "*" when
// there was no file), starting over when another device wrote in between. The test proves a
// folder address and its credentials without writing anything.
//
// Every call builds its own target and HTTP client and keeps nothing, credentials least of all.
// Both operations are Asio awaitables; dropping one (its cancellation) abandons its request.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "zandrel/remote_sources/error.h"
#include "zandrel/shared/url.h"
#include "zandrel/source/http_client.h"

namespace zandrel::remote {

inline constexpr const char* kWebDavSyncFileName = "zandrel-sync-v1.json";
inline constexpr uint64_t kWebDavSyncFileLimit = 4194304;
inline constexpr uint64_t kWebDavSyncFolderReplyLimit = 65536;
inline constexpr size_t kWebDavSyncFolderReplyMaxNodes = 4096;
inline constexpr int kWebDavSyncAttempts = 4;

struct WebDavSyncTarget {
  Url folder_url;  // its path ends with "/"
  Url file_url;    // the folder's zandrel-sync-v1.json
  // Its own: no redirect followed; 5 s to connect, 8 s of silence, 15 s a request.
  std::shared_ptr<HttpClient> client;
};

// InvalidConfiguration for an address parse_server_address refuses (http only when allowed) or
// one that takes no path segments; Unavailable when the client cannot be built.
Outcome<WebDavSyncTarget> webdav_sync_target(std::string_view address, bool allow_http);

// A request with Basic authorization (a sensitive header) when the user name or the password is
// not empty, and none when both are.
HttpRequest webdav_sync_request(std::string method, Url url, std::string_view username, std::string_view password);

// An RFC 9110 strong entity tag of 2 to 256 bytes, quotes included ("" too); W/ is refused.
bool is_strong_etag(std::string_view value);

// Whether a PROPFIND Depth 0 reply shows a folder: a DAV: multistatus (UTF-8, no document type,
// at most 4096 nodes) with a DAV: propstat of status 200 that holds a DAV: collection directly
// inside a DAV: resourcetype. InvalidResponse otherwise.
Outcome<std::monostate> check_sync_folder_reply(std::string_view body);

struct WebDavSyncSettings {
  // From after the preparation until the exchange ends.
  std::chrono::milliseconds deadline{45000};
  // A server may tag a file it has just written weakly for a moment (apache2 does for about a
  // second): the read is repeated this long after, this many times, before the tag fails it.
  std::chrono::milliseconds weak_tag_delay{1000};
  int weak_tag_rereads = 2;
  // Awaited after an attempt's merge, before its write (tests interleave devices here).
  std::function<asio::awaitable<void>(int attempt)> before_write;
};

// The merged snapshot exactly as written. InvalidConfiguration for the address (checked first);
// InvalidResponse for local snapshot bytes, a server file or a merge that is no valid snapshot,
// a read without exactly one strong ETag, or a file over 4 MiB; Unauthorized for 401 or 403;
// Http for any other status (412 on the fourth attempt); Unavailable for the transport or the
// deadline.
asio::awaitable<Outcome<std::string>> webdav_sync_exchange(std::string address, bool allow_http, std::string username,
                                                           std::string password, std::string snapshot,
                                                           WebDavSyncSettings settings = {});

// Success on a valid sync file (one GET) or, when there is none, on a PROPFIND answer that shows
// the folder; the errors as for the exchange, a folder reply check_sync_folder_reply refuses
// giving InvalidResponse. Nothing is written.
asio::awaitable<Outcome<std::monostate>> webdav_sync_test(std::string address, bool allow_http, std::string username,
                                                          std::string password, WebDavSyncSettings settings = {});

}  // namespace zandrel::remote
