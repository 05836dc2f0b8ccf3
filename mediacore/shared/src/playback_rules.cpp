#include "zandrel/shared/playback_rules.h"

#include <algorithm>
#include <limits>

#include "zandrel/shared/unicode_text.h"

namespace zandrel::library {

namespace {
namespace segment_detail {

constexpr int64_t kIntroLimitMs = 300000;
constexpr int64_t kCreditsLimitMs = 900000;
// A segment ending this close to the end still runs to the end.
constexpr int64_t kFinalSlackMs = 5000;

int64_t saturating_length(int64_t start, int64_t end) {
  const __int128 d = static_cast<__int128>(end) - start;
  if (d > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (d < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

const char* const kIntroKeywords[] = {"intro", "introduction", "opening", "op", "theme", "片头", "オープニング"};
const char* const kCreditsKeywords[] = {"outro",        "ending",  "ed",   "credits",     "end credits",
                                        "next episode", "preview", "片尾", "エンディング"};

// Equal to the keyword, or the keyword followed by a character that ends a word in a title.
bool chapter_keyword_match(std::string_view title, std::string_view keyword) {
  if (title.substr(0, keyword.size()) != keyword) return false;
  if (title.size() == keyword.size()) return true;
  size_t at = keyword.size();
  switch (unicode::next_char(title, at)) {
    case ' ':
    case '(':
    case '-':
    case ':':
    case 0x2013:
    case 0x2014:
    case 0xFF08:
    case 0xFF1A:
      return true;
    default:
      return false;
  }
}

template <size_t N>
bool matches_any(std::string_view title, const char* const (&keywords)[N]) {
  return std::any_of(std::begin(keywords), std::end(keywords),
                     [&](const char* k) { return chapter_keyword_match(title, k); });
}

}  // namespace segment_detail
}  // namespace

std::optional<Segment> validate_media_segment(Segment segment, std::optional<int64_t> duration_ms) {
  using namespace segment_detail;
  const int64_t s = segment.start_ms;
  int64_t e = segment.end_ms;
  if (s < 0 || e <= s) return std::nullopt;
  if (duration_ms && *duration_ms > 0) {
    const int64_t d = *duration_ms;
    e = std::min(e, d);
    if (d - e > kFinalSlackMs) segment.final_segment = false;
    if (saturating_length(s, e) > d / 3) return std::nullopt;
  }
  const int64_t limit = segment.kind == SegmentKind::Intro ? kIntroLimitMs : kCreditsLimitMs;
  if (e <= s || saturating_length(s, e) > limit) return std::nullopt;
  segment.end_ms = e;
  return segment;
}

std::optional<SegmentKind> classify_chapter_title(std::string_view title) {
  using namespace segment_detail;
  const std::string normalised = unicode::lower_text(unicode::trim(title));
  if (matches_any(normalised, kIntroKeywords)) return SegmentKind::Intro;
  if (matches_any(normalised, kCreditsKeywords)) return SegmentKind::Credits;
  return std::nullopt;
}

std::vector<Segment> merge_media_segments(const std::vector<Segment>& first, const std::vector<Segment>& second,
                                          std::optional<int64_t> duration_ms) {
  std::vector<Segment> accepted;
  accepted.reserve(first.size() + second.size());
  const auto offer = [&](const Segment& candidate) {
    const std::optional<Segment> v = validate_media_segment(candidate, duration_ms);
    if (!v) return;
    // Touching segments do not overlap; segments of different kinds may.
    const bool conflict = std::any_of(accepted.begin(), accepted.end(), [&](const Segment& a) {
      return a.kind == v->kind && a.start_ms < v->end_ms && v->start_ms < a.end_ms;
    });
    if (!conflict) accepted.push_back(*v);
  };
  for (const Segment& s : first) offer(s);
  for (const Segment& s : second) offer(s);
  std::stable_sort(accepted.begin(), accepted.end(), [](const Segment& a, const Segment& b) {
    return a.start_ms != b.start_ms ? a.start_ms < b.start_ms : a.end_ms < b.end_ms;
  });
  return accepted;
}

void byte_ranges_to_time(const std::vector<ByteRange>& ranges, uint64_t total_size, int64_t duration_ms,
                         std::vector<TimeSpan>& out) {
  // offset < 2^64 and duration < 2^63: the product fits a signed 128-bit value.
  const auto at = [&](uint64_t offset) -> int64_t {
    const __int128 t = static_cast<__int128>(offset) * duration_ms / static_cast<__int128>(total_size);
    return t > std::numeric_limits<int64_t>::max() ? duration_ms : static_cast<int64_t>(t);
  };
  for (const auto& [start, end] : ranges) out.push_back(TimeSpan{at(start), at(end)});
}

std::vector<TimeSpan> buffered_time_ranges(std::optional<uint64_t> total_size, const std::vector<ByteRange>& cached,
                                           std::optional<int64_t> duration_ms, int64_t span_start_ms,
                                           int64_t span_end_ms) {
  std::vector<TimeSpan> spans;
  spans.reserve(cached.size() + 1);
  if (total_size && *total_size != 0 && duration_ms && *duration_ms > 0) {
    byte_ranges_to_time(cached, *total_size, *duration_ms, spans);
  }
  if (span_start_ms < span_end_ms) spans.push_back(TimeSpan{span_start_ms, span_end_ms});
  // By start only: equal starts keep the cached ranges ahead of the span.
  std::stable_sort(spans.begin(), spans.end(),
                   [](const TimeSpan& a, const TimeSpan& b) { return a.start_ms < b.start_ms; });
  std::vector<TimeSpan> out;
  out.reserve(spans.size());
  for (const TimeSpan& s : spans) {
    if (!out.empty() && out.back().end_ms >= s.start_ms) {
      out.back().end_ms = std::max(out.back().end_ms, s.end_ms);
    } else {
      out.push_back(s);
    }
  }
  return out;
}

}  // namespace zandrel::library
