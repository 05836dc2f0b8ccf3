// Playback commands and audio settings through the exports of the dlopen-ed test library, as a
// host program calls them: arguments that cannot be decoded, the conversions made on the host's
// thread, what the playhead and the listener show of them, and a player released or gone with
// commands on their way.
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <thread>

#include "player_host.h"

namespace {
namespace player_commands_abi_test {

using namespace player_host;
using pl::PlaybackState;
using pl::PlayerEvent;
using Strings = std::vector<std::string>;

// ---- the calls a host binding makes ----

void play(Player& p) {
  Status st;
  api().hostbind_player_fn_method_player_play(p.ref(), &st);
  expect_ok(st, "play");
}
void pause(Player& p) {
  Status st;
  api().hostbind_player_fn_method_player_pause(p.ref(), &st);
  expect_ok(st, "pause");
}
void seek(Player& p, int64_t target_ms, pl::SeekMode mode = pl::SeekMode::Exact) {
  Status st;
  api().hostbind_player_fn_method_player_seek(p.ref(), target_ms, value_buf(mode), &st);
  expect_ok(st, "seek");
}
void frame_step(Player& p, bool forward) {
  Status st;
  api().hostbind_player_fn_method_player_frame_step(p.ref(), forward ? 1 : 0, &st);
  expect_ok(st, "frame_step");
}
void set_speed(Player& p, double speed) {
  Status st;
  api().hostbind_player_fn_method_player_set_speed(p.ref(), speed, &st);
  expect_ok(st, "set_speed");
}
void select_track(Player& p, pl::TrackKind kind, std::optional<int64_t> id) {
  Status st;
  api().hostbind_player_fn_method_player_select_track(p.ref(), value_buf(kind), value_buf(id), &st);
  expect_ok(st, "select_track");
}
void set_ab_loop(Player& p, std::optional<int64_t> a, std::optional<int64_t> b) {
  Status st;
  api().hostbind_player_fn_method_player_set_ab_loop(p.ref(), value_buf(a), value_buf(b), &st);
  expect_ok(st, "set_ab_loop");
}
void seek_chapter(Player& p, int64_t id) {
  Status st;
  api().hostbind_player_fn_method_player_seek_chapter(p.ref(), id, &st);
  expect_ok(st, "seek_chapter");
}
void set_audio_params(Player& p, const pl::AudioParams& params) {
  Status st;
  api().hostbind_player_fn_method_player_set_audio_params(p.ref(), value_buf(params), &st);
  expect_ok(st, "set_audio_params");
}
void set_audio_equalizer(Player& p, const pl::AudioEqualizerSettings& s) {
  Status st;
  api().hostbind_player_fn_method_player_set_audio_equalizer(p.ref(), value_buf(s), &st);
  expect_ok(st, "set_audio_equalizer");
}
std::vector<float> audio_eq_preset(pl::AudioEqPreset preset) {
  Status st;
  HostbindBuffer b = api().hostbind_player_fn_func_audio_eq_preset(value_buf(preset), &st);
  expect_ok(st, "audio_eq_preset");
  return st.code() == 0 ? take_value<std::vector<float>>(b) : std::vector<float>{};
}

pl::AudioParams audio_params(float volume, bool muted = false, int64_t delay_ms = 0) {
  pl::AudioParams p;
  p.volume = volume;
  p.muted = muted;
  p.delay_ms = delay_ms;
  return p;
}

bool is_seek_completed(const PlayerEvent& e) { return std::holds_alternative<PlayerEvent::SeekCompleted>(e.value); }

// One 25 ms step of the rig's clock, then a wait until the control thread has been round twice
// more: the second round began after one that read the moved clock. The statistics tell nobody
// when they change, so the wait looks at them between short waits on the listener.
void step(Rig& rig, Player& p, RecordingListener& l) {
  rig.advance(25);
  const uint64_t from = p.stats().control_timeout_wakeups;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    const size_t calls = l.size();
    l.wait_for([&](const std::vector<Call>& c) { return c.size() > calls; }, 5ms);
    if (p.stats().control_timeout_wakeups >= from + 2) return;
  }
  ADD_FAILURE() << "the control thread did not come round after the clock moved";
}

// A player of the rig playing the fixture on the rig's surface (no audio: the picture keeps the
// time of the rig's clock).
Player playing(Rig& rig, RecordingListener& l) {
  Player p = rig.new_player(l);
  EXPECT_EQ(describe(rig.attach_surface(p, surface_options(320, 240))), "none");
  EXPECT_EQ(describe(p.load(mp4_fixture().string())), "none");
  EXPECT_TRUE(l.wait_state(PlaybackState::Playing)) << joined(l.described());
  return p;
}

// The picture on the surface once the presenter has been ticked again.
int64_t shown(Rig& rig) { return rig.surface().shown_pts.value_or(-1); }

TEST(PlayerCommandArguments, AnArgumentThatCannotBeDecodedFailsTheCallNamingItAndQueuesNothing) {
  const auto baseline = thread_baseline();
  const auto file = mp4_fixture();
  RecordingListener listener;
  // One slot, and the control thread held in a host read: any command queued would fill it.
  Player player = Player::create(listener, default_config(1));
  HostSource held = HostSource::from_file(file);
  ASSERT_TRUE(hold_in_read(player, held));

  const Bytes enum_6 = {0, 0, 0, 6};
  const Bytes enum_0 = {0, 0, 0, 0};
  Bytes params = zandrel::ffi::encode(audio_params(1.0f));
  params.pop_back();
  Bytes settings = zandrel::ffi::encode(pl::AudioEqualizerSettings{true, {1.0f}, false});
  settings.back() = 2;  // dialogue_boost
  struct Case {
    const char* name;
    std::function<void(uint64_t, HostbindCallStatus*)> call;
    std::string message;
  };
  const Case cases[] = {
      {"audio_eq_preset 6",
       [&](uint64_t, HostbindCallStatus* st) { api().hostbind_player_fn_func_audio_eq_preset(to_buf(enum_6), st); },
       "Failed to convert arg 'preset': Invalid AudioEqPreset enum value: 6"},
      {"audio_eq_preset 0",
       [&](uint64_t, HostbindCallStatus* st) { api().hostbind_player_fn_func_audio_eq_preset(to_buf(enum_0), st); },
       "Failed to convert arg 'preset': Invalid AudioEqPreset enum value: 0"},
      {"set_muted",
       [](uint64_t h, HostbindCallStatus* st) { api().hostbind_player_fn_method_player_set_muted(h, 2, st); },
       "Failed to convert arg 'muted': unexpected byte for Boolean"},
      {"frame_step",
       [](uint64_t h, HostbindCallStatus* st) { api().hostbind_player_fn_method_player_frame_step(h, 2, st); },
       "Failed to convert arg 'forward': unexpected byte for Boolean"},
      {"seek",
       [&](uint64_t h, HostbindCallStatus* st) {
         api().hostbind_player_fn_method_player_seek(h, 0, to_buf(Bytes{0, 0, 0, 3}), st);
       },
       "Failed to convert arg 'mode': Invalid SeekMode enum value: 3"},
      {"select_track kind",
       [&](uint64_t h, HostbindCallStatus* st) {
         api().hostbind_player_fn_method_player_select_track(h, to_buf(Bytes{0, 0, 0, 4}),
                                                             value_buf(std::optional<int64_t>()), st);
       },
       "Failed to convert arg 'kind': Invalid TrackKind enum value: 4"},
      {"select_track id",
       [&](uint64_t h, HostbindCallStatus* st) {
         api().hostbind_player_fn_method_player_select_track(h, value_buf(pl::TrackKind::Audio), to_buf(Bytes{2}), st);
       },
       "Failed to convert arg 'id': unexpected tag byte for Option"},
      {"set_ab_loop",
       [&](uint64_t h, HostbindCallStatus* st) {
         api().hostbind_player_fn_method_player_set_ab_loop(h, value_buf(std::optional<int64_t>(1)),
                                                            to_buf(Bytes{1, 0, 0}), st);
       },
       "Failed to convert arg 'b_ms': not enough bytes remaining in buffer (2 < 8)"},
      {"set_audio_params",
       [&](uint64_t h, HostbindCallStatus* st) {
         api().hostbind_player_fn_method_player_set_audio_params(h, to_buf(params), st);
       },
       "Failed to convert arg 'params': not enough bytes remaining in buffer (0 < 1)"},
      {"set_audio_equalizer",
       [&](uint64_t h, HostbindCallStatus* st) {
         api().hostbind_player_fn_method_player_set_audio_equalizer(h, to_buf(settings), st);
       },
       "Failed to convert arg 'settings': unexpected byte for Boolean"},
  };
  for (const Case& c : cases) {
    Status st;
    // A function takes no player: no reference of it for the call.
    c.call(std::string_view(c.name).starts_with("audio_eq_preset") ? 0 : player.ref(), &st);
    ASSERT_EQ(st.code(), 2) << c.name;
    EXPECT_EQ(st.message(), c.message) << c.name;
  }
  // The slot is still free.
  EXPECT_EQ(describe(player.load(file.string())), "none");
  player.release();
  EXPECT_TRUE(threads_back_to(baseline));
  EXPECT_TRUE(listener.wait_freed());
  EXPECT_TRUE(held.wait_freed());
}

TEST(PlayerAudioSettingsAbi, PresetsComeBackAsTheirTenGains) {
  EXPECT_EQ(audio_eq_preset(pl::AudioEqPreset::Night), (std::vector<float>{-7, -5, -4, -2, 0, 1, 2, 0, -2, -3}));
  EXPECT_EQ(audio_eq_preset(pl::AudioEqPreset::Flat), std::vector<float>(10, 0.0f));
  EXPECT_EQ(audio_eq_preset(pl::AudioEqPreset::Dialogue), (std::vector<float>{-5, -4, -3, -1, 1, 3, 4, 2, 0, -1}));
}

// Each setting is followed by a load: once that is Ready, the setting before it was applied.
TEST(PlayerAudioSettingsAbi, AudioParametersAreLimitedBeforeTheyAreQueued) {
  struct Case {
    pl::AudioParams params;
    float volume;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {{audio_params(2.5f, true, 5000), 2.0f},
                        {audio_params(nan, false, -3000), 1.0f},
                        {audio_params(-1.0f, true), 0.0f},
                        {audio_params(std::numeric_limits<float>::infinity()), 1.0f},
                        {audio_params(0.4f), 0.4f}};
  const auto baseline = thread_baseline();
  const auto file = mp4_fixture();
  RecordingListener listener;
  Player player = Player::create(listener);
  size_t from = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    set_audio_params(player, c.params);
    ASSERT_EQ(describe(player.load(file.string())), "none");
    const auto ready = listener.wait_state(PlaybackState::Ready, from);
    ASSERT_TRUE(ready);
    from = *ready + 1;
    const auto s = player.snapshot();
    EXPECT_EQ(s.volume, c.volume);
    EXPECT_EQ(s.muted, c.params.muted);
  }
  player.release();
  EXPECT_TRUE(threads_back_to(baseline));
}

// The control thread is held inside a host read_at, so the one slot of the queue stays full.
TEST(PlayerAudioSettingsAbi, AFullQueueLosesAMuteButTheAudioParametersWaitForRoom) {
  const auto baseline = thread_baseline();
  const auto file = mp4_fixture();
  Rig rig;
  RecordingListener listener;
  Player player = rig.new_player(listener, default_config(1));
  HostSource held = HostSource::from_file(file);
  ASSERT_TRUE(hold_in_read(player, held));
  player.set_volume(0.5f);  // takes the slot
  player.set_muted(true);   // refused, and lost without a word

  std::atomic<pid_t> waiter_tid{0};
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    waiter_tid = gettid();
    set_audio_params(player, audio_params(0.75f));
    returned = true;
  });
  EXPECT_TRUE(wait_blocked(waiter_tid, [&] { return returned.load(); })) << "the waiting send waits";
  held.release();
  waiter.join();
  // Behind everything: an attach, a waiting send answered once the control thread took it.
  ASSERT_EQ(describe(rig.attach_surface(player)), "none");
  const auto s = player.snapshot();
  EXPECT_EQ(s.volume, 0.75f);
  EXPECT_FALSE(s.muted) << "the refused mute never arrived";
  player.release();
  EXPECT_TRUE(threads_back_to(baseline));
}

TEST(PlayerCommandsAbi, WithoutASurfaceSeeksCompleteAtOnceWithinTheMediaAndTheSessionStartsThere) {
  const auto baseline = thread_baseline();
  {
    Rig rig;
    RecordingListener l;
    Player p = rig.new_player(l);
    ASSERT_EQ(describe(p.load(mp4_fixture().string())), "none");
    ASSERT_TRUE(l.wait_state(PlaybackState::Ready));
    const int64_t duration = p.snapshot().duration_ms.value_or(-1);
    ASSERT_GT(duration, 0);
    for (const auto& [asked, reached] :
         std::vector<std::pair<int64_t, int64_t>>{{-100, 0}, {36'000'000, duration}, {1000, 1000}}) {
      const size_t from = l.size();
      seek(p, asked, pl::SeekMode::Fast);
      const auto done = l.wait_event(is_seek_completed, from);
      ASSERT_TRUE(done) << asked;
      EXPECT_EQ(describe(l.calls()[*done].event), "SeekCompleted(" + std::to_string(reached) + ")") << asked;
      EXPECT_EQ(p.snapshot().position_ms, reached);
    }
    ASSERT_EQ(describe(rig.attach_surface(p, surface_options(320, 240))), "none");
    ASSERT_TRUE(l.wait_state(PlaybackState::Playing));
    for (int i = 0; i < 200 && shown(rig) < 0; ++i) step(rig, p, l);
    EXPECT_EQ(shown(rig), 1000) << "the session starts where the seek left the player";
  }
  EXPECT_TRUE(threads_back_to(baseline));
}

// Played on the rig's clock: a quarter speed moves the picture 250 ms a second, four times speed
// 1000 ms in 250 ms; neither 10 % nor 1000 %.
TEST(PlayerCommandsAbi, SpeedsAreLimitedBeforeTheyReachThePlayhead) {
  const auto baseline = thread_baseline();
  {
    Rig rig;
    RecordingListener l;
    Player p = playing(rig, l);
    seek(p, 200);  // a known start
    ASSERT_TRUE(l.wait_event(is_seek_completed));
    struct Case {
      double speed;
      int steps;      // of 25 ms
      int64_t moved;  // in media time
    };
    for (const Case& c : {Case{0.1, 40, 250}, Case{10.0, 10, 1000}}) {
      SCOPED_TRACE(c.speed);
      const size_t from = l.size();
      set_speed(p, c.speed);
      ASSERT_TRUE(l.wait_event(is_seek_completed, from)) << "a speed change restarts at the playhead";
      step(rig, p, l);
      const int64_t start = shown(rig);
      for (int i = 0; i < c.steps; ++i) step(rig, p, l);
      EXPECT_NEAR(static_cast<double>(shown(rig) - start), static_cast<double>(c.moved), 60.0);
    }
  }
  EXPECT_TRUE(threads_back_to(baseline));
}

TEST(PlayerCommandsAbi, PauseFrameStepPlayAndTrackChoicesAsTheListenerSeesThem) {
  const auto baseline = thread_baseline();
  {
    Rig rig;
    RecordingListener l;
    Player p = playing(rig, l);
    size_t from = l.size();
    frame_step(p, true);
    ASSERT_TRUE(l.wait_state(PlaybackState::Paused, from)) << "a step while playing pauses";
    from = l.size();
    play(p);
    ASSERT_TRUE(l.wait_state(PlaybackState::Playing, from));
    from = l.size();
    pause(p);
    ASSERT_TRUE(l.wait_state(PlaybackState::Paused, from));

    // No video while the session runs; then audio, which a session without an audio output refuses.
    from = l.size();
    select_track(p, pl::TrackKind::Video, std::nullopt);
    const auto changed = l.wait_event(
        [](const PlayerEvent& e) { return std::holds_alternative<PlayerEvent::TracksChanged>(e.value); }, from);
    ASSERT_TRUE(changed);
    const auto tracks = std::get<PlayerEvent::TracksChanged>(l.calls()[*changed].event.value).tracks;
    for (const auto& t : tracks) EXPECT_FALSE(t.kind == pl::TrackKind::Video && t.selected) << t.label;
    from = l.size();
    select_track(p, pl::TrackKind::Audio, 1);
    const auto error =
        l.wait_event([](const PlayerEvent& e) { return std::holds_alternative<PlayerEvent::Error>(e.value); }, from);
    ASSERT_TRUE(error);
    EXPECT_EQ(describe(l.calls()[*error].event), "Error(Decoder: audio output is unavailable)");
    EXPECT_EQ(p.snapshot().state, PlaybackState::Error);
  }
  EXPECT_TRUE(threads_back_to(baseline));
}

// Commands still on their way when the host lets the player go, and commands to a player whose
// control thread never started: every call returns, and every thread ends.
TEST(PlayerCommandsAbi, APlayerReleasedOrWithoutControlThreadTakesEveryCommandAndEnds) {
  const auto baseline = thread_baseline();
  const auto burst = [](Player& p) {
    seek(p, 500);
    set_speed(p, 2.0);
    select_track(p, pl::TrackKind::Audio, std::nullopt);
    set_ab_loop(p, 0, 900);
    seek_chapter(p, 3);
    frame_step(p, false);
    set_audio_params(p, audio_params(0.5f, false, 200));
    set_audio_equalizer(p, pl::AudioEqualizerSettings{true, {3.0f}, true});
    play(p);
  };
  {
    Rig rig;
    RecordingListener l;
    Player p = playing(rig, l);
    burst(p);
    p.release();
    EXPECT_TRUE(l.wait_freed());
  }
  EXPECT_TRUE(threads_back_to(baseline));
  {
    Rig rig(Rig::Options{"zandrel-control", false});
    RecordingListener l;
    ::testing::internal::CaptureStderr();
    Player p = rig.new_player(l);
    (void)::testing::internal::GetCapturedStderr();
    burst(p);  // the waiting send of the audio parameters finds the queue closed
    EXPECT_EQ(p.snapshot().volume, 1.0f) << "nothing changed";
    p.release();
    EXPECT_TRUE(l.wait_freed());
  }
  EXPECT_TRUE(threads_back_to(baseline));
}

}  // namespace player_commands_abi_test
}  // namespace
