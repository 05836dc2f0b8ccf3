// Skip segments from Jellyfin media segments and Plex markers.
#include "zandrel/remote_sources/segments.h"

#include <algorithm>

#include "zandrel/shared/saturating.h"

namespace zandrel::remote {

namespace segments_detail {

constexpr int64_t kTicksPerMs = 10000;
constexpr int64_t kFinalWithinMs = 5000;

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace segments_detail

std::vector<MediaSegment> jellyfin_media_segments(std::vector<JellyfinSegment> segments, size_t limit,
                                                  std::optional<int64_t> duration_ms) {
  using namespace segments_detail;
  std::vector<MediaSegment> out;
  const size_t examined = std::min(limit, segments.size());
  for (size_t i = 0; i < examined; ++i) {
    const JellyfinSegment& s = segments[i];
    const bool intro = ascii_iequals(s.type, "intro");
    if (!intro && !ascii_iequals(s.type, "outro")) continue;
    if (s.startticks < 0 || s.startticks >= s.endticks) continue;
    MediaSegment m;
    m.kind = intro ? MediaSegmentKind::Intro : MediaSegmentKind::Credits;
    m.start_ms = s.startticks / kTicksPerMs;
    m.end_ms = s.endticks / kTicksPerMs;
    m.source = MediaSegmentSource::Jellyfin;
    m.final_segment = !intro && duration_ms && sub_sat(*duration_ms, m.end_ms) <= kFinalWithinMs;
    if (auto kept = validate_media_segment(m, duration_ms)) out.push_back(*kept);
  }
  return out;
}

std::optional<MediaSegment> plex_marker_segment(PlexMarker marker, std::optional<int64_t> preferred_duration_ms,
                                                std::optional<int64_t> fallback_duration_ms) {
  MediaSegment m;
  if (marker.type == "intro") {
    m.kind = MediaSegmentKind::Intro;
  } else if (marker.type == "credits") {
    m.kind = MediaSegmentKind::Credits;
  } else {
    return std::nullopt;
  }
  m.start_ms = marker.startTimeOffset;
  m.end_ms = marker.endTimeOffset;
  m.source = MediaSegmentSource::Plex;
  m.final_segment = marker.final;
  return validate_media_segment(m, preferred_duration_ms ? preferred_duration_ms : fallback_duration_ms);
}

}  // namespace zandrel::remote
