// Skip segments through the C exports of the dlopen-ed library, as a player window's host uses
// them: the timeline a replace builds, what each position event offers and whether the automatic
// prompt may run, which skips consume accepts, the wire form, and argument buffers that do not
// decode.
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store_host.h"

using namespace store_host;
namespace pl = zandrel::player;

namespace {
namespace segment_abi {

using Kind = pl::MediaSegmentKind;
using Source = pl::MediaSegmentSource;
using Chapters = std::vector<pl::ChapterInfo>;
using Segments = std::vector<pl::MediaSegment>;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

pl::MediaSegment intro(int64_t s, int64_t e, Source src = Source::Jellyfin) { return {Kind::Intro, s, e, src, false}; }
pl::MediaSegment credits(int64_t s, int64_t e, bool final_segment, Source src = Source::Plex) {
  return {Kind::Credits, s, e, src, final_segment};
}
pl::ChapterInfo chapter(const char* title, int64_t s, int64_t e) { return {7, title, s, e}; }

struct Probe {
  int64_t position;
  std::optional<pl::MediaSegment> offered;
};

// One object per test, freed after it; each call hands over a reference cloned for it.
class SegmentPlaybackAbiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Status st;
    handle_ = player().hostbind_player_fn_constructor_segmentplayback_new(&st);
    ASSERT_EQ(st.code(), 0) << st.message();
    ASSERT_NE(handle_, 0u);
  }
  void TearDown() override {
    Status st;
    player().hostbind_player_fn_free_segmentplayback(handle_, &st);
    EXPECT_EQ(st.code(), 0);
  }
  uint64_t call() {
    Status st;
    uint64_t h = player().hostbind_player_fn_clone_segmentplayback(handle_, &st);
    EXPECT_EQ(st.code(), 0);
    return h;
  }

  bool replace(const Chapters& chapters, const Segments& provider, std::optional<int64_t> duration) {
    Status st;
    int8_t r = player().hostbind_player_fn_method_segmentplayback_replace(
        call(), value_buf(chapters), value_buf(provider), value_buf(duration), &st);
    EXPECT_EQ(st.code(), 0) << st.message();
    EXPECT_TRUE(r == 0 || r == 1) << int(r);
    return r == 1;
  }
  std::optional<pl::SegmentAvailability> observe(int64_t position, bool seeking, bool playing, bool auto_intro,
                                                 bool auto_credits) {
    Status st;
    HostbindBuffer b = player().hostbind_player_fn_method_segmentplayback_observe(call(), position, seeking, playing,
                                                                                  auto_intro, auto_credits, &st);
    EXPECT_EQ(st.code(), 0) << st.message();
    return take_value<std::optional<pl::SegmentAvailability>>(b);
  }
  // A playing position event with both automatic skips on.
  std::optional<pl::SegmentAvailability> play(int64_t position) { return observe(position, false, true, true, true); }
  bool consume(const pl::MediaSegment& segment) {
    Status st;
    int8_t r = player().hostbind_player_fn_method_segmentplayback_consume(call(), value_buf(segment), &st);
    EXPECT_EQ(st.code(), 0) << st.message();
    return r == 1;
  }

  // Paused events (nothing automatic, nothing handled) at rising positions: what each offers.
  void expect_offers(const std::vector<Probe>& probes) {
    for (const Probe& p : probes) {
      SCOPED_TRACE(p.position);
      auto got = observe(p.position, false, false, true, true);
      if (!p.offered) {
        EXPECT_EQ(got, std::nullopt);
        continue;
      }
      ASSERT_TRUE(got);
      EXPECT_EQ(got->segment, *p.offered);
      EXPECT_FALSE(got->automatic);
    }
  }

  uint64_t handle_ = 0;
};

TEST_F(SegmentPlaybackAbiTest, ReplaceBuildsTheValidatedTimelineProviderFirst) {
  struct Case {
    const char* what;
    Chapters chapters;
    Segments provider;
    std::optional<int64_t> duration;
    bool any;
    std::vector<Probe> probes;
  };
  const int64_t d = 3000000;
  const Case cases[] = {
      {"no duration: no clipping, no third rule, no final chapter, provider flags kept",
       {chapter("Opening", 0, 300000), chapter("Chapter 2", 300000, 400000), chapter("End Credits", 1000000, 1900000)},
       {credits(400000, 500000, true), intro(600000, 600100)},
       std::nullopt,
       true,
       {{0, intro(0, 300000, Source::Chapter)},
        {299999, intro(0, 300000, Source::Chapter)},
        {300000, std::nullopt},
        {400000, credits(400000, 500000, true)},
        {600000, intro(600000, 600100)},
        {1899999, credits(1000000, 1900000, false, Source::Chapter)},
        {1900000, std::nullopt}}},
      {"an intro chapter over 300000 ms is dropped; 900000 ms of credits within a third are kept",
       {chapter("intro", 0, 300001), chapter("Credits", 2100000, 3000000)},
       {},
       d,
       true,
       {{0, std::nullopt}, {2100000, credits(2100000, 3000000, true, Source::Chapter)}}},
      {"credits longer than a third of the duration are dropped",
       {chapter("Credits", 1700000, 2600000)},
       {},
       2600000,
       false,
       {{1700000, std::nullopt}}},
      {"a credits chapter past the duration is clipped to it and final",
       {chapter("ending - part 2", d - 60000, d + 60000)},
       {},
       d,
       true,
       {{d - 60000, credits(d - 60000, d, true, Source::Chapter)}, {d, std::nullopt}}},
      {"provider credits ending 5001 ms before the end lose the flag",
       {},
       {credits(d - 65001, d - 5001, true, Source::Emby)},
       d,
       true,
       {{d - 65001, credits(d - 65001, d - 5001, false, Source::Emby)}}},
      {"provider credits ending 5000 ms before the end keep it",
       {},
       {credits(d - 65000, d - 5000, true, Source::Emby)},
       d,
       true,
       {{d - 65000, credits(d - 65000, d - 5000, true, Source::Emby)}}},
      {"chapter credits are final only within 5000 ms of the end",
       {chapter("ED", d - 200000, d - 100001), chapter("Preview", d - 65000, d - 5000)},
       {},
       d,
       true,
       {{d - 200000, credits(d - 200000, d - 100001, false, Source::Chapter)},
        {d - 65000, credits(d - 65000, d - 5000, true, Source::Chapter)}}},
      {"provider credits win over overlapping chapter credits",
       {chapter("Credits", 5000, 20000)},
       {credits(0, 10000, false)},
       std::nullopt,
       true,
       {{5000, credits(0, 10000, false)}, {10000, std::nullopt}}},
      {"touching intervals of one kind are both kept",
       {chapter("Credits", 10000, 20000)},
       {credits(0, 10000, false)},
       std::nullopt,
       true,
       {{9999, credits(0, 10000, false)}, {10000, credits(10000, 20000, false, Source::Chapter)}}},
      {"an earlier provider interval wins; an intro and credits may overlap; sorted by start, then end",
       {chapter("OP", 0, 20000)},
       {intro(30000, 60000), intro(10000, 35000, Source::Plex), credits(25000, 50000, false), intro(70000, 90000),
        credits(70000, 80000, false)},
       std::nullopt,
       true,
       {{0, intro(0, 20000, Source::Chapter)},
        {10000, intro(0, 20000, Source::Chapter)},
        {20000, std::nullopt},
        {25000, credits(25000, 50000, false)},
        {30000, credits(25000, 50000, false)},
        {50000, intro(30000, 60000)},
        {60000, std::nullopt},
        {70000, credits(70000, 80000, false)},
        {80000, intro(70000, 90000)},
        {90000, std::nullopt}}},
      {"nothing at all", {}, {}, d, false, {{0, std::nullopt}, {kMax, std::nullopt}}},
      {"only invalid candidates",
       {chapter("Chapter 1", 0, 10000), chapter("Intro", 5000, 5000)},
       {intro(-1, 1000), credits(200, 100, true)},
       std::nullopt,
       false,
       {{0, std::nullopt}, {150, std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(replace(c.chapters, c.provider, c.duration), c.any);
    expect_offers(c.probes);
  }
}

TEST_F(SegmentPlaybackAbiTest, ObserveDecidesWhatIsOfferedAndWhatIsAutomatic) {
  struct Step {
    int64_t position;
    bool seeking = false;
    bool playing = true;
    bool auto_intro = true;
    bool auto_credits = true;
    std::optional<bool> automatic = std::nullopt;  // none: nothing offered
  };
  const pl::MediaSegment op = intro(10000, 40000);
  const pl::MediaSegment ed = credits(100000, 130000, true);
  const pl::MediaSegment late = intro(kMax - 1000, kMax);
  const auto at = [&](int64_t position) { return position < 100000 ? op : position < 200000 ? ed : late; };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"playing into the intro from before it",
       {{5000}, {.position = 10000, .automatic = true}, {.position = 39999, .automatic = true}, {40000}}},
      {"a seek back from after the intro leaves it manual; the position before the seek counts",
       {{50000},
        {.position = 30000, .seeking = true},
        {.position = 20000, .seeking = true},
        {.position = 20000, .automatic = false},
        {.position = 30000, .automatic = false}}},
      {"a step back of exactly 100 ms is no jump, 101 ms is",
       {{.position = 20100, .automatic = true},
        {.position = 20000, .automatic = true},
        {.position = 19899, .automatic = false}}},
      {"a jump back inside the interval",
       {{.position = 35000, .automatic = true}, {.position = 12000, .automatic = false}}},
      {"a jump back that lands outside marks nothing", {{50000}, {5000}, {.position = 10000, .automatic = true}}},
      {"paused is never automatic and handles nothing",
       {{.position = 10000, .playing = false, .automatic = false},
        {.position = 20000, .playing = false, .automatic = false},
        {.position = 20001, .automatic = true}}},
      {"each kind follows its own setting",
       {{.position = 20000, .auto_intro = false, .automatic = false},
        {.position = 20001, .auto_credits = false, .automatic = true},
        {.position = 100000, .auto_credits = false, .automatic = false},
        {.position = 100001, .auto_intro = false, .automatic = true}}},
      {"a step forward to the largest positions is no jump; back from there is",
       {{0}, {.position = kMax - 10, .automatic = true}, {.position = 10000, .automatic = false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(replace({}, {late, ed, op}, std::nullopt));
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.position);
      auto got = observe(s.position, s.seeking, s.playing, s.auto_intro, s.auto_credits);
      ASSERT_EQ(got.has_value(), s.automatic.has_value());
      if (!got) continue;
      EXPECT_EQ(got->segment, at(s.position));
      EXPECT_EQ(got->automatic, *s.automatic);
    }
  }
  // Manual control lasts until the next generation only.
  ASSERT_TRUE(replace({}, {op}, std::nullopt));
  play(50000);
  EXPECT_EQ(play(20000), (pl::SegmentAvailability{op, false}));
  EXPECT_EQ(play(21000), (pl::SegmentAvailability{op, false}));
  ASSERT_TRUE(replace({}, {op}, std::nullopt));
  EXPECT_EQ(play(20000), (pl::SegmentAvailability{op, true}));
}

TEST_F(SegmentPlaybackAbiTest, ConsumeAcceptsOnlyTheIntervalTheLastEventOffered) {
  const int64_t d = 1200000;
  // Stored clipped to the duration: the unclipped chapter is not the offered interval.
  const pl::MediaSegment stored = credits(d - 60000, d, true, Source::Chapter);
  const Chapters chapters = {chapter("Opening", 0, 90000), chapter("Credits", d - 60000, d + 5000)};
  const pl::MediaSegment op = intro(0, 90000, Source::Chapter);
  ASSERT_TRUE(replace(chapters, {}, d));
  EXPECT_FALSE(consume(op)) << "nothing offered yet";

  ASSERT_TRUE(play(1000));
  pl::MediaSegment wrong_source = op;
  wrong_source.source = Source::Jellyfin;
  pl::MediaSegment wrong_end = op;
  wrong_end.end_ms += 1;
  pl::MediaSegment wrong_flag = op;
  wrong_flag.final_segment = true;
  pl::MediaSegment wrong_kind = op;
  wrong_kind.kind = Kind::Credits;
  for (const auto& other : {wrong_source, wrong_end, wrong_flag, wrong_kind, stored}) EXPECT_FALSE(consume(other));
  EXPECT_TRUE(consume(op));
  EXPECT_FALSE(consume(op)) << "a second consume";
  // Still inside: offered again, no longer automatic, and may be skipped again.
  auto again = play(2000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->segment, op);
  EXPECT_FALSE(again->automatic);
  EXPECT_TRUE(consume(op));

  // An observe that moved out of the interval, or a seeking one, withdraws the offer.
  ASSERT_TRUE(play(3000));
  EXPECT_EQ(play(95000), std::nullopt);
  EXPECT_FALSE(consume(op));
  auto end = play(d - 30000);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->segment, stored);
  EXPECT_EQ(observe(d - 29000, true, true, true, true), std::nullopt);
  EXPECT_FALSE(consume(stored));
  pl::MediaSegment unclipped = stored;
  unclipped.end_ms = d + 5000;
  ASSERT_TRUE(play(d - 28000));
  EXPECT_FALSE(consume(unclipped));
  EXPECT_TRUE(consume(stored));

  // An offer of the last generation is refused, though the new one holds the same interval.
  ASSERT_TRUE(play(d - 27000));
  ASSERT_TRUE(replace(chapters, {}, d));
  EXPECT_FALSE(consume(stored));
  EXPECT_EQ(play(d - 27000), (pl::SegmentAvailability{stored, true}));
  // An empty generation offers nothing.
  EXPECT_FALSE(replace({}, {}, d));
  EXPECT_EQ(play(d - 26000), std::nullopt);
  EXPECT_FALSE(consume(stored));
}

TEST_F(SegmentPlaybackAbiTest, ValuesTravelInTheirWireForm) {
  const Bytes chapters = {0, 0, 0, 1,                                        // one chapter
                          0, 0, 0, 0, 0,   0,    0,    9,                    // id
                          0, 0, 0, 7, 'C', 'r',  'e',  'd',  'i', 't', 's',  // title
                          0, 0, 0, 0, 0,   0x07, 0xA1, 0x20,                 // start 500000
                          0, 0, 0, 0, 0,   0x09, 0x27, 0xC0};                // end 600000
  const Bytes provider = {0, 0, 0, 1,                                        // one segment
                          0, 0, 0, 1,                                        // Intro
                          0, 0, 0, 0, 0, 0, 0x03, 0xE8,                      // 1000
                          0, 0, 0, 0, 0, 0, 0x09, 0xC4,                      // 2500
                          0, 0, 0, 2,                                        // Jellyfin
                          0};
  const Bytes duration = {1, 0, 0, 0, 0, 0, 0x09, 0x27, 0xC0};
  Status st;
  EXPECT_EQ(player().hostbind_player_fn_method_segmentplayback_replace(call(), to_buf(chapters), to_buf(provider),
                                                                       to_buf(duration), &st),
            1);
  ASSERT_EQ(st.code(), 0) << st.message();
  EXPECT_EQ(take(player().hostbind_player_fn_method_segmentplayback_observe(call(), 999, 0, 1, 1, 1, &st)), Bytes{0});
  const Bytes offered = {1,                                // present
                         0, 0, 0, 2,                       // Credits
                         0, 0, 0, 0, 0, 0x07, 0xA1, 0x20,  // 500000
                         0, 0, 0, 0, 0, 0x09, 0x27, 0xC0,  // 600000
                         0, 0, 0, 1,                       // Chapter
                         1,                                // final
                         1};                               // automatic
  EXPECT_EQ(take(player().hostbind_player_fn_method_segmentplayback_observe(call(), 500000, 0, 1, 0, 1, &st)), offered);
  const Bytes segment(offered.begin() + 1, offered.end() - 1);
  EXPECT_EQ(player().hostbind_player_fn_method_segmentplayback_consume(call(), to_buf(segment), &st), 1);
  EXPECT_EQ(st.code(), 0);
}

// Each argument that does not decode: status 2 naming it, and the operation never runs, so the
// offer made before all of them can still be consumed.
TEST_F(SegmentPlaybackAbiTest, UndecodableArgumentsAreRefusedAndChangeNothing) {
  const pl::MediaSegment op = intro(10000, 40000);
  ASSERT_TRUE(replace({}, {op}, std::nullopt));
  ASSERT_TRUE(play(20000));

  const Bytes good_segment = zandrel::ffi::encode(op);
  const auto with = [&](size_t at, uint8_t value) {
    Bytes b = good_segment;
    b[at] = value;
    return b;
  };
  const Bytes kind0 = with(3, 0);
  const Bytes kind3 = with(3, 3);
  const Bytes source0 = with(4 + 8 + 8 + 3, 0);
  const Bytes source5 = with(4 + 8 + 8 + 3, 5);
  const Bytes final2 = with(good_segment.size() - 1, 2);
  Bytes junk = good_segment;
  junk.push_back(0);
  const Bytes cut(good_segment.begin(), good_segment.end() - 1);
  const auto list_of = [](const Bytes& element) {
    Bytes b = {0, 0, 0, 1};
    b.insert(b.end(), element.begin(), element.end());
    return b;
  };
  const Bytes no_chapters = {0, 0, 0, 0};
  const Bytes no_duration = {0};

  struct Case {
    const char* message;
    Bytes chapters, provider, duration;  // a replace
  };
  const Case replaces[] = {
      {"Failed to convert arg 'provider': Invalid MediaSegmentKind enum value: 0", no_chapters, list_of(kind0),
       no_duration},
      {"Failed to convert arg 'provider': Invalid MediaSegmentSource enum value: 5", no_chapters, list_of(source5),
       no_duration},
      {"Failed to convert arg 'provider': unexpected byte for Boolean", no_chapters, list_of(final2), no_duration},
      {"Failed to convert arg 'provider': junk data left in buffer after lifting (count: 1)", no_chapters,
       list_of(junk), no_duration},
      {"Failed to convert arg 'chapters': junk data left in buffer after lifting (count: 4)",
       {0, 0, 0, 0, 0, 0, 0, 0},
       {0, 0, 0, 0},
       no_duration},
      {"Failed to convert arg 'chapters': not enough bytes remaining in buffer (0 < 8)",
       {0, 0, 0, 1},
       {0, 0, 0, 0},
       no_duration},
      {"Failed to convert arg 'duration_ms': unexpected tag byte for Option", no_chapters, {0, 0, 0, 0}, {2}},
      {"Failed to convert arg 'duration_ms': junk data left in buffer after lifting (count: 1)",
       no_chapters,
       {0, 0, 0, 0},
       {0, 0}},
  };
  for (const Case& c : replaces) {
    SCOPED_TRACE(c.message);
    Status bad;
    EXPECT_EQ(player().hostbind_player_fn_method_segmentplayback_replace(call(), to_buf(c.chapters), to_buf(c.provider),
                                                                         to_buf(c.duration), &bad),
              0);
    ASSERT_EQ(bad.code(), 2);
    EXPECT_EQ(bad.message(), c.message);
  }

  struct Consume {
    const char* message;
    Bytes segment;
  };
  const Consume consumes[] = {
      {"Failed to convert arg 'segment': Invalid MediaSegmentKind enum value: 0", kind0},
      {"Failed to convert arg 'segment': Invalid MediaSegmentKind enum value: 3", kind3},
      {"Failed to convert arg 'segment': Invalid MediaSegmentSource enum value: 0", source0},
      {"Failed to convert arg 'segment': unexpected byte for Boolean", final2},
      {"Failed to convert arg 'segment': junk data left in buffer after lifting (count: 1)", junk},
      {"Failed to convert arg 'segment': not enough bytes remaining in buffer (0 < 1)", cut},
  };
  for (const Consume& c : consumes) {
    SCOPED_TRACE(c.message);
    Status bad;
    EXPECT_EQ(player().hostbind_player_fn_method_segmentplayback_consume(call(), to_buf(c.segment), &bad), 0);
    ASSERT_EQ(bad.code(), 2);
    EXPECT_EQ(bad.message(), c.message);
  }

  struct Observe {
    const char* message;
    int8_t seeking, playing, auto_intro, auto_credits;
  };
  const Observe observes[] = {
      // A refused seeking event must not withdraw the offer either.
      {"Failed to convert arg 'seeking': unexpected byte for Boolean", 2, 1, 1, 1},
      {"Failed to convert arg 'playing': unexpected byte for Boolean", 1, 2, 1, 1},
      {"Failed to convert arg 'auto_intro': unexpected byte for Boolean", 0, 1, -1, 1},
      {"Failed to convert arg 'auto_credits': unexpected byte for Boolean", 0, 1, 1, 2},
  };
  for (const Observe& c : observes) {
    SCOPED_TRACE(c.message);
    Status bad;
    HostbindBuffer b = player().hostbind_player_fn_method_segmentplayback_observe(call(), 90000, c.seeking, c.playing,
                                                                                  c.auto_intro, c.auto_credits, &bad);
    EXPECT_EQ(b.len, 0u);
    take(b);
    ASSERT_EQ(bad.code(), 2);
    EXPECT_EQ(bad.message(), c.message);
  }

  EXPECT_TRUE(consume(op));
  Status null_free;
  player().hostbind_player_fn_free_segmentplayback(0, &null_free);
  EXPECT_EQ(null_free.code(), 2);
}

// Host threads call at once: position events on two threads, replaces and skips on others.
// Every answer is one of the generations' intervals, and the object ends consistent.
TEST_F(SegmentPlaybackAbiTest, CallsFromManyThreadsSeeOneGenerationAtATime) {
  const pl::MediaSegment a = intro(0, 50000);
  const pl::MediaSegment b = credits(0, 50000, false);
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto got = observe((i * 997 + t * 31) % 60000, i % 7 == 0, true, true, true);
        if (got) {
          EXPECT_TRUE(got->segment == a || got->segment == b);
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) replace({}, {i % 2 ? a : b}, std::nullopt);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) consume(i % 2 ? a : b);
  });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(replace({}, {a}, std::nullopt));
  EXPECT_EQ(play(100), (pl::SegmentAvailability{a, true}));
  EXPECT_TRUE(consume(a));
}

}  // namespace segment_abi
}  // namespace
