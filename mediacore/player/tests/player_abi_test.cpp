// The exported player's host side through the dlopen-ed library, as a host program drives it:
// the start and its first two listener calls, the records' initial values, the load family's
// checks and queue refusals, a thread that cannot start, and the cancellation of loads.
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <thread>

#include "misbehaving_server/misbehaving_http_server.h"
#include "player_host.h"

namespace {
namespace player_abi_test {

using namespace player_host;
using pl::PlaybackState;
using pl::PlayerEvent;

// The kernel keeps 15 bytes of a thread's name.
std::string kernel_name(const std::string& name) { return name.substr(0, 15); }

constexpr const char* kEventThread = "zandrel-events";
constexpr const char* kControlThread = "zandrel-control";
const std::string kSourceCancelThread = kernel_name("zandrel-source-cancel");

bool is_state(const PlayerEvent& e, PlaybackState s) {
  auto* c = std::get_if<PlayerEvent::StateChanged>(&e.value);
  return c && c->state == s;
}

// Releases the player and waits for the process's threads to be those of before it.
void release_and_expect_threads_back(Player& player, const std::vector<std::string>& baseline) {
  player.release();
  EXPECT_TRUE(threads_back_to(baseline));
}

// A stalled loopback server: it takes the request and never answers.
testing_support::MisbehavingHttpServer stalled_server() {
  return testing_support::MisbehavingHttpServer([](const testing_support::RawRequest&) {
    testing_support::RawResponse r;
    r.stall = true;
    return r;
  });
}

TEST(PlayerStart, IdleThenPositionZeroFromTheEventThreadAndTheRecordsAtTheirInitialValues) {
  const auto baseline = thread_baseline();
  RecordingListener listener;
  Player player = Player::create(listener);
  ASSERT_TRUE(listener.wait_calls(2));
  const auto calls = listener.calls();
  ASSERT_TRUE(calls[0].is_event);
  EXPECT_EQ(calls[0].event, (PlayerEvent{PlayerEvent::StateChanged{PlaybackState::Idle, "initialized"}}));
  EXPECT_EQ(calls[0].thread, kEventThread);
  EXPECT_FALSE(calls[1].is_event);
  EXPECT_EQ(calls[1].position_ms, 0);
  EXPECT_EQ(calls[1].thread, kEventThread);

  const pl::PlayerSnapshot s = player.snapshot();
  EXPECT_EQ(s.state, PlaybackState::Idle);
  EXPECT_EQ(s.position_ms, 0);
  EXPECT_EQ(s.duration_ms, std::nullopt);
  EXPECT_FALSE(s.seeking);
  EXPECT_FALSE(s.buffering);
  EXPECT_TRUE(s.buffered_ranges.empty());
  EXPECT_EQ(s.buffered_ms, 0);
  EXPECT_EQ(s.volume, 1.0f);
  EXPECT_FALSE(s.muted);
  EXPECT_EQ(s.secondary_subtitle_id, std::nullopt);

  pl::PlaybackStats expected;
  expected.decode_mode = "software";
  expected.edr_headroom = 1.0;
  expected.active_quality_preset = pl::QualityPreset::Balanced;
  pl::PlaybackStats st = player.stats();
  st.control_timeout_wakeups = 0;  // an idle round may have timed out already
  EXPECT_EQ(st, expected);

  release_and_expect_threads_back(player, baseline);
  EXPECT_TRUE(listener.wait_freed());
}

TEST(PlayerStart, CoreVersions) {
  const pl::CoreVersions v = core_versions();
  EXPECT_EQ(v.zandrel_version, "0.1.0");
  EXPECT_FALSE(v.ffmpeg_version.empty());
  EXPECT_NE(v.ffmpeg_version, "unknown");
  EXPECT_FALSE(v.libplacebo_version.empty());
  EXPECT_NE(v.libplacebo_version, "unknown");
}

// A thread that cannot start: one line on stderr, and the player without it.
TEST(PlayerStart, AThreadThatCannotStartIsReportedAndThePlayerLivesWithoutIt) {
  struct Case {
    const char* thread;
    const char* line;
    bool events_delivered;
    std::optional<std::string> load_error;
  };
  const Case cases[] = {
      {kControlThread, "zandrel: could not spawn control thread: Resource temporarily unavailable\n", true,
       "control queue unavailable: sending on a disconnected channel"},
      {kEventThread, "zandrel: could not spawn event thread: Resource temporarily unavailable\n", false, std::nullopt},
  };
  const auto file = mp4_fixture();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thread);
    const auto baseline = thread_baseline();
    Rig rig(Rig::Options{c.thread, false});
    RecordingListener listener;
    ::testing::internal::CaptureStderr();
    Player player = rig.new_player(listener);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);

    auto error = player.load(file.string());
    if (c.load_error) {
      ASSERT_TRUE(error);
      EXPECT_EQ(describe(*error), "Internal: " + *c.load_error);
    } else {
      EXPECT_EQ(describe(error), "none");
    }
    // An attach waits for the control thread's answer, and without one it is refused at once.
    EXPECT_EQ(describe(rig.attach_surface(player)),
              c.load_error ? "Internal: sending on a disconnected channel" : "none");
    // The stop's command is dropped or handled; either way the teardown completes.
    player.begin_stop().wait();
    if (c.events_delivered) {
      ASSERT_TRUE(listener.wait_calls(2));
      EXPECT_EQ(listener.described(), (std::vector<std::string>{"StateChanged(Idle, initialized)"}));
    }
    release_and_expect_threads_back(player, baseline);
    // Without the event thread the listener is never called, and still let go.
    EXPECT_TRUE(listener.wait_freed());
    if (!c.events_delivered) {
      EXPECT_EQ(listener.size(), 0u);
    }
  }
}

TEST(PlayerLoad, BlankLocatorsAreRefusedWithoutTouchingTheQueueOrTheActiveLoad) {
  const auto baseline = thread_baseline();
  RecordingListener listener;
  // One slot: a blank load that queued anything would make the next load fail as full.
  Player player = Player::create(listener, default_config(0));
  HostSource held = HostSource::from_file(mp4_fixture());
  ASSERT_TRUE(hold_in_read(player, held));

  for (const char* uri : {"", "  ", "\t\r\n ", "\u3000\u2003", "\u00a0 \u2028"}) {
    EXPECT_EQ(describe(player.load(uri)), "Source: file path is empty") << "'" << uri << "'";
    pl::LoadOptions options;
    options.position_ms = 5000;
    EXPECT_EQ(describe(player.load_with_options(source(uri), options)), "Source: file path is empty");
    EXPECT_EQ(describe(player.load_with_presentation_tag(source(uri), options, 9)), "Source: file path is empty");
  }
  // The held load is still the active one: a tag-0 cancel reaches its host source.
  EXPECT_EQ(held.cancels(), 0);
  player.cancel_windows_load(0);
  ASSERT_TRUE(held.wait_cancels(1));
  EXPECT_EQ(held.cancel_threads().front(), kSourceCancelThread);

  release_and_expect_threads_back(player, baseline);
}

// The control thread is held inside a host read_at, so the regular queue fills and stays full.
TEST(PlayerLoad, AFullQueueRefusesALoadAndAWaitingSendWaitsUntilTheControlThreadTakesOne) {
  const auto baseline = thread_baseline();
  const auto file = mp4_fixture();
  RecordingListener listener;
  Player player = Player::create(listener, default_config(1));
  HostSource held = HostSource::from_file(file);
  ASSERT_TRUE(hold_in_read(player, held));

  player.set_volume(0.5f);  // takes the one slot
  EXPECT_EQ(describe(player.load(file.string())), "Internal: control queue unavailable: sending on a full channel");
  HostSource other = HostSource::from_file(file);
  EXPECT_EQ(describe(player.load_custom(other, "other.mp4")),
            "Internal: control queue unavailable: sending on a full channel");
  // The refused loads took nothing: the held load stays the active one.
  EXPECT_EQ(held.cancels(), 0);
  EXPECT_TRUE(other.wait_freed());

  std::atomic<pid_t> waiter_tid{0};
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    waiter_tid = gettid();
    player.set_compare_split(0.25f);  // the waiting send
    returned = true;
  });
  // While the queue stays full the send waits; one that did not wait returns first.
  EXPECT_TRUE(wait_blocked(waiter_tid, [&] { return returned.load(); }));
  held.release();
  waiter.join();

  // The held load goes on to Ready, and the volume queued before is applied.
  ASSERT_TRUE(listener.wait_state(PlaybackState::Ready));
  release_and_expect_threads_back(player, baseline);
}

TEST(PlayerLoad, ASupersededCustomLoadIsCancelledOnTheSourceCancelThread) {
  const auto baseline = thread_baseline();
  const auto file = mp4_fixture();
  RecordingListener listener;
  Player player = Player::create(listener);
  HostSource first = HostSource::from_file(file);
  ASSERT_TRUE(hold_in_read(player, first, "first.mp4"));

  ASSERT_EQ(describe(player.load(file.string())), "none");
  ASSERT_TRUE(first.wait_cancels(1));
  EXPECT_EQ(first.cancel_threads().front(), kSourceCancelThread);
  // The second load opens once the first one's open has ended.
  ASSERT_TRUE(listener.wait_event([&](const PlayerEvent& e) {
    auto* m = std::get_if<PlayerEvent::MediaInfoReady>(&e.value);
    return m && m->info.path == file.string();
  }));
  release_and_expect_threads_back(player, baseline);
  EXPECT_TRUE(first.wait_freed());
}

// A tagged load held open by a server that never answers.
TEST(PlayerLoad, CancelWindowsLoadCancelsOnlyTheActiveLoadWithItsTag) {
  const auto baseline = thread_baseline();
  {
    // Another tag: the load stays open until the server goes, and then fails as a read error,
    // not as a cancelled open (which would end silently in Idle).
    auto server = stalled_server();
    RecordingListener listener;
    Player player = Player::create(listener);
    ASSERT_EQ(describe(player.load_with_presentation_tag(source(server.url("/a.mp4")), {}, 7)), "none");
    const auto loading = listener.wait_state(PlaybackState::Loading);
    ASSERT_TRUE(loading);
    player.cancel_windows_load(8);
    server.stop();
    const auto ended = listener.wait_event(
        [](const PlayerEvent& e) {
          return std::holds_alternative<PlayerEvent::Error>(e.value) || is_state(e, PlaybackState::Idle);
        },
        *loading);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(std::holds_alternative<PlayerEvent::Error>(listener.calls()[*ended].event.value))
        << joined(listener.described());
    player.release();
  }
  {
    auto server = stalled_server();
    RecordingListener listener;
    Player player = Player::create(listener);
    ASSERT_EQ(describe(player.load_with_presentation_tag(source(server.url("/a.mp4")), {}, 7)), "none");
    const auto loading = listener.wait_state(PlaybackState::Loading);
    ASSERT_TRUE(loading);
    player.cancel_windows_load(7);
    ASSERT_TRUE(listener.wait_state(PlaybackState::Idle, *loading));
    player.cancel_windows_load(7);  // nothing left to cancel
    player.begin_stop().wait();
    ASSERT_TRUE(listener.wait_for([](const std::vector<Call>& calls) {
      int idles = 0;
      for (const auto& c : calls) idles += c.is_event && is_state(c.event, PlaybackState::Idle);
      return idles >= 3;
    }));
    const auto states = listener.states();
    EXPECT_EQ(states, (std::vector<PlaybackState>{PlaybackState::Idle, PlaybackState::Loading, PlaybackState::Idle,
                                                  PlaybackState::Idle}))
        << joined(listener.described());
    for (const auto& e : listener.events()) EXPECT_FALSE(std::holds_alternative<PlayerEvent::Error>(e.value));
    player.release();
  }
  EXPECT_TRUE(threads_back_to(baseline));
}

// Queued behind a held open that a stop then cancels: the setting still applies after the stop.
// (A load queued there would itself supersede the held open, so only the setting is shown here.)
TEST(PlayerCommands, ASettingQueuedBeforeAStopAppliesAfterIt) {
  const auto baseline = thread_baseline();
  const auto file = mp4_fixture();
  RecordingListener listener;
  Player player = Player::create(listener);
  HostSource held = HostSource::from_file(file);
  ASSERT_TRUE(hold_in_read(player, held));
  player.set_volume(0.3f);
  player.begin_stop().wait();

  // Behind both: once it is Ready, the control thread has taken everything queued before it.
  ASSERT_EQ(describe(player.load(file.string())), "none");
  ASSERT_TRUE(listener.wait_state(PlaybackState::Ready));
  // The held open ends silently in Idle, the stop says Idle again, then the last load opens.
  EXPECT_EQ(listener.states(),
            (std::vector<PlaybackState>{PlaybackState::Idle, PlaybackState::Loading, PlaybackState::Idle,
                                        PlaybackState::Idle, PlaybackState::Loading, PlaybackState::Ready}))
      << joined(listener.described());
  EXPECT_EQ(player.snapshot().volume, 0.3f);
  release_and_expect_threads_back(player, baseline);
}

TEST(PlayerCommands, VolumeIsClampedBeforeItIsQueued) {
  struct Case {
    float volume;
    float applied;
  };
  const Case cases[] = {{5.0f, 2.0f},
                        {-0.5f, 0.0f},
                        {std::numeric_limits<float>::quiet_NaN(), 1.0f},
                        {std::numeric_limits<float>::infinity(), 1.0f},
                        {0.25f, 0.25f}};
  const auto baseline = thread_baseline();
  const auto file = mp4_fixture();
  RecordingListener listener;
  Player player = Player::create(listener);
  size_t from = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    player.set_volume(c.volume);
    // A load queued behind it: once it is Ready, the volume before it was applied.
    ASSERT_EQ(describe(player.load(file.string())), "none");
    const auto ready = listener.wait_state(PlaybackState::Ready, from);
    ASSERT_TRUE(ready);
    from = *ready + 1;
    EXPECT_EQ(player.snapshot().volume, c.applied);
  }
  release_and_expect_threads_back(player, baseline);
}

// An argument that cannot be decoded fails the call with code 2 naming the argument, before the
// operation runs: nothing is queued, and the reference the call took over still goes.
TEST(PlayerArguments, AnUndecodableArgumentFailsTheCallNamingItAndQueuesNothing) {
  const auto baseline = thread_baseline();
  const auto file = mp4_fixture();
  RecordingListener listener;
  // One slot, and the control thread held in a host read: a load that queued would fill it.
  Player player = Player::create(listener, default_config(1));
  HostSource held = HostSource::from_file(file);
  ASSERT_TRUE(hold_in_read(player, held));

  auto with_junk = [](Bytes b) {
    b.push_back(0);
    return to_buf(b);
  };
  const Bytes good_source = zandrel::ffi::encode(source(file.string()));
  const Bytes position_then_tag_2 = {0, 0, 0, 0, 0, 0, 0, 0, 2};
  pl::VideoParams params;  // every enumeration on a variant it has
  params.quality_preset = pl::QualityPreset::Balanced;
  params.tone_mapping = pl::ToneMappingMode::Auto;
  params.color_management = pl::ColorManagementMode::System;
  params.aspect_mode = pl::AspectMode::Auto;
  params.upscaler_preset = pl::UpscalerPreset::Off;
  params.deband_mode = pl::DebandMode::Auto;
  HostSource custom = HostSource::from_file(file);
  struct Case {
    const char* name;
    std::function<void(uint64_t, HostbindCallStatus*)> call;
    std::string message;
  };
  const Case cases[] = {
      {"load",
       [&](uint64_t h, HostbindCallStatus* st) {
         api().hostbind_player_fn_method_player_load(h, with_junk(good_source), st);
       },
       "Failed to convert arg 'source': junk data left in buffer after lifting (count: 1)"},
      {"load_with_options",
       [&](uint64_t h, HostbindCallStatus* st) {
         api().hostbind_player_fn_method_player_load_with_options(h, to_buf(good_source), to_buf(position_then_tag_2),
                                                                  st);
       },
       "Failed to convert arg 'options': unexpected tag byte for Option"},
      {"load_with_presentation_tag",
       [&](uint64_t h, HostbindCallStatus* st) {
         api().hostbind_player_fn_method_player_load_with_presentation_tag(h, to_buf(Bytes{0, 0, 0}),
                                                                           value_buf(pl::LoadOptions{}), 7, st);
       },
       "Failed to convert arg 'source': not enough bytes remaining in buffer (3 < 4)"},
      {"load_custom",
       [&](uint64_t h, HostbindCallStatus* st) {
         api().hostbind_player_fn_method_player_load_custom(h, custom.handle(), to_buf("c.mp4"), to_buf(Bytes{2}), st);
       },
       "Failed to convert arg 'cache_key': unexpected tag byte for Option"},
      {"set_video_params",
       [&](uint64_t h, HostbindCallStatus* st) {
         api().hostbind_player_fn_method_player_set_video_params(h, with_junk(zandrel::ffi::encode(params)), st);
       },
       "Failed to convert arg 'params': junk data left in buffer after lifting (count: 1)"},
  };
  for (const Case& c : cases) {
    Status st;
    c.call(player.ref(), &st);
    ASSERT_EQ(st.code(), 2) << c.name;
    EXPECT_EQ(st.message(), c.message) << c.name;
  }
  // The host's source of the refused load_custom is let go with the call.
  EXPECT_TRUE(custom.wait_freed());
  // The slot is still free.
  EXPECT_EQ(describe(player.load(file.string())), "none");

  // Player.new: the listener is let go with the call.
  RecordingListener unused;
  {
    Status st;
    Bytes config = zandrel::ffi::encode(default_config());
    config.pop_back();
    EXPECT_EQ(api().hostbind_player_fn_constructor_player_new(to_buf(config), unused.handle(), &st), 0u);
    ASSERT_EQ(st.code(), 2);
    EXPECT_EQ(st.message().rfind("Failed to convert arg 'config': not enough bytes", 0), 0u);
  }
  EXPECT_TRUE(unused.wait_freed());
  EXPECT_EQ(unused.size(), 0u);

  // Every call's reference went: the host's release ends the player.
  release_and_expect_threads_back(player, baseline);
  EXPECT_TRUE(listener.wait_freed());
  // The held open's reads may still be on their way out through the I/O runtime: the host keeps
  // its source until the library lets it go.
  EXPECT_TRUE(held.wait_freed());
}

}  // namespace player_abi_test
}  // namespace
