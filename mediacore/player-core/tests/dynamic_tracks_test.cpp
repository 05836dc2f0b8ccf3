// Dynamic subtitle tracks: upserts, display modes, clearing and the generated script.
#include "zandrel/player_core/subtitles/dynamic_tracks.h"

#include <gtest/gtest.h>

namespace {

using namespace zandrel::player_core;

SubtitleCue cue(uint64_t id, int64_t start, int64_t end, std::string text, bool final_ = true,
                std::optional<std::string> translation = std::nullopt) {
  return SubtitleCue{id, start, end, std::move(text), std::move(translation), final_};
}

std::string events_of(const DynamicTrackTable& t, int64_t id) {
  const auto src = build_dynamic_track_ass(t, id);
  const auto& script = std::get<GeneratedScript>(*src).script;
  return script.substr(kBuiltinAssHeader.size());
}

TEST(DynamicTracks, UpsertRules) {
  DynamicTrackTable t;
  t[7];
  const struct {
    const char* what;
    int64_t track;
    SubtitleCue cue;
    bool changed;
  } steps[] = {
      {"no such track", 8, cue(1, 0, 1000, "x"), false},
      {"empty interval", 7, cue(1, 500, 500, "x"), false},
      {"reversed interval", 7, cue(1, 600, 500, "x"), false},
      {"interim", 7, cue(1, 0, 1000, "interim", false), true},
      {"interim over interim", 7, cue(1, 0, 1100, "interim 2", false), true},
      {"final over interim", 7, cue(1, 0, 1200, "final"), true},
      {"interim over final", 7, cue(1, 0, 1300, "late interim", false), false},
      {"final over final", 7, cue(1, 100, 1400, "final 2"), true},
  };
  for (const auto& s : steps) EXPECT_EQ(upsert_dynamic_cue(t, s.track, s.cue), s.changed) << s.what;
  EXPECT_EQ(t.size(), 1u);
  ASSERT_EQ(t[7].cues.size(), 1u);
  EXPECT_EQ(t[7].cues[1].text, "final 2");
  EXPECT_EQ(t[7].cues[1].start_ms, 100);
}

TEST(DynamicTracks, DisplayModesCombineOriginalAndTranslation) {
  DynamicTrackTable t;
  t[1];
  upsert_dynamic_cue(t, 1, cue(2, 1000, 2000, "hello", true, std::string("bonjour")));
  upsert_dynamic_cue(t, 1, cue(3, 3000, 4000, "untranslated"));
  upsert_dynamic_cue(t, 1, cue(4, 5000, 6000, "blank", true, std::string(" \t")));
  const std::string rest =
      "Dialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,untranslated\n"
      "Dialogue: 0,0:00:05.00,0:00:06.00,Default,,0,0,0,,blank\n";
  const struct {
    SubtitleDisplayMode mode;
    const char* first;
  } modes[] = {
      {SubtitleDisplayMode::OriginalFirst, "hello\\N{\\fs32\\c&H00E2FF&}bonjour"},
      {SubtitleDisplayMode::TranslationFirst, "bonjour\\N{\\fs32\\c&H00E2FF&}hello"},
      {SubtitleDisplayMode::TranslationOnly, "bonjour"},
      {SubtitleDisplayMode::OriginalOnly, "hello"},
  };
  for (const auto& m : modes) {
    set_dynamic_track_display_mode(t, 1, m.mode);
    EXPECT_EQ(events_of(t, 1),
              "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,," + std::string(m.first) + "\n" + rest);
  }
  EXPECT_FALSE(set_dynamic_track_display_mode(t, 1, SubtitleDisplayMode::OriginalOnly)) << "unchanged";
  EXPECT_TRUE(set_dynamic_track_display_mode(t, 1, SubtitleDisplayMode::OriginalFirst));
  EXPECT_FALSE(set_dynamic_track_display_mode(t, 9, SubtitleDisplayMode::OriginalOnly));
}

TEST(DynamicTracks, ScriptInIdOrderWithTimingRules) {
  DynamicTrackTable t;
  t[1];
  upsert_dynamic_cue(t, 1, cue(30, 100, 105, "five ms"));
  upsert_dynamic_cue(t, 1, cue(10, 9000, 9500, "later in time, lower id"));
  upsert_dynamic_cue(t, 1, cue(20, -200, 300, "negative {start}"));
  EXPECT_EQ(events_of(t, 1),
            "Dialogue: 0,0:00:09.00,0:00:09.50,Default,,0,0,0,,later in time, lower id\n"
            "Dialogue: 0,0:00:00.00,0:00:00.30,Default,,0,0,0,,negative \\{start\\}\n"
            "Dialogue: 0,0:00:00.10,0:00:00.11,Default,,0,0,0,,five ms\n");
  const auto a = build_dynamic_track_ass(t, 1), b = build_dynamic_track_ass(t, 1);
  EXPECT_NE(a, b) << "every build is a fresh value";
  EXPECT_EQ(build_dynamic_track_ass(t, 2), nullptr);
  EXPECT_TRUE(clear_dynamic_track_cues(t, 1));
  EXPECT_EQ(events_of(t, 1), "");
  EXPECT_FALSE(clear_dynamic_track_cues(t, 2));
}

}  // namespace
