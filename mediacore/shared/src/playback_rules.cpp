#include "zandrel/shared/playback_rules.h"

namespace zandrel::library {
std::optional<Segment> validate_media_segment(Segment, std::optional<int64_t>) { return std::nullopt; }
std::optional<SegmentKind> classify_chapter_title(std::string_view) { return std::nullopt; }
std::vector<Segment> merge_media_segments(const std::vector<Segment>&, const std::vector<Segment>&,
                                          std::optional<int64_t>) {
  return {};
}
void byte_ranges_to_time(const std::vector<ByteRange>&, uint64_t, int64_t, std::vector<TimeSpan>&) {}
std::vector<TimeSpan> buffered_time_ranges(std::optional<uint64_t>, const std::vector<ByteRange>&,
                                           std::optional<int64_t>, int64_t, int64_t) {
  return {};
}
}  // namespace zandrel::library
