#include "zandrel/player/snapshot.h"

#include <limits>

#include "zandrel/player/player_shared.h"

namespace zandrel::player {

PlayerSnapshot initial_snapshot() {
  PlayerSnapshot s;
  s.state = PlaybackState::Idle;
  s.position_ms = 0;
  s.duration_ms = std::nullopt;
  s.seeking = false;
  s.buffering = false;
  s.buffered_ms = 0;
  s.volume = 1.0f;
  s.muted = false;
  s.secondary_subtitle_id = std::nullopt;
  return s;
}

PlaybackStats initial_stats() {
  PlaybackStats s;  // counters, sizes, rates and ratios start at 0, the texts absent
  s.decode_mode = "software";
  s.edr_headroom = 1.0;
  s.active_quality_preset = QualityPreset::Balanced;
  return s;
}

void byte_ranges_to_time(const std::vector<std::pair<uint64_t, uint64_t>>& ranges, int64_t duration_ms, uint64_t size,
                         std::vector<TimeRange>& out) {
  // An unsigned 64-bit offset times a signed 64-bit duration always fits in signed 128 bits.
  const auto to_ms = [&](uint64_t offset) -> int64_t {
    if (size == 0) return duration_ms;
    const __int128 product = static_cast<__int128>(offset) * static_cast<__int128>(duration_ms);
    const __int128 quotient = product / static_cast<__int128>(size);
    if (quotient > std::numeric_limits<int64_t>::max() || quotient < std::numeric_limits<int64_t>::min()) {
      return duration_ms;
    }
    return static_cast<int64_t>(quotient);
  };
  out.reserve(out.size() + ranges.size());
  for (const auto& [start, end] : ranges) out.push_back(TimeRange{to_ms(start), to_ms(end)});
}

}  // namespace zandrel::player
