#pragma once
// The replies of the media servers and the models they are read into.
//
// Jellyfin and Emby: a reply body is parsed as one JSON value (repeated keys kept), every
// object key is lower-cased by `lowercase_json_keys`, and the tree is then read into a model.
// So the models name their members in lower case, as matched ("accesstoken",
// "totalrecordcount"). Each `parse_*` borrows the body, keeps nothing of it and returns the
// model or InvalidResponse; the detail of a failure is not kept. An empty body (a 204) is
// InvalidResponse for every parser.
//
// Plex: the body is read with exact, case-sensitive keys in the camel case Plex sends
// ("ratingKey", "MediaContainer"), so the Plex models name their members as the keys.
//
// The record rules of both: an object is read member by member (unknown members skipped, a
// missing required member an error) or an array of the values in member order; any other
// value fails. Text takes only a JSON string, integers only a number without fraction or
// exponent within range, a count is an unsigned integer, a real any number; an optional
// member is absent when missing or null; a default-empty list is empty when missing and
// refuses null. Any failure inside a reply fails the whole reply: nothing partial is returned.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zandrel/remote_sources/error.h"
#include "zandrel/shared/json.h"

namespace zandrel::remote {

// Every object key, at every depth and inside arrays, with its ASCII letters lower-cased;
// values unchanged. Where keys of one object lower-case alike, the key last in byte order of
// the original keys wins ("Name" and "name" keep the value of "name"; a key repeated exactly
// keeps its later value), and the members come out sorted by key. Iterative: any depth costs
// heap, never stack. Cannot fail.
json::Value lowercase_json_keys(json::Value value);
void lowercase_json_keys_in_place(json::Value& value);

// ---- Jellyfin and Emby ----------------------------------------------------------------------

struct ServerInfo {
  std::string id;
  bool operator==(const ServerInfo&) const = default;
};

struct MediaServerUser {
  std::string id;
  std::optional<std::string> name;
  bool operator==(const MediaServerUser&) const = default;
};

struct MediaServerLogin {
  std::string accesstoken;
  MediaServerUser user;
  bool operator==(const MediaServerLogin&) const = default;
};

// The signed-in user's state of an item.
struct UserData {
  std::optional<int64_t> playbackpositionticks;
  std::optional<bool> played;
  std::optional<std::string> lastplayeddate;  // the server's text, not parsed
  std::optional<int64_t> unplayeditemcount;
  bool operator==(const UserData&) const = default;
};

struct ImageTags {
  std::optional<std::string> primary;
  bool operator==(const ImageTags&) const = default;
};

struct ServerChapter {
  int64_t startpositionticks = 0;
  std::optional<std::string> name;
  std::optional<std::string> markertype;
  bool operator==(const ServerChapter&) const = default;
};

// One library item; its 18 members in this order (the order of its array form, where 17
// elements are also taken, with no chapters). Ticks are as the server sends them (10,000 to
// the millisecond).
struct MediaServerItem {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> type;  // as sent: "Movie", "Series", "Episode", ...
  std::optional<bool> isfolder;
  std::optional<std::string> overview;
  std::optional<int64_t> productionyear;
  std::optional<double> communityrating;
  std::optional<int64_t> parentindexnumber;
  std::optional<int64_t> indexnumber;
  std::optional<std::string> seriesid;
  std::optional<std::string> seasonid;
  std::optional<int64_t> runtimeticks;
  std::optional<int64_t> recursiveitemcount;
  std::optional<int64_t> childcount;
  std::optional<UserData> userdata;
  std::optional<ImageTags> imagetags;
  std::optional<std::vector<std::string>> backdropimagetags;
  std::vector<ServerChapter> chapters;  // default-empty
  bool operator==(const MediaServerItem&) const = default;
};

// One page of items.
struct MediaServerItems {
  std::vector<MediaServerItem> items;
  std::optional<uint64_t> totalrecordcount;
  bool operator==(const MediaServerItems&) const = default;
};

struct MediaServerStream {
  std::optional<std::string> type;
  std::optional<std::string> codec;
  std::optional<bool> isexternal;
  int64_t index = 0;
  std::optional<std::string> displaytitle;
  bool operator==(const MediaServerStream&) const = default;
};

// One media source of a playback information reply.
struct MediaServerMedia {
  std::string id;
  std::optional<bool> supportsdirectplay;
  std::optional<std::vector<MediaServerStream>> mediastreams;
  bool operator==(const MediaServerMedia&) const = default;
};

struct PlaybackInfo {
  std::optional<std::vector<MediaServerMedia>> mediasources;
  std::optional<std::string> playsessionid;
  bool operator==(const PlaybackInfo&) const = default;
};

// One media segment; its type and ranges are judged by the segment conversion, not here.
struct JellyfinSegment {
  std::string type;
  int64_t startticks = 0;
  int64_t endticks = 0;
  bool operator==(const JellyfinSegment&) const = default;
};

struct SegmentReply {
  std::vector<JellyfinSegment> items;
  bool operator==(const SegmentReply&) const = default;
};

// GET Users: the top-level value must be an array of users.
Outcome<std::vector<MediaServerUser>> parse_user_list(std::string_view body);
// POST Users/AuthenticateByName.
Outcome<MediaServerLogin> parse_login_reply(std::string_view body);
// GET System/Info/Public.
Outcome<ServerInfo> parse_server_info(std::string_view body);
// Items/{id}/PlaybackInfo.
Outcome<PlaybackInfo> parse_playback_info(std::string_view body);
// One item (Items/{id}, Users/{user}/Items/{id}).
Outcome<MediaServerItem> parse_media_server_item(std::string_view body);
// A page of items: views, children, seasons, episodes, resume.
Outcome<MediaServerItems> parse_items_reply(std::string_view body);
inline Outcome<MediaServerItems> parse_media_server_items(std::string_view body) { return parse_items_reply(body); }
// The same page read through the whole lower-cased tree: what parse_items_reply must agree with.
Outcome<MediaServerItems> parse_items_reply_from_tree(std::string_view body);
// GET MediaSegments/{id} (Jellyfin only).
Outcome<SegmentReply> parse_segment_reply(std::string_view body);

// ---- Plex -----------------------------------------------------------------------------------

struct PlexStream {
  uint8_t streamType = 0;  // 3 marks a subtitle stream
  std::optional<std::string> displayTitle;
  std::optional<std::string> codec;
  std::optional<std::string> key;  // under "/library/streams/"
  bool operator==(const PlexStream&) const = default;
};

struct PlexPart {
  std::string key;                 // under "/library/parts/"
  std::vector<PlexStream> Stream;  // default-empty
  bool operator==(const PlexPart&) const = default;
};

struct PlexMedia {
  std::vector<PlexPart> Part;  // default-empty
  bool operator==(const PlexMedia&) const = default;
};

// `final` is read by `deserialize_plex_marker_final`.
struct PlexMarker {
  std::string type;  // "intro", "credits" or another kind
  int64_t startTimeOffset = 0;
  int64_t endTimeOffset = 0;
  bool final = false;
  bool operator==(const PlexMarker&) const = default;
};

// A directory entry or a metadata item; its 21 members in this order (the array form needs the
// first 19). Durations and offsets in milliseconds, lastViewedAt in seconds since the epoch.
struct PlexItem {
  std::optional<std::string> key;
  std::optional<std::string> ratingKey;
  std::string title;
  std::optional<std::string> type;
  std::optional<std::string> summary;
  std::optional<int64_t> year;
  std::optional<double> rating;
  std::optional<int64_t> duration;
  std::optional<int64_t> viewOffset;
  std::optional<int64_t> viewCount;
  std::optional<int64_t> lastViewedAt;
  std::optional<int64_t> index;
  std::optional<int64_t> parentIndex;
  std::optional<std::string> parentRatingKey;
  std::optional<std::string> grandparentRatingKey;
  std::optional<int64_t> leafCount;
  std::optional<int64_t> viewedLeafCount;
  std::optional<std::string> thumb;
  std::optional<std::string> art;
  std::vector<PlexMedia> Media;    // default-empty
  std::vector<PlexMarker> Marker;  // default-empty
  bool operator==(const PlexItem&) const = default;
};

// No member is required; the array form needs all five.
struct PlexContainer {
  std::optional<std::string> machineIdentifier;
  std::vector<PlexItem> Directory;
  std::vector<PlexItem> Metadata;
  std::vector<PlexContainer> Hub;
  std::optional<uint64_t> totalSize;
  bool operator==(const PlexContainer&) const = default;
};

struct PlexReply {
  PlexContainer MediaContainer;  // required
  bool operator==(const PlexReply&) const = default;
};

// The reading failures throw json::JsonError; callers report them as InvalidResponse.
//
// A marker's `final`: true or false as sent; otherwise an integer from 0 to 255, true for 1.
bool deserialize_plex_marker_final(const json::Value& v);
// One container from parsed content (a key given twice fails, null for a list fails).
PlexContainer deserialize_plex_container(const json::Value& v);
// The whole body: one PlexReply, then only white space.
PlexReply deserialize_plex_reply(std::string_view body);
// The same with every failure as InvalidResponse.
Outcome<PlexReply> parse_plex_reply(std::string_view body);

}  // namespace zandrel::remote
