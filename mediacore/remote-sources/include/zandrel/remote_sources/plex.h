#pragma once
// The Plex client: the backend of one configured Plex server, the headers and URLs of its
// requests, the mapping of its items onto entries, the requests themselves (one GET each, the
// reply read as a PlexReply) and the paging of long listings.
//
// Every request carries the host's token from the call's credentials; nothing here keeps it.
// Ids, keys and server paths reach a URL only through plex_url and plex_path_url. Operations are
// Asio awaitables on the shared I/O runtime: dropping one (its cancellation) is safe at every
// wait, and they may run concurrently on one backend, which none of them changes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zandrel/remote_sources/error.h"
#include "zandrel/remote_sources/http.h"
#include "zandrel/remote_sources/media_server.h"
#include "zandrel/remote_sources/models.h"
#include "zandrel/remote_sources/records.h"
#include "zandrel/shared/url.h"

namespace zandrel::remote {

inline constexpr size_t kPlexPageSize = 200;
inline constexpr size_t kPlexRequestCap = 64;  // requests of one plex_fetch_pages
inline constexpr size_t kPlexTokenMaxBytes = 512;
inline constexpr size_t kPlexPathMaxBytes = 2048;
inline constexpr size_t kPlexClientIdMaxChars = 80;
inline constexpr std::string_view kPlexPartPrefix = "/library/parts/";
inline constexpr std::string_view kPlexStreamPrefix = "/library/streams/";
inline constexpr std::string_view kPlexMetadataPrefix = "/library/metadata/";
inline constexpr std::string_view kPlexSectionPrefix = "/library/sections/";
inline constexpr std::string_view kPlexMetadataParent = "/metadata";

// Built once per sources client of kind "plex"; read-only afterwards.
struct PlexBackend {
  RemoteServerConfig config;  // its id keys the entries' cache keys
  Url server_url;             // the root of every request URL
  // The host's device text with only "-", digits and ASCII letters kept, at most 80 of them.
  std::string client_identifier;
  RequestTransport transport;
};

std::shared_ptr<PlexBackend> new_plex_backend(RemoteServerConfig config, Url server_url, RequestTransport transport,
                                              std::string_view device_id);

// 1 to 128 bytes of ASCII letters, digits, "-", "." and "_", and neither "." nor "..".
bool is_valid_plex_key(std::string_view key);

// Accept, X-Plex-Token, X-Plex-Client-Identifier, X-Plex-Product; none for a token that is
// absent, empty, over 512 bytes or holds a byte outside 0x21..0x7E.
std::optional<HeaderPairs> plex_headers(const PlexBackend& backend, const RemoteCredentials& credentials);

// The server URL with each segment appended (push_url_segments) and the pairs as a form query
// (append_form_query).
Outcome<Url> plex_url(const PlexBackend& backend, const std::vector<std::string>& segments,
                      const QueryPairs& query = {});

// A path the server gave (a part, stream, child or section key) below the server URL: it must
// begin with one of `prefixes`, be at most 2048 bytes without "#", "?" or "\", and each piece
// after the leading "/" pass is_valid_plex_key; InvalidPath otherwise.
Outcome<Url> plex_path_url(const PlexBackend& backend, std::string_view key_path,
                           const std::vector<std::string_view>& prefixes);

// A source of this server refused by the player, with fresh headers for the current token; none
// when the token is unusable or the one refused, or the URI is not of the server's origin.
std::optional<ResolvedSource> plex_headers_for_url(const PlexBackend& backend, const ResolvedSource& source,
                                                   std::optional<std::string_view> rejected_token,
                                                   const RemoteCredentials& credentials);

// A subtitle stream (type 3) with a key under /library/streams/ and a known codec, fetched with
// format=<word>; `base_key` is the cache key of the video it goes with.
std::optional<SiblingSubtitle> plex_subtitle_source(const PlexBackend& backend, std::string_view base_key,
                                                    const HeaderPairs& headers, const PlexStream& stream);
std::vector<SiblingSubtitle> plex_subtitle_sources(const PlexBackend& backend, std::string_view base_key,
                                                   const HeaderPairs& headers, const PlexPart& part);

// The entry of an item below `parent_path`; `kind` none infers it from the item's type (movie,
// show, season, episode), library takes the section's `key` as the id, any other kind the
// `ratingKey`. None for an item without a kind or a valid id.
std::optional<RemoteMediaEntry> plex_entry_from_item(const PlexBackend& backend, const PlexItem& item,
                                                     std::string_view parent_path,
                                                     std::optional<RemoteItemKind> kind = std::nullopt);

// The movie and show sections of a library-sections reply, as library entries below "/".
std::vector<RemoteMediaEntry> plex_library_sections(std::vector<PlexItem> directories, const PlexBackend& backend);

// The entries of a continue-watching reply, at most `limit`, made one at a time: the reply's own
// Metadata, then each hub's Metadata, below "/metadata"; items without an entry are skipped.
class PlexMetadataEntries {
 public:
  PlexMetadataEntries(PlexContainer container, const PlexBackend& backend, uint64_t limit);
  std::optional<RemoteMediaEntry> next();

 private:
  PlexContainer container_;
  const PlexBackend& backend_;
  uint64_t left_;
  size_t hub_ = 0;  // 0: the reply's own list, n: hub n - 1
  size_t item_ = 0;
};

// Sets "Authorization" (exactly that name) when a value is given.
void insert_authorization_header(const std::optional<std::string>& value, HeaderPairs& headers);

// ---- Requests -------------------------------------------------------------------------------

// One GET with the Plex headers: 2xx the body, 401 and 403 Unauthorized, anything else Http.
// Unauthorized and nothing sent for an unusable token.
Task<Outcome<std::string>> plex_send(std::shared_ptr<const PlexBackend> backend, Url url,
                                     RemoteCredentials credentials);
// One GET of a path with query pairs; a body that is no PlexReply is InvalidResponse.
Task<Outcome<PlexContainer>> plex_get(std::shared_ptr<const PlexBackend> backend, std::vector<std::string> segments,
                                      QueryPairs query, RemoteCredentials credentials);
// library/metadata/{key}?includeMarkers=1, the Metadata item with exactly that rating key.
Task<Outcome<PlexItem>> plex_item(std::shared_ptr<const PlexBackend> backend, std::string rating_key,
                                  RemoteCredentials credentials);
// The identity's machineIdentifier, which must pass is_valid_plex_key.
Task<Outcome<std::string>> plex_server_identity(std::shared_ptr<const PlexBackend> backend,
                                                RemoteCredentials credentials);
// :/scrobble or :/unscrobble with key and identifier=com.plexapp.plugins.library.
Task<Outcome<std::monostate>> plex_mark_played(std::shared_ptr<const PlexBackend> backend, std::string rating_key,
                                               bool played, RemoteCredentials credentials);

struct PlexResolution {
  ResolveReply reply;
  std::vector<RefreshTarget> refresh_targets;  // the main source, then each subtitle's
  bool operator==(const PlexResolution&) const = default;
};
// A video entry to its first media of one acceptable part, with the part's subtitles, the
// item's first 128 markers as segments and a playback report; one request.
Task<Outcome<PlexResolution>> plex_resolve(std::shared_ptr<const PlexBackend> backend, RemoteMediaEntry entry,
                                           RemoteCredentials credentials);

// The pages of a listing, 200 items a request, at most 64 requests; any failure fails it all.
Task<Outcome<std::vector<RemoteMediaEntry>>> plex_fetch_pages(std::shared_ptr<const PlexBackend> backend,
                                                              std::vector<std::string> segments,
                                                              std::string parent_path, RemoteCredentials credentials);

}  // namespace zandrel::remote
