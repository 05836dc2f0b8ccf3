// The records a player answers with before its control thread has written anything, and cached
// byte ranges as buffered media time.
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <utility>
#include <vector>

#include "zandrel/player/player_shared.h"
#include "zandrel/player/snapshot.h"

namespace pl = zandrel::player;

namespace {
namespace player_records_test {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

TEST(PlayerRecords, StartAtTheirInitialValues) {
  pl::PlayerSnapshot snapshot;
  snapshot.state = pl::PlaybackState::Idle;
  snapshot.volume = 1.0f;
  pl::PlaybackStats stats;
  stats.decode_mode = "software";
  stats.edr_headroom = 1.0;
  stats.active_quality_preset = pl::QualityPreset::Balanced;

  EXPECT_EQ(pl::initial_snapshot(), snapshot);
  EXPECT_EQ(pl::initial_stats(), stats);
  const pl::SharedRecords records;
  EXPECT_EQ(records.snapshot.copy(), snapshot);
  EXPECT_EQ(records.stats.copy(), stats);
  EXPECT_EQ(records.last_media_info.copy(), std::nullopt);
}

TEST(ByteRangesToTime, ScalesEachRangeInOrder) {
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  struct Case {
    const char* name;
    Ranges ranges;
    int64_t duration_ms;
    uint64_t size;
    std::vector<pl::TimeRange> expected;
  };
  const std::vector<Case> cases = {
      {"whole source", {{0, 1000}}, 10000, 1000, {{0, 10000}}},
      {"middle", {{250, 500}}, 10000, 1000, {{2500, 5000}}},
      {"order kept, not merged",
       {{500, 1000}, {0, 250}, {100, 300}},
       10000,
       1000,
       {{5000, 10000}, {0, 2500}, {1000, 3000}}},
      {"rounds toward zero", {{1, 2}}, 10, 3, {{3, 6}}},
      {"none", {}, 10000, 1000, {}},
      // 128-bit products: 64-bit arithmetic or doubles get these wrong.
      {"offsets and duration near the limits", {{kU64Max - 1, kU64Max}}, kI64Max, kU64Max, {{kI64Max - 1, kI64Max}}},
      {"half of the largest source", {{0, kU64Max / 2}}, kI64Max, kU64Max, {{0, kI64Max / 2}}},
      {"quotient just fits", {{uint64_t{1} << 62, (uint64_t{1} << 63) - 1}}, 1, 1, {{int64_t{1} << 62, kI64Max}}},
      {"quotient beyond int64 is the duration", {{uint64_t{1} << 63, kU64Max}}, 7, 1, {{7, 7}}},
      {"large source, end beyond int64", {{0, kU64Max}}, kI64Max, uint64_t{1} << 62, {{0, kI64Max}}},
  };
  for (const auto& c : cases) {
    // The list grows by one entry per range; what it held stays in front.
    std::vector<pl::TimeRange> out = {{-1, -2}};
    pl::byte_ranges_to_time(c.ranges, c.duration_ms, c.size, out);
    std::vector<pl::TimeRange> expected = {{-1, -2}};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(out, expected) << c.name;
  }
}

}  // namespace player_records_test
}  // namespace
