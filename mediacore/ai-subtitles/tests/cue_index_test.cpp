// Recognised segments become numbered cues; repeats from overlapping windows are dropped.
#include "zandrel/ai_subtitles/cue_index.h"

#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

// Segments in the tables leave their detected language out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zandrel {
namespace {

Cue cue(uint64_t id, int64_t start, int64_t end, std::string text, bool final_ = true) {
  return Cue{id, start, end, std::move(text), std::nullopt, final_};
}

TEST(CompactTextKeyTest, KeepsLowerCasedLettersAndDigitsOnly) {
  struct Case {
    const char* text;
    const char* key;
  };
  const std::vector<Case> cases = {
      {"Don't go!", "dontgo"},
      {"dont  GO", "dontgo"},
      {"Straße 12", "straße12"},
      {"\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C",
       "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C"},
      {"\xE2\x85\xA2 \xC2\xBD", "\xE2\x85\xB2\xC2\xBD"},  // Ⅲ (Nl) lowers to ⅲ; ½ is No
      {"!?", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(compact_text_key(c.text), c.key) << c.text;
}

TEST(CueIndexTest, IngestClampsToTheWindowAndSkipsEmptyPieces) {
  CueIndex index;
  const auto created = index.ingest({{900, 3100, "  Hello \n", std::nullopt},
                                     {3000, 3500, "after", std::nullopt},
                                     {1500, 2000, " \t\xE3\x80\x80", std::nullopt}},
                                    1000, 3000, false);
  EXPECT_EQ(created, (std::vector<Cue>{cue(1, 1000, 3000, "Hello", false)}));
}

TEST(CueIndexTest, DropsRepeatsOfIndexedSpeech) {
  struct Case {
    const char* name;
    std::vector<Cue> existing;
    Segment segment;
    int64_t w0, w1;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"same key",
       {cue(1, 20000, 22000, "Hello there, my friend")},
       {20500, 22500, "hello there my friend!"},
       20000,
       50000,
       false},
      {"contained, half overlap",
       {cue(1, 10000, 14000, "we will meet at the station")},
       {12000, 13000, "meet at the station"},
       10000,
       40000,
       false},
      {"contained, small overlap",
       {cue(1, 10000, 14000, "we will meet at the station")},
       {13500, 16000, "meet at the station"},
       10000,
       40000,
       true},
      {"short keys only exactly", {cue(1, 1000, 3000, "yes sir")}, {1500, 2500, "yes"}, 0, 30000, true},
      {"short key exact", {cue(1, 1000, 3000, "Yes!")}, {1500, 2500, "yes"}, 0, 30000, false},
      {"six-character containment", {cue(1, 1000, 3000, "abcdefg")}, {1000, 3000, "abcdef"}, 0, 30000, false},
      {"five characters not contained", {cue(1, 1000, 3000, "abcdefg")}, {1000, 3000, "abcde"}, 0, 30000, true},
      {"cue before the window", {cue(1, 0, 10000, "same words")}, {9000, 12000, "same words"}, 10000, 40000, true},
      {"touching is no overlap", {cue(1, 0, 1000, "same words")}, {1000, 2000, "same words"}, 0, 40000, true},
  };
  for (const Case& c : cases) {
    CueIndex index;
    index.merge(c.existing);
    const auto created = index.ingest({c.segment}, c.w0, c.w1, true);
    EXPECT_EQ(created.size(), c.kept ? 1u : 0u) << c.name;
    EXPECT_EQ(index.cues()[0], c.existing[0]) << c.name;  // existing cues never change
  }
}

TEST(CueIndexTest, SegmentsOfOneCallAreCheckedAgainstEachOther) {
  CueIndex index;
  const auto created = index.ingest(
      {{2000, 3000, "Second one"}, {1000, 2500, "First words"}, {1200, 2400, "first words."}}, 0, 30000, true);
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].text, "First words");  // sorted by start
  EXPECT_EQ(created[0].id, 1u);
  EXPECT_EQ(created[1].text, "Second one");
  EXPECT_EQ(created[1].id, 2u);
}

TEST(CueIndexTest, IdsContinueAfterMergedCuesAndStopAtTheLargestValue) {
  CueIndex index;
  EXPECT_EQ(index.ingest({{0, 10, "one"}}, 0, 100, true)[0].id, 1u);
  index.merge({cue(10, 20, 30, "ten")});
  EXPECT_EQ(index.ingest({{40, 50, "eleven"}}, 0, 100, true)[0].id, 11u);

  const uint64_t top = std::numeric_limits<uint64_t>::max();
  CueIndex full;
  full.merge({cue(top - 1, 0, 10, "near the end")});
  const auto created = full.ingest({{100, 110, "a"}, {200, 210, "b"}, {300, 310, "c"}}, 0, 1000, true);
  ASSERT_EQ(created.size(), 1u);  // the counter stays at its largest value
  EXPECT_EQ(created[0].id, top);
  EXPECT_EQ(full.size(), 2u);
}

TEST(CueIndexTest, FinishAttachesTrimmedTranslationsInIdOrder) {
  CueIndex index;
  index.merge({cue(5, 0, 10, "five", false), cue(6, 10, 20, "six", false)});
  index.finish({6}, {{6, "old"}});
  const auto updated = index.finish({5, 99, 6, 5}, {{5, "  cinq \n"}, {6, "  "}});
  ASSERT_EQ(updated.size(), 3u);
  EXPECT_EQ(updated[0].translated_text, "cinq");
  EXPECT_TRUE(updated[0].is_final);
  EXPECT_EQ(updated[1].id, 6u);
  EXPECT_EQ(updated[1].translated_text, std::nullopt);  // a blank translation removes the old one
  EXPECT_TRUE(updated[1].is_final);
  EXPECT_EQ(updated[2].id, 5u);

  CueIndex big;
  const uint64_t id = uint64_t(1) << 63;
  big.merge({cue(id, 0, 10, "x", false)});
  const auto out = big.finish({id}, {{std::numeric_limits<int64_t>::min(), "no"}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].translated_text, std::nullopt);
}

TEST(CueIndexTest, MergeKeepsTheFirstOfAnIdAndOnlyValidTimes) {
  CueIndex index;
  const auto added = index.merge({cue(7, 0, 10, "first"), cue(7, 20, 30, "second"), cue(8, -1, 5, "negative"),
                                  cue(9, 5, 5, "empty"), cue(3, 40, 50, "kept")});
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].text, "first");
  EXPECT_EQ(added[1].id, 3u);
  EXPECT_EQ(index.next_id(), 8u);
}

TEST(CueIndexTest, SnapshotOrdersByStartThenId) {
  CueIndex index;
  index.merge({cue(3, 20, 30, "c"), cue(2, 0, 10, "b"), cue(1, 0, 10, "a")});
  const auto snap = index.snapshot();
  ASSERT_EQ(snap.size(), 3u);
  EXPECT_EQ(snap[0].id, 1u);
  EXPECT_EQ(snap[1].id, 2u);
  EXPECT_EQ(snap[2].id, 3u);
  index.replace({cue(4, 0, 5, "only")});
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(index.next_id(), 5u);
}

}  // namespace
}  // namespace zandrel
