#pragma once
// Skip segments from the media servers: a Jellyfin server's media segments and a Plex item's
// markers, each turned into the library's segment record and validated against the media's
// duration before it reaches a resolve reply. Their JSON form is serialize_media_segment
// (records.h); the Plex marker's `final` value is read by deserialize_plex_marker_final
// (models.h).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "zandrel/remote_sources/models.h"
#include "zandrel/remote_sources/records.h"

namespace zandrel::remote {

// How many server segments or markers one resolve looks at.
inline constexpr size_t kSegmentExaminationLimit = 128;

// Intros and outros (type of five letters, any letter case) in server order; an outro is the
// credits, final when it ends at most 5000 ms before a known end. Every examined segment uses
// up one unit of `limit`, kept or not. The source is Jellyfin on Emby servers too.
std::vector<MediaSegment> jellyfin_media_segments(std::vector<JellyfinSegment> segments, size_t limit,
                                                  std::optional<int64_t> duration_ms);

// "intro" or "credits" exactly; validated against `preferred_duration_ms`, else the fallback.
std::optional<MediaSegment> plex_marker_segment(PlexMarker marker, std::optional<int64_t> preferred_duration_ms,
                                                std::optional<int64_t> fallback_duration_ms);

}  // namespace zandrel::remote
