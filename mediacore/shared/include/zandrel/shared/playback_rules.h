#pragma once
// Stateless rules the player and the media-server clients share: skip segments (validation,
// merging, chapter titles that name an intro or the credits) and the buffered time ranges made
// of a cache's byte ranges and the read-ahead span.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace zandrel::library {

enum class SegmentKind { Intro, Credits };
enum class SegmentSource { Chapter, Jellyfin, Emby, Plex };

struct Segment {
  SegmentKind kind = SegmentKind::Intro;
  int64_t start_ms = 0;
  int64_t end_ms = 0;  // exclusive
  SegmentSource source = SegmentSource::Chapter;
  bool final_segment = false;
  bool operator==(const Segment&) const = default;
};

// The segment as it is to be used (end clipped to a known duration), or none when rejected.
std::optional<Segment> validate_media_segment(Segment segment, std::optional<int64_t> duration_ms);
std::optional<SegmentKind> classify_chapter_title(std::string_view title);
// Both lists validated, `first` winning overlaps of one kind, sorted by start then end.
std::vector<Segment> merge_media_segments(const std::vector<Segment>& first, const std::vector<Segment>& second,
                                          std::optional<int64_t> duration_ms);

struct TimeSpan {
  int64_t start_ms = 0;  // inclusive
  int64_t end_ms = 0;    // exclusive
  bool operator==(const TimeSpan&) const = default;
};
using ByteRange = std::pair<uint64_t, uint64_t>;

// Each byte range as media time: offset × duration ÷ size, exact, toward zero; the duration
// where that does not fit. `total_size` is not 0 and `duration_ms` positive.
void byte_ranges_to_time(const std::vector<ByteRange>& ranges, uint64_t total_size, int64_t duration_ms,
                         std::vector<TimeSpan>& out);
// The cached ranges (with a known size and duration) and the span, sorted and merged.
std::vector<TimeSpan> buffered_time_ranges(std::optional<uint64_t> total_size, const std::vector<ByteRange>& cached,
                                           std::optional<int64_t> duration_ms, int64_t span_start_ms,
                                           int64_t span_end_ms);

}  // namespace zandrel::library
