#include "zandrel/player/segment_playback.h"

#include <limits>
#include <utility>

#include "zandrel/shared/playback_rules.h"

namespace zandrel::player {

namespace {
namespace segment_playback_detail {

namespace rules = zandrel::library;

// Credits ending this close to the end of the media run to the end.
constexpr int64_t kFinalSlackMs = 5000;
// A step back of at most this much is playback jitter, not a seek.
constexpr int64_t kBackwardJumpMs = 100;

int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}
int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

rules::SegmentKind to_rule(MediaSegmentKind k) {
  return k == MediaSegmentKind::Credits ? rules::SegmentKind::Credits : rules::SegmentKind::Intro;
}
MediaSegmentKind to_wire(rules::SegmentKind k) {
  return k == rules::SegmentKind::Credits ? MediaSegmentKind::Credits : MediaSegmentKind::Intro;
}
rules::SegmentSource to_rule(MediaSegmentSource s) {
  switch (s) {
    case MediaSegmentSource::Jellyfin:
      return rules::SegmentSource::Jellyfin;
    case MediaSegmentSource::Emby:
      return rules::SegmentSource::Emby;
    case MediaSegmentSource::Plex:
      return rules::SegmentSource::Plex;
    case MediaSegmentSource::Chapter:
      break;
  }
  return rules::SegmentSource::Chapter;
}
MediaSegmentSource to_wire(rules::SegmentSource s) {
  switch (s) {
    case rules::SegmentSource::Jellyfin:
      return MediaSegmentSource::Jellyfin;
    case rules::SegmentSource::Emby:
      return MediaSegmentSource::Emby;
    case rules::SegmentSource::Plex:
      return MediaSegmentSource::Plex;
    case rules::SegmentSource::Chapter:
      break;
  }
  return MediaSegmentSource::Chapter;
}

rules::Segment to_rule(const MediaSegment& s) {
  return rules::Segment{to_rule(s.kind), s.start_ms, s.end_ms, to_rule(s.source), s.final_segment};
}
MediaSegment to_wire(const rules::Segment& s) {
  return MediaSegment{to_wire(s.kind), s.start_ms, s.end_ms, to_wire(s.source), s.final_segment};
}

std::vector<rules::Segment> to_rules(const std::vector<MediaSegment>& segments) {
  std::vector<rules::Segment> out;
  out.reserve(segments.size());
  for (const MediaSegment& s : segments) out.push_back(to_rule(s));
  return out;
}

}  // namespace segment_playback_detail
}  // namespace

std::vector<MediaSegment> chapter_media_segments(const std::vector<ChapterInfo>& chapters,
                                                 std::optional<int64_t> duration_ms) {
  using namespace segment_playback_detail;
  std::vector<MediaSegment> out;
  for (const ChapterInfo& c : chapters) {
    const std::optional<rules::SegmentKind> kind = rules::classify_chapter_title(c.title);
    if (!kind) continue;
    const bool final_segment =
        *kind == rules::SegmentKind::Credits && duration_ms && saturating_sub(*duration_ms, c.end_ms) <= kFinalSlackMs;
    const rules::Segment candidate{*kind, c.start_ms, c.end_ms, rules::SegmentSource::Chapter, final_segment};
    if (auto valid = rules::validate_media_segment(candidate, duration_ms)) out.push_back(to_wire(*valid));
  }
  return out;
}

ffi::Ref<SegmentPlayback> SegmentPlayback::ctor_new() { return ffi::Ref<SegmentPlayback>::make(); }

bool SegmentPlayback::replace(std::vector<ChapterInfo> chapters, std::vector<MediaSegment> provider,
                              std::optional<int64_t> duration_ms) {
  using namespace segment_playback_detail;
  // Built and sorted before the lock: position events of other threads never wait on it.
  const std::vector<MediaSegment> from_chapters = chapter_media_segments(chapters, duration_ms);
  const std::vector<rules::Segment> merged =
      rules::merge_media_segments(to_rules(provider), to_rules(from_chapters), duration_ms);
  std::vector<MediaSegment> timeline;
  timeline.reserve(merged.size());
  for (const rules::Segment& s : merged) timeline.push_back(to_wire(s));
  std::vector<uint8_t> handled(timeline.size(), 0);
  const bool any = !timeline.empty();

  // Swapped, so the last generation is freed after the lock is let go.
  std::lock_guard lock(mutex_);
  timeline_.swap(timeline);
  handled_.swap(handled);
  last_position_ms_.reset();
  active_index_.reset();
  return any;
}

std::optional<SegmentAvailability> SegmentPlayback::observe(int64_t position_ms, bool seeking, bool playing,
                                                            bool auto_intro, bool auto_credits) {
  using namespace segment_playback_detail;
  std::lock_guard lock(mutex_);
  active_index_.reset();
  // The position before a seek stays the reference, so landing inside an interval from
  // after it still counts as a backward jump.
  if (seeking) return std::nullopt;
  const std::optional<int64_t> previous = std::exchange(last_position_ms_, position_ms);
  size_t i = 0;
  while (i < timeline_.size() && !(timeline_[i].start_ms <= position_ms && position_ms < timeline_[i].end_ms)) ++i;
  if (i == timeline_.size()) return std::nullopt;
  if (previous && saturating_add(position_ms, kBackwardJumpMs) < *previous) handled_[i] = 1;
  active_index_ = i;
  const MediaSegment& segment = timeline_[i];
  const bool wanted = segment.kind == MediaSegmentKind::Credits ? auto_credits : auto_intro;
  return SegmentAvailability{segment, playing && wanted && handled_[i] == 0};
}

bool SegmentPlayback::consume(MediaSegment segment) {
  std::lock_guard lock(mutex_);
  if (!active_index_ || timeline_[*active_index_] != segment) return false;
  handled_[*active_index_] = 1;
  active_index_.reset();
  return true;
}

}  // namespace zandrel::player
