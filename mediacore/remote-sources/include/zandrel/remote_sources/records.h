#pragma once
// The host-facing records of the remote sources and their JSON forms: the operation the host
// asks for, the server configuration and the credentials, the remote media entry, the resolve
// reply with its playable sources, sibling subtitles, playback report and skip segments, and the
// subtitle service's file record.
//
// Readers are strict (keys exact, unknown keys skipped, a repeated field an error, the record
// also as an array of its values in field order) and throw json::JsonError with the message in
// the serde-like wording callers and tests rely on ("missing field `id`", "invalid length 24,
// expected struct RemoteMediaEntry with 25 elements", ...). Readers of text give the line and
// column; readers of already parsed content give none. Writers append compact JSON.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zandrel/shared/json.h"
#include "zandrel/shared/playback_rules.h"

namespace zandrel::remote {

enum class RemoteMediaKind { directory, video, subtitle, other };
enum class RemoteItemKind { library, folder, movie, series, season, episode };

const char* to_text(RemoteMediaKind k);
const char* to_text(RemoteItemKind k);

// Header name → value; one value per name.
using HeaderPairs = std::map<std::string, std::string>;

struct RemoteMediaEntry {
  std::string id;
  std::string name;
  std::string path;
  bool isDirectory = false;
  std::optional<int64_t> sizeBytes;
  std::optional<int64_t> modifiedAt;
  RemoteMediaKind mediaKind = RemoteMediaKind::other;
  std::string stableCacheKey;
  std::optional<std::string> serverItemId;
  std::optional<RemoteItemKind> itemKind;
  std::optional<std::string> serverSeriesId;
  std::optional<std::string> serverSeasonId;
  std::optional<std::string> overview;
  std::optional<int64_t> year;
  std::optional<double> rating;
  std::optional<int64_t> seasonNumber;
  std::optional<int64_t> episodeNumber;
  std::optional<int64_t> episodeCount;
  std::optional<int64_t> unplayedEpisodeCount;
  std::optional<int64_t> durationMs;
  std::optional<int64_t> resumePositionMs;
  bool played = false;
  std::optional<int64_t> progressUpdatedAt;
  std::optional<std::string> primaryImagePath;
  std::optional<std::string> backdropImagePath;
  bool operator==(const RemoteMediaEntry&) const = default;
};

struct PlaybackReport {
  std::string itemId;
  std::string mediaSourceId;
  std::optional<std::string> playSessionId;
  std::optional<int64_t> durationMs;
  bool operator==(const PlaybackReport&) const = default;
};

// The operations of `execute`, in the order of their tags.
namespace op {
struct TestConnection {
  bool operator==(const TestConnection&) const = default;
};
struct ServerIdentity {
  bool operator==(const ServerIdentity&) const = default;
};
struct List {
  std::string path;
  bool operator==(const List&) const = default;
};
struct Resolve {
  RemoteMediaEntry entry;
  std::vector<RemoteMediaEntry> siblings;
  bool operator==(const Resolve&) const = default;
};
struct Refresh {
  RemoteMediaEntry entry;
  std::string uri;
  std::string reason;
  bool operator==(const Refresh&) const = default;
};
struct Item {
  std::string id;
  bool operator==(const Item&) const = default;
};
struct Episodes {
  std::string series;
  std::optional<std::string> season;
  bool operator==(const Episodes&) const = default;
};
struct ContinueWatching {
  int64_t limit = 0;
  bool operator==(const ContinueWatching&) const = default;
};
struct Image {
  std::string path;
  bool operator==(const Image&) const = default;
};
struct MarkPlayed {
  std::string id;
  bool played = false;
  bool operator==(const MarkPlayed&) const = default;
};
struct Report {
  PlaybackReport report;
  std::string event;
  int64_t position = 0;
  bool paused = false;
  bool operator==(const Report&) const = default;
};
}  // namespace op

using Operation = std::variant<op::TestConnection, op::ServerIdentity, op::List, op::Resolve, op::Refresh, op::Item,
                               op::Episodes, op::ContinueWatching, op::Image, op::MarkPlayed, op::Report>;

// The whole operation text: one value, then only JSON white space.
Operation deserialize_operation(std::string_view text);

struct RemoteServerConfig {
  std::string id;
  std::string baseUrl;
  std::optional<std::string> username;
  bool allowInsecureHttp = false;
  std::string kind;
  bool operator==(const RemoteServerConfig&) const = default;
};

struct RemoteCredentials {
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> token;
  std::map<std::string, std::string> folderPasswords;
  std::optional<std::string> mediaServerUserId;
  bool operator==(const RemoteCredentials&) const = default;
};

// Their failures carry no text of the document (callers answer InvalidConfiguration only).
RemoteServerConfig deserialize_remote_server_config(std::string_view bytes);
RemoteCredentials deserialize_remote_credentials(std::string_view bytes);
void serialize_remote_credentials(std::string& out, const RemoteCredentials& c);

void serialize_remote_media_entry(std::string& out, const RemoteMediaEntry& e);
// "[" entries "]", compact.
void serialize_remote_media_entries(std::string& out, const std::vector<RemoteMediaEntry>& entries);
// One entry as the whole text (white space only after it); with position.
RemoteMediaEntry deserialize_remote_media_entry(std::string_view text);
// A JSON array of entries as the whole text; with position.
std::vector<RemoteMediaEntry> deserialize_remote_media_entries(std::string_view text);
// One entry from parsed content; no position.
RemoteMediaEntry deserialize_remote_media_entry_buffered(const json::Value& v);

struct ResolvedSource {
  std::string uri;
  HeaderPairs headers;
  std::string cacheKey;
  bool operator==(const ResolvedSource&) const = default;
};

struct SiblingSubtitle {
  std::string id;
  std::string name;
  ResolvedSource source;
  bool operator==(const SiblingSubtitle&) const = default;
};

using MediaSegment = library::Segment;
using MediaSegmentKind = library::SegmentKind;
using MediaSegmentSource = library::SegmentSource;

struct ResolveReply {
  RemoteMediaEntry entry;
  ResolvedSource source;
  std::vector<SiblingSubtitle> siblingSubtitles;
  std::optional<PlaybackReport> report;
  std::vector<MediaSegment> segments;
  bool operator==(const ResolveReply&) const = default;
};

// A URI of a resolve reply that the native refresh may renew: the main source first, then one
// per sibling subtitle. Never written as JSON.
struct RefreshTarget {
  struct FileServer {
    ResolvedSource source;
    RemoteMediaEntry entry;
    bool operator==(const FileServer&) const = default;
  };
  struct MediaServer {
    ResolvedSource source;
    std::optional<std::string> token;
    bool operator==(const MediaServer&) const = default;
  };
  std::variant<FileServer, MediaServer> target;
  bool operator==(const RefreshTarget&) const = default;
};

void serialize_resolved_source(std::string& out, const ResolvedSource& s);
void serialize_resolve_reply(std::string& out, const ResolveReply& r);
void serialize_playback_report(std::string& out, const PlaybackReport& r);
PlaybackReport deserialize_playback_report(const json::Value& v);
void serialize_media_segment(std::string& out, const MediaSegment& s);
// One "key":"text" member; `first` leaves out the comma in front.
void serialize_segment_kind(std::string& out, std::string_view key, MediaSegmentKind kind, bool first = false);
void serialize_segment_source(std::string& out, std::string_view key, MediaSegmentSource source, bool first = false);
// "itemId" 0, "mediaSourceId" 1, "playSessionId" 2, "durationMs" 3, anything else 4.
int playback_report_field(std::string_view key);

struct AssrtFile {
  std::string name;                // "f"
  std::optional<std::string> url;  // "url"
  bool operator==(const AssrtFile&) const = default;
};
AssrtFile deserialize_assrt_file(const json::Value& v);

}  // namespace zandrel::remote
