// The player's subtitle methods through the exports of the test library, as a host calls them:
// sidecar files, both slots, dynamic tracks, argument decoding, and the answers of a player whose
// control thread never started.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "player_host.h"

namespace player_subtitles_abi_test {

using namespace player_host;

// The subtitle calls of one player, each on a new reference as a binding makes them.
struct Subtitles {
  Player& p;

  // The id, or the call's declared error.
  std::variant<int64_t, pl::PlayerError> add(const std::string& uri) {
    Status st;
    const int64_t id =
        api().hostbind_player_fn_method_player_add_external_subtitle(p.ref(), value_buf(source(uri)), &st);
    if (auto e = player_error(st, "add_external_subtitle")) return *e;
    return id;
  }
  int64_t create(const std::string& label, std::optional<std::string> language = std::nullopt) {
    Status st;
    const int64_t id = api().hostbind_player_fn_method_player_create_dynamic_subtitle_track(p.ref(), to_buf(label),
                                                                                            value_buf(language), &st);
    expect_ok(st, "create_dynamic_subtitle_track");
    return id;
  }
  void select_secondary(std::optional<int64_t> id) {
    Status st;
    api().hostbind_player_fn_method_player_select_secondary_subtitle(p.ref(), value_buf(id), &st);
    expect_ok(st, "select_secondary_subtitle");
  }
  void select_primary(std::optional<int64_t> id) {
    Status st;
    api().hostbind_player_fn_method_player_select_track(p.ref(), value_buf(pl::TrackKind::Subtitle), value_buf(id),
                                                        &st);
    expect_ok(st, "select_track");
  }
  void upsert(int64_t track, const pl::SubtitleCue& cue) {
    Status st;
    api().hostbind_player_fn_method_player_upsert_subtitle_cue(p.ref(), track, value_buf(cue), &st);
    expect_ok(st, "upsert_subtitle_cue");
  }
  void upsert_all(int64_t track, const std::vector<pl::SubtitleCue>& cues) {
    Status st;
    api().hostbind_player_fn_method_player_upsert_subtitle_cues(p.ref(), track, value_buf(cues), &st);
    expect_ok(st, "upsert_subtitle_cues");
  }
  void clear(int64_t track) {
    Status st;
    api().hostbind_player_fn_method_player_clear_dynamic_subtitle_track(p.ref(), track, &st);
    expect_ok(st, "clear_dynamic_subtitle_track");
  }
  void mode(int64_t track, pl::SubtitleDisplayMode m) {
    Status st;
    api().hostbind_player_fn_method_player_set_subtitle_display_mode(p.ref(), track, value_buf(m), &st);
    expect_ok(st, "set_subtitle_display_mode");
  }
  void params(const pl::SubtitleParams& v) {
    Status st;
    api().hostbind_player_fn_method_player_set_subtitle_params(p.ref(), value_buf(v), &st);
    expect_ok(st, "set_subtitle_params");
  }
};

std::filesystem::path srt_fixture(const std::string& name) {
  return text_fixture(name, "1\n00:00:00,000 --> 00:01:00,000\nHello there\n");
}

// Until the last TracksChanged lists exactly `expected`.
bool wait_subtitles(const RecordingListener& l, const std::vector<std::pair<int64_t, bool>>& expected) {
  return l.wait_for([&](const std::vector<Call>& calls) {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      if (!it->is_event) continue;
      const auto* t = std::get_if<pl::PlayerEvent::TracksChanged>(&it->event.value);
      if (!t) continue;
      std::vector<std::pair<int64_t, bool>> now;
      for (const auto& x : t->tracks)
        if (x.kind == pl::TrackKind::Subtitle) now.emplace_back(x.id, x.selected);
      return now == expected;
    }
    return false;
  });
}

TEST(PlayerSubtitlesAbi, SidecarsSlotsAndDynamicTracksThroughTheExports) {
  const auto baseline = thread_baseline();
  const auto film = srt_fixture("abi-film.srt");
  {
    RecordingListener l;
    Player p = Player::create(l);
    Subtitles subs{p};
    ASSERT_EQ(describe(p.load(mp4_fixture().string())), "none");
    ASSERT_TRUE(l.wait_state(pl::PlaybackState::Ready));

    auto first = subs.add(film.string());
    ASSERT_TRUE(std::holds_alternative<int64_t>(first)) << describe(std::get<pl::PlayerError>(first));
    EXPECT_EQ(std::get<int64_t>(first), -1);
    EXPECT_TRUE(wait_subtitles(l, {{-1, true}})) << "the new file is listed selected";
    auto again = subs.add(film.string());
    EXPECT_EQ(std::get<int64_t>(again), -1) << "the same file is the same track";

    auto missing = subs.add((fixture_dir() / "abi-missing.srt").string());
    ASSERT_TRUE(std::holds_alternative<pl::PlayerError>(missing));
    EXPECT_EQ(kind_name(std::get<pl::PlayerError>(missing)), "Source");

    const int64_t live = subs.create("Live", "en");
    EXPECT_EQ(live, -2) << "sidecars and dynamic tracks share one sequence";
    EXPECT_TRUE(wait_subtitles(l, {{-1, true}, {-2, false}}));
    subs.upsert(live, pl::SubtitleCue{1, 0, 1000, "one", std::nullopt, true});
    subs.upsert_all(live, {pl::SubtitleCue{2, 1000, 2000, "two", std::string("zwei"), false},
                           pl::SubtitleCue{3, 5, 5, "ignored", std::nullopt, true}});
    subs.mode(live, pl::SubtitleDisplayMode::TranslationOnly);
    subs.clear(live);

    subs.select_secondary(-1);
    EXPECT_TRUE(wait_subtitles(l, {{-1, false}, {-2, false}})) << "the primary's track moved away";
    EXPECT_EQ(p.snapshot().secondary_subtitle_id, -1);
    subs.select_primary(live);
    EXPECT_TRUE(wait_subtitles(l, {{-1, false}, {-2, true}}));
    EXPECT_EQ(p.snapshot().secondary_subtitle_id, -1) << "the secondary keeps its own track";

    pl::SubtitleParams params{};
    params.scale = 1.0f;
    subs.params(params);
    p.stop();
    EXPECT_TRUE(l.wait_state(pl::PlaybackState::Idle, 1));
    EXPECT_EQ(p.snapshot().secondary_subtitle_id, std::nullopt);
    p.release();
    EXPECT_TRUE(l.wait_freed());
  }
  EXPECT_TRUE(threads_back_to(baseline));
}

TEST(PlayerSubtitlesAbi, ADisplayModeOutsideTheEnumFailsTheCallNamingIt) {
  RecordingListener l;
  Player p = Player::create(l);
  for (int32_t wire : {0, 5}) {
    Status st;
    api().hostbind_player_fn_method_player_set_subtitle_display_mode(p.ref(), -1, value_buf(wire), &st);
    ASSERT_EQ(st.code(), 2);
    EXPECT_EQ(st.message(),
              "Failed to convert arg 'mode': Invalid SubtitleDisplayMode enum value: " + std::to_string(wire));
  }
}

TEST(PlayerSubtitlesAbi, WithoutAControlThreadTheWaitingCallsAnswerAtOnce) {
  const auto baseline = thread_baseline();
  {
    Rig rig(Rig::Options{"zandrel-control", false});
    RecordingListener l;
    ::testing::internal::CaptureStderr();
    Player p = rig.new_player(l);
    (void)::testing::internal::GetCapturedStderr();
    Subtitles subs{p};
    EXPECT_EQ(subs.create("Live"), 0) << "the player has stopped";
    auto added = subs.add(srt_fixture("abi-orphan.srt").string());
    ASSERT_TRUE(std::holds_alternative<pl::PlayerError>(added));
    EXPECT_EQ(describe(std::get<pl::PlayerError>(added)), "Internal: sending on a disconnected channel");
    // The calls without an answer drop their command without a report.
    subs.upsert(-1, pl::SubtitleCue{1, 0, 1000, "one", std::nullopt, true});
    subs.clear(-1);
    subs.mode(-1, pl::SubtitleDisplayMode::OriginalOnly);
    subs.select_secondary(-1);
    subs.params(pl::SubtitleParams{});
    p.release();
    EXPECT_TRUE(l.wait_freed());
  }
  EXPECT_TRUE(threads_back_to(baseline));
}

}  // namespace player_subtitles_abi_test
