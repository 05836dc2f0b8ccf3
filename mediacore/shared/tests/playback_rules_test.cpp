// Skip segments, chapter titles and buffered time ranges: the rules the player and the media
// server clients share.
#include "zandrel/shared/playback_rules.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace zandrel::library;

namespace {

constexpr int64_t kMinute = 60000;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

Segment intro(int64_t s, int64_t e, SegmentSource src = SegmentSource::Jellyfin) {
  return Segment{SegmentKind::Intro, s, e, src, false};
}
Segment credits(int64_t s, int64_t e, bool final_segment = true, SegmentSource src = SegmentSource::Plex) {
  return Segment{SegmentKind::Credits, s, e, src, final_segment};
}

TEST(SegmentValidationTest, ClipsRejectsAndKeepsTheFinalFlagByTheRules) {
  struct Case {
    const char* what;
    Segment in;
    std::optional<int64_t> duration;
    std::optional<Segment> out;
  };
  const int64_t d20 = 20 * kMinute;
  const Case cases[] = {
      {"negative start", intro(-1, 1000), std::nullopt, std::nullopt},
      {"empty", intro(5000, 5000), std::nullopt, std::nullopt},
      {"backwards", intro(5000, 4000), std::nullopt, std::nullopt},
      {"credits past the end are clipped and stay final", credits(18 * kMinute, 22 * kMinute), d20,
       credits(18 * kMinute, d20)},
      {"ending 6 s early is not final", credits(17 * kMinute, d20 - 6000), d20,
       credits(17 * kMinute, d20 - 6000, false)},
      {"ending 5 s early is final", credits(17 * kMinute, d20 - 5000), d20, credits(17 * kMinute, d20 - 5000)},
      {"5001 ms early is not final", credits(17 * kMinute, d20 - 5001), d20, credits(17 * kMinute, d20 - 5001, false)},
      {"more than a third of ten minutes", intro(0, 250000), 10 * kMinute, std::nullopt},
      {"exactly a third", intro(0, 200000), 10 * kMinute, intro(0, 200000)},
      {"no duration: only the kind's limit", intro(0, 250000), std::nullopt, intro(0, 250000)},
      {"zero duration is unknown", intro(0, 250000), 0, intro(0, 250000)},
      {"negative duration is unknown", credits(0, 250000, true), -5, credits(0, 250000, true)},
      {"intro at its limit", intro(0, 300000), std::nullopt, intro(0, 300000)},
      {"intro a millisecond over", intro(0, 300001), std::nullopt, std::nullopt},
      {"credits at their limit", credits(0, 900000), std::nullopt, credits(0, 900000)},
      {"credits a millisecond over", credits(0, 900001), std::nullopt, std::nullopt},
      {"starting at the duration", credits(d20, d20 + 1000), d20, std::nullopt},
      {"starting after the duration", credits(d20 + 1, d20 + 1000), d20, std::nullopt},
      {"the largest end without a duration", intro(kMax - 10, kMax), std::nullopt, intro(kMax - 10, kMax)},
      {"a huge span is over every limit", credits(0, kMax), kMax, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_media_segment(c.in, c.duration), c.out) << c.what;
}

TEST(ChapterTitleTest, KeywordsAtTheStartFollowedByAWordEnd) {
  struct Case {
    std::string title;
    std::optional<SegmentKind> kind;
  };
  const Case cases[] = {
      {"Intro", SegmentKind::Intro},
      {"  OP \t", SegmentKind::Intro},
      {"Opening Credits", SegmentKind::Intro},
      {"op - song", SegmentKind::Intro},
      {"オープニング", SegmentKind::Intro},
      {"片头（完整版）", SegmentKind::Intro},
      {"Theme: Main", SegmentKind::Intro},
      {"INTRODUCTION", SegmentKind::Intro},
      {"\u3000Intro\u3000", SegmentKind::Intro},
      {"ED", SegmentKind::Credits},
      {"Ending Theme", SegmentKind::Credits},
      {"Next Episode Preview", SegmentKind::Credits},
      {"片尾", SegmentKind::Credits},
      {"End Credits", SegmentKind::Credits},
      {"credits more", SegmentKind::Credits},
      {"Outro\u2013Song", SegmentKind::Credits},
      {"preview\u2014next", SegmentKind::Credits},
      {"エンディング：曲", SegmentKind::Credits},
      {"OP1", std::nullopt},
      {"Episode 1", std::nullopt},
      {"credits\tmore", std::nullopt},
      {"The Intro", std::nullopt},
      {"Opened", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_chapter_title(c.title), c.kind) << c.title;
}

TEST(SegmentMergeTest, TheFirstListWinsOverlapsOfOneKindAndTheResultIsSorted) {
  // Same kind: the first list's intro wins.
  EXPECT_EQ(merge_media_segments({intro(0, 90000)}, {intro(30000, 120000, SegmentSource::Chapter)}, std::nullopt),
            (std::vector<Segment>{intro(0, 90000)}));
  // Different kinds overlap freely; sorted by start.
  EXPECT_EQ(merge_media_segments({credits(60000, 150000)}, {intro(0, 90000, SegmentSource::Chapter)}, std::nullopt),
            (std::vector<Segment>{intro(0, 90000, SegmentSource::Chapter), credits(60000, 150000)}));
  // Touching segments do not overlap; invalid ones are dropped before they can block others;
  // the clipped end decides overlaps; equal pairs keep their acceptance order.
  const int64_t d = 30 * kMinute;
  const std::vector<Segment> first = {intro(90000, 180000), intro(-5, 10), credits(d - 60000, d + 600000)};
  const std::vector<Segment> second = {intro(0, 90000, SegmentSource::Chapter), credits(d, d + 1000),
                                       credits(d - 60000, d, true, SegmentSource::Chapter),
                                       credits(d - 120000, d - 60000, false, SegmentSource::Emby)};
  EXPECT_EQ(merge_media_segments(first, second, d),
            (std::vector<Segment>{intro(0, 90000, SegmentSource::Chapter), intro(90000, 180000),
                                  credits(d - 120000, d - 60000, false, SegmentSource::Emby), credits(d - 60000, d)}));
  // Equal start and end: the stable sort keeps the first accepted ahead.
  EXPECT_EQ(merge_media_segments({credits(0, 1000)}, {intro(0, 1000)}, std::nullopt),
            (std::vector<Segment>{credits(0, 1000), intro(0, 1000)}));
}

TEST(BufferedRangesTest, CachedBytesAndTheSpanBecomeSortedMergedTime) {
  using R = std::vector<ByteRange>;
  using T = std::vector<TimeSpan>;
  struct Case {
    const char* what;
    std::optional<uint64_t> size;
    R cached;
    std::optional<int64_t> duration;
    int64_t span_start, span_end;
    T out;
  };
  const uint64_t u64max = std::numeric_limits<uint64_t>::max();
  const Case cases[] = {
      {"halves merge", 1000, {{500, 1000}, {0, 500}}, 60000, 0, 0, {{0, 60000}}},
      {"unknown size keeps only the span", std::nullopt, {{0, 500}}, 60000, 100, 200, {{100, 200}}},
      {"zero size", 0, {{0, 500}}, 60000, 100, 200, {{100, 200}}},
      {"unknown duration", 1000, {{0, 500}}, std::nullopt, 100, 200, {{100, 200}}},
      {"zero duration", 1000, {{0, 500}}, 0, 0, 0, {}},
      {"negative duration", 1000, {{0, 500}}, -1, 0, 0, {}},
      {"an empty span adds nothing", 1000, {}, 60000, 500, 500, {}},
      {"a backwards span adds nothing", 1000, {}, 60000, 600, 500, {}},
      {"a span inside a cached range disappears", 1000, {{0, 500}}, 60000, 1000, 2000, {{0, 30000}}},
      {"a span extends the range it starts in", 1000, {{0, 500}}, 60000, 20000, 40000, {{0, 40000}}},
      {"a one-millisecond gap keeps them apart", 1000, {{0, 500}}, 60000, 30001, 40000, {{0, 30000}, {30001, 40000}}},
      {"a lone zero-length range stays", 1000, {{900, 900}, {0, 100}}, 60000, 0, 0, {{0, 6000}, {54000, 54000}}},
      {"rounded toward zero", 3, {{1, 2}}, 1000, 0, 0, {{333, 666}}},
      {"exact in 128 bits", u64max, {{u64max / 2, u64max}}, kMax, 0, 0, {{kMax / 2, kMax}}},
      {"beyond the signed range becomes the duration", 10, {{0, 100}}, kMax, 0, 0, {{0, kMax}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(buffered_time_ranges(c.size, c.cached, c.duration, c.span_start, c.span_end), c.out) << c.what;
  }
}

TEST(BufferedRangesTest, ByteRangesMapInOrderWithoutFiltering) {
  std::vector<TimeSpan> out{{1, 2}};
  byte_ranges_to_time({{800, 200}, {0, 0}, {1000, 1000}}, 1000, 60000, out);
  EXPECT_EQ(out, (std::vector<TimeSpan>{{1, 2}, {48000, 12000}, {0, 0}, {60000, 60000}}));
}

}  // namespace
