#pragma once
// The exported skip segments of one player window: the intro and credits intervals of the media
// it shows, and the decisions the host's position events lead to (what to offer, whether the
// automatic prompt may run, whether a requested skip still belongs to the timeline).

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "player_types.h"

namespace zandrel::player {

class SegmentPlayback : public ffi::RefCounted {
 public:
  static ffi::Ref<SegmentPlayback> ctor_new();

  // A new generation from the chapters of the stream as opened and the provider's segments;
  // true when the timeline holds at least one interval.
  bool replace(std::vector<ChapterInfo> chapters, std::vector<MediaSegment> provider,
               std::optional<int64_t> duration_ms);
  std::optional<SegmentAvailability> observe(int64_t position_ms, bool seeking, bool playing, bool auto_intro,
                                             bool auto_credits);
  // True only for the interval the last observe offered; the offer ends with the skip.
  bool consume(MediaSegment segment);

 private:
  std::mutex mutex_;
  std::optional<int64_t> last_position_ms_;
  std::optional<size_t> active_index_;
  std::vector<MediaSegment> timeline_;
  // 1 once skipped or entered by a backward jump: never automatic again in this generation.
  std::vector<uint8_t> handled_;
};

// The chapters whose titles name an intro or the credits, as validated segments, in order.
std::vector<MediaSegment> chapter_media_segments(const std::vector<ChapterInfo>& chapters,
                                                 std::optional<int64_t> duration_ms);

}  // namespace zandrel::player
