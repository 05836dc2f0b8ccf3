// The records a player answers with before its control thread has written anything, and cached
// byte ranges as buffered media time.
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <utility>
#include <vector>

#include "zandrel/player/diagnostics.h"
#include "zandrel/player/player.h"
#include "zandrel/player/player_shared.h"
#include "zandrel/player/snapshot.h"
#include "zandrel/shared/diagnostics_log.h"
#include "zandrel/shared/library_log.h"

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

// A report copies what the player's records and the process's ring hold when it is built.
TEST(DiagnosticsReport, CopiesTheRecordsAndTheRing) {
  pl::SharedRecords records;
  const pl::MediaInfo info{"/media/a.mkv", 90000, {{1, "Intro", 0, 5000}}};
  records.last_media_info.with([&](auto& v) { v = info; });
  records.stats.with([](auto& s) {
    s.video_codec = "h264";
    s.rendered_frames = 42;
  });
  zandrel::diagnostics_log::install_diagnostics_log();
  zandrel::library_log::log(zandrel::library_log::Level::Debug, "zandrel::test", "before the report",
                            {zandrel::library_log::Field::integer("n", 7)});

  const pl::DiagnosticsReport report = pl::build_diagnostics_report(records);
  EXPECT_EQ(report.versions, pl::core_versions());
  EXPECT_EQ(report.versions.zandrel_version, "0.1.0");
  EXPECT_FALSE(report.versions.ffmpeg_version.empty());
  EXPECT_FALSE(report.versions.libplacebo_version.empty());
  EXPECT_EQ(report.system, "linux x86_64");
  EXPECT_EQ(report.media_info, info);
  EXPECT_EQ(report.stats, records.stats.copy());
  ASSERT_FALSE(report.logs.empty());
  const std::string& last = report.logs.back();
  EXPECT_EQ(last.substr(last.find(' ')), " DEBUG zandrel::test message=before the report n=7");

  records.last_media_info.with([](auto& v) { v.reset(); });
  EXPECT_EQ(pl::build_diagnostics_report(records).media_info, std::nullopt);
}

}  // namespace player_records_test
}  // namespace
