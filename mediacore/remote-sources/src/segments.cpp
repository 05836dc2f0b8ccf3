// Skip segments from Jellyfin media segments, Plex markers and Jellyfin/Emby chapters.
#include "zandrel/remote_sources/segments.h"

#include <algorithm>

#include "zandrel/remote_sources/media_server_operations.h"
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

// Truncating toward zero; chapter starts reach here non-negative.
int64_t ticks_to_ms(int64_t ticks) { return ticks / kTicksPerMs; }

bool credits_final(MediaSegmentKind kind, int64_t end_ms, std::optional<int64_t> duration_ms) {
  return kind == MediaSegmentKind::Credits && duration_ms && sub_sat(*duration_ms, end_ms) <= kFinalWithinMs;
}

struct MarkerPair {
  std::string_view start;
  std::string_view end;
  MediaSegmentKind kind;
};
constexpr MarkerPair kMarkerPairs[] = {{"IntroStart", "IntroEnd", MediaSegmentKind::Intro},
                                       {"CreditsStart", "CreditsEnd", MediaSegmentKind::Credits}};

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

std::optional<MediaSegment> chapter_marker_segment(const std::vector<ServerChapter>& sorted, size_t position,
                                                   std::optional<int64_t> duration_ms, bool is_jellyfin) {
  using namespace segments_detail;
  if (position >= sorted.size()) return std::nullopt;
  const ServerChapter& chapter = sorted[position];
  if (!chapter.markertype) return std::nullopt;
  const MarkerPair* pair = nullptr;
  for (const auto& p : kMarkerPairs) {
    if (*chapter.markertype == p.start) pair = &p;
  }
  if (!pair) return std::nullopt;
  std::optional<int64_t> end_ms;
  for (size_t j = position + 1; j < sorted.size(); ++j) {
    if (sorted[j].markertype && *sorted[j].markertype == pair->end) {
      end_ms = ticks_to_ms(sorted[j].startpositionticks);
      break;
    }
  }
  // Credits without their end run to the end of the video; an intro has no such default.
  if (!end_ms && pair->kind == MediaSegmentKind::Credits) end_ms = duration_ms;
  if (!end_ms) return std::nullopt;
  MediaSegment m;
  m.kind = pair->kind;
  m.start_ms = ticks_to_ms(chapter.startpositionticks);
  m.end_ms = *end_ms;
  m.source = is_jellyfin ? MediaSegmentSource::Jellyfin : MediaSegmentSource::Emby;
  m.final_segment = credits_final(m.kind, m.end_ms, duration_ms);
  return validate_media_segment(m, duration_ms);
}

std::vector<MediaSegment> chapter_name_segments(const std::vector<ServerChapter>& sorted,
                                                std::optional<int64_t> duration_ms) {
  using namespace segments_detail;
  std::vector<MediaSegment> out;
  for (size_t i = 0; i < sorted.size(); ++i) {
    const ServerChapter& chapter = sorted[i];
    if (chapter.markertype || !chapter.name) continue;
    const std::optional<int64_t> end_ms =
        i + 1 < sorted.size() ? std::optional<int64_t>(ticks_to_ms(sorted[i + 1].startpositionticks)) : duration_ms;
    if (!end_ms) continue;
    const auto kind = library::classify_chapter_title(*chapter.name);
    if (!kind) continue;
    MediaSegment m;
    m.kind = *kind;
    m.start_ms = ticks_to_ms(chapter.startpositionticks);
    m.end_ms = *end_ms;
    m.source = MediaSegmentSource::Chapter;
    m.final_segment = credits_final(m.kind, m.end_ms, duration_ms);
    if (auto kept = validate_media_segment(m, duration_ms)) out.push_back(*kept);
  }
  return out;
}

std::vector<MediaSegment> chapter_segments(const std::vector<ServerChapter>& chapters,
                                           std::optional<int64_t> duration_ms, bool is_jellyfin) {
  std::vector<ServerChapter> sorted;
  sorted.reserve(std::min(chapters.size(), kChapterExaminationLimit));
  for (const auto& c : chapters) {
    if (c.startpositionticks < 0) continue;
    if (sorted.size() == kChapterExaminationLimit) break;
    sorted.push_back(c);
  }
  std::stable_sort(sorted.begin(), sorted.end(), [](const ServerChapter& a, const ServerChapter& b) {
    return a.startpositionticks < b.startpositionticks;
  });
  std::vector<MediaSegment> markers;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (auto m = chapter_marker_segment(sorted, i, duration_ms, is_jellyfin)) markers.push_back(*m);
  }
  return library::merge_media_segments(markers, chapter_name_segments(sorted, duration_ms), duration_ms);
}

std::vector<MediaSegment> segments_from_chapters(std::string_view server_kind, const RemoteMediaEntry& entry,
                                                 const std::optional<MediaServerItem>& item,
                                                 const std::vector<MediaSegment>& server_segments) {
  std::vector<MediaSegment> from_chapters;
  if (item) {
    std::optional<int64_t> duration_ms;
    if (item->runtimeticks) duration_ms = std::max<int64_t>(0, segments_detail::ticks_to_ms(*item->runtimeticks));
    from_chapters = chapter_segments(item->chapters, duration_ms, server_kind == "jellyfin");
  }
  return library::merge_media_segments(server_segments, from_chapters, entry.durationMs);
}

}  // namespace zandrel::remote
