// Window settings and the covered-range set the scheduler plans recognition windows over.
#include "zandrel/ai_subtitles/coverage.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace zandrel {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(WindowConfigTest, BringsEveryFieldIntoItsRange) {
  struct Case {
    int64_t window, overlap, lookahead;
    float silence;
    WindowConfig expected;
  };
  const float nan = std::nanf("");
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Case> cases = {
      {0, 100000, 0, nan, {250, 125, 1, 0.002f}},
      {250, 125, 1, 0.5f, {250, 125, 1, 0.5f}},
      {251, 125, 2, 0.1f, {251, 125, 2, 0.1f}},
      {251, 126, 2, 0.1f, {251, 125, 2, 0.1f}},  // at most half of the window, rounded down
      {70000, -5, 99, 3.0f, {60000, 0, 12, 1.0f}},
      {60000, 30000, 12, -0.5f, {60000, 30000, 12, 0.0f}},
      {30000, 15001, 3, inf, {30000, 15000, 3, 0.002f}},  // +inf is not finite: the default
      {30000, 2000, 3, -inf, {30000, 2000, 3, 0.002f}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_window_config(c.window, c.overlap, c.lookahead, c.silence), c.expected)
        << c.window << " " << c.overlap << " " << c.lookahead << " " << c.silence;
  }
}

TEST(CoverageTest, InsertMergesOverlappingAndTouchingRanges) {
  struct Case {
    std::vector<AiRange> inserts;
    std::vector<AiRange> expected;
  };
  const std::vector<Case> cases = {
      {{{10, 20}, {20, 30}}, {{10, 30}}},
      {{{10, 20}, {5, 10}}, {{5, 20}}},
      {{{10, 20}, {21, 30}}, {{10, 20}, {21, 30}}},
      {{{10, 20}, {30, 30}, {40, 35}}, {{10, 20}}},
      {{{10, 20}, {30, 40}, {150, 160}, {0, 100}}, {{0, 100}, {150, 160}}},
      {{{50, 60}, {10, 20}, {30, 40}, {15, 35}}, {{10, 40}, {50, 60}}},
      {{{-20, -10}, {-5, 0}}, {{-20, -10}, {-5, 0}}},
  };
  for (const Case& c : cases) {
    Coverage cov;
    for (const AiRange& r : c.inserts) cov.insert(r.start, r.end);
    EXPECT_EQ(cov.ranges(), c.expected);
  }
}

TEST(CoverageTest, LengthSaturatesInsteadOfWrapping) {
  Coverage cov;
  EXPECT_EQ(cov.length(), 0);
  cov.insert(0, 10);
  cov.insert(20, 25);
  EXPECT_EQ(cov.length(), 15);
  Coverage whole;
  whole.insert(kMin, kMax);
  EXPECT_EQ(whole.length(), kMax);
}

TEST(CoverageTest, NextWindowStartsAtTheFirstGapAndReachesBackByTheOverlap) {
  struct Case {
    std::vector<AiRange> covered;
    int64_t anchor, limit, duration;
    std::optional<AiRange> expected;
  };
  const WindowConfig config = normalize_window_config(30000, 2000, 3, 0.01f);
  const std::vector<Case> cases = {
      {{}, 5000, 60000, 100000, AiRange{5000, 35000}},
      {{}, 5000, 60000, 20000, AiRange{5000, 20000}},  // never past the duration
      {{}, 20000, 60000, 20000, std::nullopt},
      {{}, 60000, 60000, 100000, std::nullopt},
      {{{0, 30000}}, 10000, 100000, 100000, AiRange{28000, 58000}},
      {{{0, 30000}}, 29000, 100000, 100000, AiRange{29000, 59000}},  // never before the anchor
      {{{0, 30000}}, 30000, 100000, 100000, AiRange{30000, 60000}},
      {{{0, 30000}}, 35000, 100000, 100000, AiRange{35000, 65000}},
      // The limit is tested on the first uncovered position, before the back-off.
      {{{0, 30000}}, 10000, 30000, 100000, std::nullopt},
      {{{0, 1000}, {29000, 30000}}, 29500, 100000, 100000, AiRange{29500, 59500}},
      // An anchor in a gap starts the window there.
      {{{0, 1000}, {1500, 30000}}, 1200, 100000, 100000, AiRange{1200, 31200}},
  };
  for (const Case& c : cases) {
    Coverage cov;
    for (const AiRange& r : c.covered) cov.insert(r.start, r.end);
    EXPECT_EQ(cov.next_window(c.anchor, c.limit, c.duration, config), c.expected)
        << "anchor " << c.anchor << " limit " << c.limit << " duration " << c.duration;
  }
}

TEST(CoverageTest, NextWindowEndSaturatesNearTheLargestTime) {
  Coverage cov;
  const WindowConfig config = normalize_window_config(30000, 0, 1, 0.01f);
  EXPECT_EQ(cov.next_window(kMax - 10, kMax, kMax, config), (AiRange{kMax - 10, kMax}));
}

}  // namespace
}  // namespace zandrel
