#include "zandrel/ai_subtitles/coverage.h"

#include <algorithm>
#include <cmath>

namespace zandrel {

WindowConfig normalize_window_config(int64_t window, int64_t overlap, int64_t lookahead, float silence) {
  WindowConfig c;
  c.window = window < 251 ? 250 : std::min<int64_t>(window, 60000);
  c.overlap = overlap < 0 ? 0 : std::min(overlap, c.window / 2);
  c.lookahead = lookahead < 2 ? 1 : std::min<int64_t>(lookahead, 12);
  c.silence = std::isfinite(silence) ? std::min(std::max(silence, 0.0f), 1.0f) : 0.002f;
  return c;
}

void Coverage::insert(int64_t start, int64_t end) {
  if (start >= end) return;
  auto first =
      std::lower_bound(ranges_.begin(), ranges_.end(), start, [](const AiRange& r, int64_t s) { return r.end < s; });
  auto last = first;
  while (last != ranges_.end() && last->start <= end) {
    start = std::min(start, last->start);
    end = std::max(end, last->end);
    ++last;
  }
  if (first == last) {
    ranges_.insert(first, AiRange{start, end});
    return;
  }
  *first = AiRange{start, end};
  ranges_.erase(first + 1, last);
}

int64_t Coverage::length() const {
  int64_t total = 0;
  for (const auto& r : ranges_) total = saturating_add(total, saturating_sub(r.end, r.start));
  return total;
}

int64_t Coverage::first_uncovered(int64_t from) const {
  auto it =
      std::upper_bound(ranges_.begin(), ranges_.end(), from, [](int64_t p, const AiRange& r) { return p < r.end; });
  int64_t p = from;
  for (; it != ranges_.end() && it->start <= p; ++it) p = it->end;
  return p;
}

std::optional<AiRange> Coverage::next_window(int64_t anchor, int64_t limit, int64_t duration,
                                             const WindowConfig& config) const {
  // Skip the ranges that end at or before the anchor, then walk the ones that cover p.
  auto it =
      std::upper_bound(ranges_.begin(), ranges_.end(), anchor, [](int64_t p, const AiRange& r) { return p < r.end; });
  int64_t p = anchor;
  const AiRange* ends_at_p = nullptr;
  for (; it != ranges_.end() && it->start <= p; ++it) {
    p = it->end;
    ends_at_p = &*it;
  }
  if (p >= limit) return std::nullopt;
  // Ranges never touch, so only the last walked range can end exactly at p.
  if (ends_at_p) p = std::max({saturating_sub(p, config.overlap), ends_at_p->start, anchor});
  const int64_t end = std::min(duration, saturating_add(p, config.window));
  if (p < end) return AiRange{p, end};
  return std::nullopt;
}

}  // namespace zandrel
