#pragma once
// What a Jellyfin/Emby resolve asks of the server besides the stream (the playback information,
// the item with its chapters and user data, the server's own skip segments), the skip segments
// derived from the item's chapters, and the item operations the host drives: one item, the
// episodes of a series, the continue-watching row, an image, the played mark and the playback
// report.
//
// Every request follows the re-login rule of `authorised_send`. An id or a series that cannot be
// a path segment fails with InvalidPath before anything is sent, the sign-in included. Dropping
// an operation (its cancellation) ends it at its current wait; nothing is left half-written.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zandrel/remote_sources/error.h"
#include "zandrel/remote_sources/media_server.h"
#include "zandrel/remote_sources/models.h"
#include "zandrel/remote_sources/records.h"

namespace zandrel::remote {

// ---- The resolve's requests -----------------------------------------------------------------

// InvalidPath (or the base's own fault) when `segment` cannot be one path segment of the
// server's URLs; checked before a sign-in, so that an unusable id costs no request.
std::optional<SourcesBridgeError> unusable_path_segment(const MediaServerBackend& backend, const std::string& segment);
// A GET without a body of the URL `make_url` builds from the session.
RequestFromSession media_server_get(std::function<Outcome<Url>(const MediaServerSession&)> make_url);

// GET Items/{id}/PlaybackInfo with the one pair UserId (capital U), for both kinds.
Task<Outcome<PlaybackInfo>> media_server_fetch_playback_info(std::shared_ptr<MediaServerBackend> backend,
                                                             RemoteCredentials credentials, std::string item_id);
// The item with its chapters, as media_server_get_item fetches it.
Task<Outcome<MediaServerItem>> media_server_fetch_item(std::shared_ptr<MediaServerBackend> backend, std::string item_id,
                                                       RemoteCredentials credentials);

// A Jellyfin server's own segments of an item: GET MediaSegments/{id}, no query. Emby (every
// kind but exactly "jellyfin") gets an empty list without a request, and so does a 404 (a
// server without segments, or without the item). At most the first 128 server items are looked
// at. The caller bounds the time; dropping the fetch is its cancellation.
Task<Outcome<std::vector<MediaSegment>>> fetch_media_segments(std::shared_ptr<MediaServerBackend> backend,
                                                              RemoteCredentials credentials, std::string item_id,
                                                              std::optional<int64_t> duration_ms);

// ---- Chapter segments -----------------------------------------------------------------------

// How many chapters of an item are looked at (those with a negative start not counted).
inline constexpr size_t kChapterExaminationLimit = 256;

// The item's skip segments: the server's own segments merged over those derived from the
// item's chapters (none without an item), against the entry's duration. Never fails.
std::vector<MediaSegment> segments_from_chapters(std::string_view server_kind, const RemoteMediaEntry& entry,
                                                 const std::optional<MediaServerItem>& item,
                                                 const std::vector<MediaSegment>& server_segments);
// Marker pairs (IntroStart/IntroEnd, CreditsStart/CreditsEnd; credits without an end run to a
// known duration) merged over chapters named as an intro or the credits.
std::vector<MediaSegment> chapter_segments(const std::vector<ServerChapter>& chapters,
                                           std::optional<int64_t> duration_ms, bool is_jellyfin);
// The segment a start marker at `position` of the start-sorted chapters opens, or none.
std::optional<MediaSegment> chapter_marker_segment(const std::vector<ServerChapter>& sorted, size_t position,
                                                   std::optional<int64_t> duration_ms, bool is_jellyfin);
// Each unmarked chapter whose name names an intro or the credits, up to the next chapter's start
// (the last one up to a known duration).
std::vector<MediaSegment> chapter_name_segments(const std::vector<ServerChapter>& sorted,
                                                std::optional<int64_t> duration_ms);

// ---- Item operations ------------------------------------------------------------------------

// The largest position in milliseconds whose tick count fits a signed 64-bit integer.
inline constexpr int64_t kMaxReportPositionMs = 922337203685477;

// The payload of `item` (one entry), `episodes` and `continueWatching` (arrays of entries),
// `image` (the bytes as sent), `markPlayed` and `report` (empty). Any other operation is
// InvalidConfiguration. The operation is copied before the first wait.
Task<Outcome<std::string>> media_server_item_operation(const Operation& op, std::shared_ptr<MediaServerBackend> backend,
                                                       RemoteCredentials credentials);

// The request path of a report event ("Playing", "Playing/Progress", "Playing/Stopped", exact),
// or none.
std::optional<std::vector<std::string>> report_event_path(std::string_view event);
// The four pieces of an accepted image path (Items/{id}/Images/{Primary|Backdrop}, empty pieces
// dropped), or none.
std::optional<std::vector<std::string>> image_path_pieces(std::string_view path);
// The report body's members; its text is written with keys ascending by the request writer.
json::Value playback_report_body(const PlaybackReport& report, int64_t position_ms, bool paused);

}  // namespace zandrel::remote
