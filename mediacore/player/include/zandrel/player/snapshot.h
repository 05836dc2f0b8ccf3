#pragma once
// Cached byte ranges as buffered media time.

#include <cstdint>
#include <utility>
#include <vector>

#include "player_types.h"

namespace zandrel::player {

// Appends (start × duration ÷ size, end × duration ÷ size) per range, in order; a quotient beyond
// int64 becomes the duration. Callers pass a positive duration and size.
void byte_ranges_to_time(const std::vector<std::pair<uint64_t, uint64_t>>& ranges, int64_t duration_ms, uint64_t size,
                         std::vector<TimeRange>& out);

}  // namespace zandrel::player
