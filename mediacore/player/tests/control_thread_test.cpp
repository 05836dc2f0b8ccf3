// The control thread's loads, rounds, surfaces and settings (control_harness.h).
#include "control_harness.h"

namespace control_thread_test {

TEST(ControlThreadLoad, AFileWithoutSurfaceBecomesReadyWithItsInformationAndTracks) {
  using T = TrackInfo;
  const auto V = TrackKind::Video;
  const auto A = TrackKind::Audio;
  const auto E = TrackSource::Embedded;
  struct Case {
    std::string extension;
    std::vector<TrackInfo> tracks;
  };
  const std::vector<Case> cases = {
      {"mp4",
       {T{0, V, E, "video 1", std::nullopt, "h264", true, true}, T{1, A, E, "audio 2", "eng", "aac", true, true},
        T{2, A, E, "audio 3", std::nullopt, "aac", false, false}}},
      {"mkv",
       {T{0, V, E, "video 1", std::nullopt, "h264", true, false}, T{1, A, E, "Main", "eng", "aac", true, true},
        T{2, A, E, "audio 3", std::nullopt, "aac", false, false}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.extension);
    Control c;
    c.load(MediaSource{clip(k.extension), {}, std::nullopt});
    const auto events = c.until_state(PlaybackState::Ready);
    ASSERT_EQ(kinds(events), (std::vector<std::string>{state_name(PlaybackState::Loading), "media info", "tracks 3",
                                                       state_name(PlaybackState::Ready)}));

    const auto& info = std::get<PlayerEvent::MediaInfoReady>(events[1].value).info;
    EXPECT_EQ(info.path, clip(k.extension));
    ASSERT_TRUE(info.duration_ms.has_value());
    EXPECT_NEAR(static_cast<double>(*info.duration_ms), 2000.0, 100.0);
    EXPECT_TRUE(info.chapters.empty());
    const auto& tracks = std::get<PlayerEvent::TracksChanged>(events[2].value).tracks;
    ASSERT_EQ(tracks.size(), k.tracks.size());
    for (size_t i = 0; i < tracks.size(); ++i) {
      EXPECT_EQ(tracks[i].label, k.tracks[i].label) << i;
      EXPECT_EQ(tracks[i].language, k.tracks[i].language) << i;
      EXPECT_EQ(tracks[i], k.tracks[i]) << i;
    }

    const auto snapshot = c.shared->snapshot.copy();
    EXPECT_EQ(snapshot.state, PlaybackState::Ready);
    EXPECT_EQ(snapshot.duration_ms, info.duration_ms);
    EXPECT_EQ(snapshot.position_ms, 0);
  }
}

TEST(ControlThreadLoad, WithASurfaceTheSessionStartsPlayingOnThePreferredAudioAndEndsAtShutdown) {
  auto platform = std::make_shared<TestPlatform>();
  Control c;
  EXPECT_EQ(c.attach(test_surface(platform)), std::nullopt);
  LoadOptions options;
  options.audio_track = TrackPreference{std::nullopt, "audio 3", std::nullopt, std::nullopt};
  c.load(MediaSource{clip(), {}, std::nullopt}, options);

  const auto events = c.until_state(PlaybackState::Playing);
  ASSERT_EQ(kinds(events), (std::vector<std::string>{state_name(PlaybackState::Loading), "media info", "tracks 3",
                                                     state_name(PlaybackState::Ready), "video size", "tracks 3",
                                                     state_name(PlaybackState::Playing)}));
  EXPECT_EQ(std::get<PlayerEvent::VideoSizeChanged>(events[4].value),
            (PlayerEvent::VideoSizeChanged{320, 240, 320.0 / 240.0}));
  std::vector<bool> selected;
  for (const auto& t : std::get<PlayerEvent::TracksChanged>(events[5].value).tracks) selected.push_back(t.selected);
  EXPECT_EQ(selected, (std::vector<bool>{true, false, true})) << "the session plays the preferred audio stream";

  const auto stats = c.shared->stats.copy();
  EXPECT_EQ(stats.video_codec, "h264");
  EXPECT_EQ(stats.audio_codec, "aac");
  EXPECT_EQ(stats.width, 320u);
  EXPECT_EQ(stats.height, 240u);
  EXPECT_EQ(stats.active_quality_preset, QualityPreset::Balanced);
  EXPECT_EQ(c.shared->snapshot.copy().state, PlaybackState::Playing);

  // The first picture brings the settings the session started with: the defaults of a player.
  ASSERT_NE(platform->host(), nullptr);
  ASSERT_TRUE(platform->host()->tick());
  const auto applied = platform->renderer->applied_settings();
  ASSERT_FALSE(applied.empty());
  const auto settings = rp::renderer_settings_from(applied.back());
  EXPECT_EQ(settings.quality_preset, rp::QualityPreset::Balanced);
  EXPECT_TRUE(settings.deinterlace);
  EXPECT_EQ(settings.refresh_rate_hz, 60.0);

  // The session, its workers and everything the platform gave it go with the thread; the
  // audio worker is still blocked on an output that never plays.
  c.shut_down();
  EXPECT_EQ(platform->renderer.use_count(), 1) << "the session still holds the renderer";
}

TEST(ControlThreadLoad, UnreadableMediaEndsInAnErrorOfItsKind) {
  struct Case {
    const char* name;
    std::string uri;
    PlayerError expected;
  };
  const std::vector<Case> cases = {
      {"missing file", (fixture_dir() / "absent.mp4").string(),
       PlayerError{PlayerError::Source{"I/O error: No such file or directory"}}},
      {"not a container", text_file(), PlayerError{PlayerError::Format{"Invalid data found when processing input"}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Control c;
    c.load(MediaSource{k.uri, {}, std::nullopt});
    const auto events =
        c.until([](const PlayerEvent& e) { return std::holds_alternative<PlayerEvent::Error>(e.value); });
    ASSERT_EQ(events.size(), 2u) << kinds(events).back();
    EXPECT_EQ(kinds(events).front(), state_name(PlaybackState::Loading));
    EXPECT_EQ(std::get<PlayerEvent::Error>(events[1].value).error, k.expected);
    EXPECT_EQ(c.shared->snapshot.copy().state, PlaybackState::Error);
  }
}

TEST(ControlThreadLoad, TheProbeIsLoggedWithItsDuration) {
  struct Recorder final : zandrel::library_log::Subscriber {
    zandrel::library_log::Level max_level() const override { return zandrel::library_log::Level::Info; }
    void on_record(const zandrel::library_log::Record& r) override {
      std::lock_guard lock(m);
      if (r.message == control::kProbeFinishedMessage) probes.push_back(r);
    }
    std::mutex m;
    std::vector<zandrel::library_log::Record> probes;
  };
  auto recorder = std::make_shared<Recorder>();
  const auto previous = zandrel::library_log::set_subscriber(recorder);
  {
    Control c;
    c.load(MediaSource{clip(), {}, std::nullopt});
    c.until_state(PlaybackState::Ready);
  }
  zandrel::library_log::set_subscriber(previous);
  std::lock_guard lock(recorder->m);
  ASSERT_EQ(recorder->probes.size(), 1u);
  ASSERT_EQ(recorder->probes[0].fields.size(), 1u);
  EXPECT_EQ(recorder->probes[0].fields[0].name, "probe_us");
  EXPECT_EQ(recorder->probes[0].fields[0].kind, zandrel::library_log::Field::Kind::Integer);
}

TEST(ControlThreadLoad, StartPositionsAreBroughtIntoTheMedia) {
  struct Case {
    int64_t asked;
    bool seekable;
    int64_t expected;  // -1: the duration minus one
  };
  for (const auto& k : std::vector<Case>{{-5, true, 0}, {700, true, 700}, {3'600'000, true, -1}, {700, false, 0}}) {
    SCOPED_TRACE(std::to_string(k.asked) + (k.seekable ? "" : " unseekable"));
    Control c;
    LoadOptions options;
    options.position_ms = k.asked;
    if (k.seekable)
      c.load(MediaSource{clip(), {}, std::nullopt}, options);
    else
      c.load(CustomLoadSource{zandrel::ffi::Ref<HeldSource>::make(clip(), false), "clip.mp4", {}}, options);
    c.until_state(PlaybackState::Ready);
    const auto snapshot = c.shared->snapshot.copy();
    ASSERT_TRUE(snapshot.duration_ms.has_value());
    EXPECT_EQ(snapshot.position_ms, k.expected < 0 ? *snapshot.duration_ms - 1 : k.expected);
  }
}

TEST(ControlThreadLoad, DisplayPathsLoseUserinfoQueriesAndFragmentsOfUrlsOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://h/a.mp4?s#t", "https://h/a.mp4"},
      {"HTTPS://h/a.mp4?s#t", "https://h/a.mp4"},
      {"HtTp://h/a.mp4#t?x", "http://h/a.mp4"},
      {"http://h/a.mp4", "http://h/a.mp4"},
      {"/x/a?b.mkv", "/x/a?b.mkv"},
      {"file:///x/a?b.mkv", "file:///x/a?b.mkv"},
      {"httpx://h/a?b", "httpx://h/a"},
      {"rtsp://h/a?b#c", "rtsp://h/a"},
      {"http://user:hunter2@host/movie.mp4?sig=abc", "http://host/movie.mp4"},
      {"https://user@host:8443/movie.mp4", "https://host:8443/movie.mp4"},
      {"http://us%40er:pa%40ss@host/a.mp4", "http://host/a.mp4"},
      {"http://user:p@ss@host/a.mp4", "http://host/a.mp4"},
      {"http://user:hunter2@[::1]:8080/a.mp4?x#y", "http://[::1]:8080/a.mp4"},
      {"http://[2001:db8::1]/a@b.mp4", "http://[2001:db8::1]/a@b.mp4"},
      {"rtsp://cam:hunter2@10.0.0.5:554/live", "rtsp://10.0.0.5:554/live"},
      {"http://user:hunter2@bad host/a?q", "http://bad host/a"},
      {"/home/me/@music/a@b.mp3", "/home/me/@music/a@b.mp3"},
      {"file:///home/me/@music/a.mp3", "file:///home/me/@music/a.mp3"},
  };
  for (const auto& [uri, expected] : cases) EXPECT_EQ(control::display_path(uri), expected) << uri;

  // A local file whose name has a question mark keeps it in the media information.
  const auto odd = fixture_dir() / "a?b.mp4";
  if (!std::filesystem::exists(odd)) std::filesystem::copy_file(clip(), odd);
  Control c;
  c.load(MediaSource{odd.string(), {}, std::nullopt});
  const auto events = c.until_state(PlaybackState::Ready);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(std::get<PlayerEvent::MediaInfoReady>(events[1].value).info.path, odd.string());
}

TEST(ControlThreadLoad, AHostSourceIsReadThroughAndNamedByItsHint) {
  Control c;
  c.load(CustomLoadSource{zandrel::ffi::Ref<HeldSource>::make(clip()), "clip from host", {}});
  const auto events = c.until_state(PlaybackState::Ready);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(std::get<PlayerEvent::MediaInfoReady>(events[1].value).info.path, "clip from host");
}

TEST(ControlThreadLoad, ACancelledLoadEndsSilentlyInIdle) {
  Control c;
  // Cancelled before the thread takes it: nothing at all.
  CancelToken early;
  early.cancel();
  c.send(command::Load{MediaSource{clip(), {}, std::nullopt}, {}, early, 0});
  c.barrier();
  EXPECT_TRUE(c.already_queued().empty());

  // Cancelled while the host's read is stuck: Loading, then Idle, and no error.
  auto held = zandrel::ffi::Ref<HeldSource>::make(clip());
  held->hold();
  const CancelToken token = c.load(CustomLoadSource{held, "held", {}});
  ASSERT_TRUE(held->wait_held());
  token.cancel();
  held->cancel();
  const auto events = c.until_state(PlaybackState::Idle);
  EXPECT_EQ(kinds(events),
            (std::vector<std::string>{state_name(PlaybackState::Loading), state_name(PlaybackState::Idle)}));
  EXPECT_EQ(c.shared->snapshot.copy().state, PlaybackState::Idle);
}

TEST(ControlThreadRound, AStopDropsTheStaleCommandsQueuedBeforeItButKeepsTheSettings) {
  Control c(4);
  auto held = zandrel::ffi::Ref<HeldSource>::make(clip());
  held->hold();
  const CancelToken token = c.load(CustomLoadSource{held, "held", {}});
  ASSERT_TRUE(held->wait_held());
  // Queued while the thread is stuck in the open, then overtaken by a stop.
  c.send(command::Load{MediaSource{clip(), {}, std::nullopt}, {}, CancelToken(), 0});
  c.send(command::SetVolume{0.25f});
  auto done = c.stop();
  token.cancel();  // as the stop cancels the active load
  held->cancel();

  EXPECT_TRUE(done.recv_timeout(kCap).has_value());
  c.barrier();
  std::vector<std::string> rest;
  for (const auto& item : c.already_queued())
    if (!std::holds_alternative<int64_t>(item)) rest.push_back(describe(item));
  // The held load's silent end, then the stop; the stale load never ran.
  EXPECT_EQ(rest, (std::vector<std::string>{state_name(PlaybackState::Loading), state_name(PlaybackState::Idle),
                                            "tracks 0", state_name(PlaybackState::Idle)}));
  EXPECT_EQ(c.shared->snapshot.copy().volume, 0.25f) << "the volume set before the stop applies after it";
  EXPECT_EQ(c.shared->snapshot.copy().state, PlaybackState::Idle);
}

// The load of a playing session cancelled with no command behind it, as a cancelled tag leaves
// it: the session's reads fail for that, and that is nobody's failure.
TEST(ControlThreadRound, ReadsThatFailForACancelledLoadAreNoError) {
  auto platform = std::make_shared<TestPlatform>();
  Control c;
  c.attach(test_surface(platform));
  auto held = zandrel::ffi::Ref<HeldSource>::make(long_clip());
  held->hold(kCacheBlock);
  const CancelToken token = c.load(CustomLoadSource{held, "held", {}});
  c.until_state(PlaybackState::Playing);
  ASSERT_TRUE(held->wait_held()) << "the session reads on into the held block";
  token.cancel();
  held->cancel();
  ASSERT_TRUE(held->wait_released());
  c.barrier();
  c.barrier();
  for (const auto& item : c.already_queued()) EXPECT_TRUE(std::holds_alternative<int64_t>(item)) << describe(item);
  EXPECT_EQ(c.shared->snapshot.copy().state, PlaybackState::Playing);
}

// A detach on its way has cancelled the playing session's reads; what fails before its command
// arrives does not keep the media from becoming Ready.
TEST(ControlThreadSurface, ReadsThatFailForADetachOnItsWayAreNoError) {
  auto platform = std::make_shared<TestPlatform>();
  auto surface = test_surface(platform);
  Control c;
  c.attach(surface);
  auto held = zandrel::ffi::Ref<HeldSource>::make(long_clip());
  held->hold(kCacheBlock);
  c.load(CustomLoadSource{held, "held", {}});
  c.until_state(PlaybackState::Playing);
  ASSERT_TRUE(held->wait_held());
  c.shared->render_gate.begin_detach();
  held->cancel();
  ASSERT_TRUE(held->wait_released());
  c.barrier();
  c.barrier();
  for (const auto& item : c.already_queued()) EXPECT_TRUE(std::holds_alternative<int64_t>(item)) << describe(item);

  auto [tx, rx] = zandrel::bounded_channel<Completion>(1);
  c.send_priority(command::DetachSurface{std::move(tx), surface});
  rx.recv_timeout(kCap);
  EXPECT_EQ(c.next(), (PlayerEvent{PlayerEvent::StateChanged{PlaybackState::Ready, std::nullopt}}));
  EXPECT_EQ(c.shared->snapshot.copy().state, PlaybackState::Ready);
}

TEST(ControlThreadRound, StopWithoutMediaStillAnnouncesIdleAndCompletesEachTime) {
  Control c;
  auto first = c.stop();
  auto second = c.stop();
  EXPECT_TRUE(first.recv_timeout(kCap).has_value());
  EXPECT_TRUE(second.recv_timeout(kCap).has_value());
  const auto events = c.until_state(PlaybackState::Idle);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::get<PlayerEvent::TracksChanged>(events[0].value).tracks.empty());
  EXPECT_EQ(kinds(c.until_state(PlaybackState::Idle)),
            (std::vector<std::string>{"tracks 0", state_name(PlaybackState::Idle)}));
}

TEST(ControlThreadRound, AStopEndsThePlayingSessionAndBlanksTheSurface) {
  auto platform = std::make_shared<TestPlatform>();
  Control c;
  c.attach(test_surface(platform));
  c.load(MediaSource{clip(), {}, std::nullopt});
  c.until_state(PlaybackState::Playing);
  auto done = c.stop();
  ASSERT_TRUE(done.recv_timeout(kCap).has_value());
  EXPECT_EQ(kinds(c.until_state(PlaybackState::Idle)),
            (std::vector<std::string>{"tracks 0", state_name(PlaybackState::Idle)}));
  EXPECT_EQ(platform->renderer.use_count(), 1) << "the session is gone";
  EXPECT_EQ(platform->blanks(), 1);
  const auto snapshot = c.shared->snapshot.copy();
  EXPECT_EQ(snapshot.duration_ms, std::nullopt);
  EXPECT_EQ(c.shared->stats.copy(), initial_stats());
}

TEST(ControlThreadSurface, ADetachOfAnotherSurfaceOnlyCompletesAndLowersTheCount) {
  auto platform = std::make_shared<TestPlatform>();
  Control c;
  c.attach(test_surface(platform));
  c.load(MediaSource{clip(), {}, std::nullopt});
  c.until_state(PlaybackState::Playing);

  c.shared->render_gate.begin_detach();
  auto [tx, rx] = zandrel::bounded_channel<Completion>(1);
  c.send_priority(command::DetachSurface{std::move(tx), test_surface(platform)});
  ASSERT_TRUE(rx.recv_timeout(kCap).has_value());
  EXPECT_EQ(c.shared->render_gate.pending_detaches(), 0u);
  c.barrier();
  for (const auto& item : c.already_queued()) EXPECT_TRUE(std::holds_alternative<int64_t>(item)) << describe(item);
  EXPECT_EQ(c.shared->snapshot.copy().state, PlaybackState::Playing);
  EXPECT_GT(platform->renderer.use_count(), 1) << "the session still runs";
}

TEST(ControlThreadSurface, APendingDetachKeepsASessionFromStartingAndItsDetachReturnsToReady) {
  auto platform = std::make_shared<TestPlatform>();
  auto surface = test_surface(platform);
  Control c;
  c.attach(surface);
  c.shared->render_gate.begin_detach();
  c.load(MediaSource{clip(), {}, std::nullopt});
  c.until_state(PlaybackState::Ready);
  c.barrier();
  for (const auto& item : c.already_queued()) EXPECT_TRUE(std::holds_alternative<int64_t>(item)) << describe(item);
  EXPECT_EQ(platform->vsync_sources(), 0) << "nothing was asked of the surface's platform";

  auto [tx, rx] = zandrel::bounded_channel<Completion>(1);
  c.send_priority(command::DetachSurface{std::move(tx), surface});
  rx.recv_timeout(kCap);
  EXPECT_EQ(c.next(), (PlayerEvent{PlayerEvent::StateChanged{PlaybackState::Ready, std::nullopt}}));
  EXPECT_EQ(c.shared->render_gate.pending_detaches(), 0u);
}

TEST(ControlThreadSurface, APacingSourceThatCannotBeMadeIsARenderErrorThatADetachKeeps) {
  auto platform = std::make_shared<TestPlatform>();
  platform->fail_vsync("DXGI window surface is unavailable");
  auto surface = test_surface(platform);
  Control c;
  c.attach(surface);
  c.load(MediaSource{clip(), {}, std::nullopt});
  const auto events = c.until([](const PlayerEvent& e) { return std::holds_alternative<PlayerEvent::Error>(e.value); });
  EXPECT_EQ(std::get<PlayerEvent::Error>(events.back().value).error,
            PlayerError{PlayerError::Render{"DXGI window surface is unavailable"}});
  EXPECT_EQ(c.shared->snapshot.copy().state, PlaybackState::Error);

  // Nothing leaves Error by itself: the detach of the surface does not make the media Ready.
  c.shared->render_gate.begin_detach();
  auto [tx, rx] = zandrel::bounded_channel<Completion>(1);
  c.send_priority(command::DetachSurface{std::move(tx), surface});
  rx.recv_timeout(kCap);
  c.barrier();
  for (const auto& item : c.already_queued()) EXPECT_TRUE(std::holds_alternative<int64_t>(item)) << describe(item);
  EXPECT_EQ(c.shared->snapshot.copy().state, PlaybackState::Error);
}

TEST(ControlThreadSettings, VideoParamsAreSanitisedAndReachTheRunningSession) {
  auto platform = std::make_shared<TestPlatform>();
  Control c;
  c.attach(test_surface(platform));
  c.load(MediaSource{clip(), {}, std::nullopt});
  c.until_state(PlaybackState::Playing);

  VideoParams p = control::default_video_params();
  p.brightness = 5.0f;
  p.contrast = std::numeric_limits<float>::quiet_NaN();
  p.saturation = -0.5f;
  p.compare_split = 2.0f;
  p.quality_preset = QualityPreset::HighQuality;
  c.send(command::SetVideoParams{p});
  c.barrier();
  EXPECT_EQ(platform->vsync_sources(), 1) << "the same hardware preference keeps the session";
  ASSERT_TRUE(platform->host()->tick());
  const auto applied = platform->renderer->applied_settings();
  ASSERT_FALSE(applied.empty());
  const auto settings = rp::renderer_settings_from(applied.back());
  EXPECT_EQ(settings.brightness, 1.0f);
  EXPECT_EQ(settings.contrast, 0.0f);
  EXPECT_EQ(settings.saturation, -0.5f);
  EXPECT_EQ(settings.quality_preset, rp::QualityPreset::HighQuality);
  EXPECT_TRUE(applied.back().compare_split_enabled);
  EXPECT_EQ(applied.back().compare_split, 0.95f);
  EXPECT_EQ(c.shared->stats.copy().active_quality_preset, QualityPreset::HighQuality);

  // A change of the decoding preference starts a new session where the old one stood.
  p.hardware_decode = false;
  c.send(command::SetVideoParams{p});
  auto events = c.until_state(PlaybackState::Playing);
  // The tick above may have shown the old session's first picture, announced on the way.
  std::erase_if(events,
                [](const PlayerEvent& e) { return std::holds_alternative<PlayerEvent::FirstFramePresented>(e.value); });
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"video size", "tracks 3", state_name(PlaybackState::Playing)}));
  EXPECT_EQ(platform->vsync_sources(), 2);
}

TEST(ControlThreadSettings, AudioSettingsReachTheSnapshotAndADelayRestartsTheSession) {
  auto platform = std::make_shared<TestPlatform>();
  Control c;
  c.send(command::SetMuted{true});
  c.barrier();
  EXPECT_TRUE(c.shared->snapshot.copy().muted) << "without a session the setting is kept";
  c.attach(test_surface(platform));
  c.load(MediaSource{clip(), {}, std::nullopt});
  c.until_state(PlaybackState::Playing);

  pc::AudioParams params;
  params.volume = 0.5f;
  params.muted = true;
  c.send(command::SetAudioParams{params});
  c.barrier();
  auto snapshot = c.shared->snapshot.copy();
  EXPECT_EQ(snapshot.volume, 0.5f);
  EXPECT_FALSE(snapshot.seeking) << "the same delay does not restart the workers";

  // A new delay restarts the workers: seeking and buffering until the tick hears them complete,
  // which may already have happened by the time the snapshot is read.
  params.delay_ms = 300;
  c.send(command::SetAudioParams{params});
  c.barrier();
  snapshot = c.shared->snapshot.copy();
  EXPECT_EQ(snapshot.buffering, snapshot.seeking);
  c.until([](const PlayerEvent& e) { return std::holds_alternative<PlayerEvent::SeekCompleted>(e.value); });
  snapshot = c.shared->snapshot.copy();
  EXPECT_FALSE(snapshot.seeking);
  EXPECT_FALSE(snapshot.buffering);
}

TEST(ControlThreadSettings, CompareSplitsAreLimitedBeforeTheyReachTheRenderer) {
  auto platform = std::make_shared<TestPlatform>();
  Control c;
  c.attach(test_surface(platform));
  c.load(MediaSource{clip(), {}, std::nullopt});
  c.until_state(PlaybackState::Playing);
  ASSERT_TRUE(platform->host()->tick());  // the session's first settings are applied
  const std::vector<std::pair<std::optional<float>, std::pair<bool, float>>> steps = {
      {0.0f, {true, 0.05f}}, {1.0f, {true, 0.95f}}, {std::numeric_limits<float>::quiet_NaN(), {false, 0.0f}}};
  for (const auto& [asked, shown] : steps) {
    c.send(command::SetCompareSplit{asked});
    c.barrier();
    ASSERT_TRUE(platform->host()->tick());
    const auto splits = platform->renderer->compare_splits();
    ASSERT_FALSE(splits.empty());
    EXPECT_EQ(splits.back().first, shown.first);
    if (shown.first) {
      EXPECT_EQ(splits.back().second, shown.second);
    }
  }
}

TEST(ControlThreadSurface, AttachingToLoadedMediaStartsItAndANewLoadReplacesTheSession) {
  auto platform = std::make_shared<TestPlatform>();
  Control c;
  c.load(MediaSource{clip(), {}, std::nullopt});
  c.until_state(PlaybackState::Ready);
  EXPECT_EQ(c.attach(test_surface(platform)), std::nullopt);
  EXPECT_EQ(kinds(c.until_state(PlaybackState::Playing)),
            (std::vector<std::string>{"video size", "tracks 3", state_name(PlaybackState::Playing)}));

  c.load(MediaSource{clip("mkv"), {}, std::nullopt});
  EXPECT_EQ(kinds(c.until_state(PlaybackState::Playing)),
            (std::vector<std::string>{state_name(PlaybackState::Loading), "media info", "tracks 3",
                                      state_name(PlaybackState::Ready), "video size", "tracks 3",
                                      state_name(PlaybackState::Playing)}));
  EXPECT_EQ(platform->vsync_sources(), 2);
  EXPECT_EQ(platform->renderer.use_count(), 2) << "one session holds the renderer, not two";
}

TEST(ControlThreadSettings, SanitisingRules) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<std::pair<std::optional<float>, std::optional<float>>> splits = {
      {0.0f, 0.05f},       {1.0f, 0.95f},       {0.5f, 0.5f},
      {nan, std::nullopt}, {inf, std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& [in, out] : splits) EXPECT_EQ(control::sanitize_compare_split(in), out);

  VideoParams p = control::default_video_params();
  p.hue = -inf;
  p.gamma = -3.0f;
  p.sharpen_strength = 2.0f;
  p.clarity_strength = nan;
  const auto s = control::sanitize_video_params(p);
  EXPECT_EQ(s.hue, 0.0f);
  EXPECT_EQ(s.gamma, -1.0f);
  EXPECT_EQ(s.sharpen_strength, 1.0f);
  EXPECT_EQ(s.clarity_strength, 0.0f);

  // The preset in force, not the parameters' own; every user shader with its name and switch (the
  // renderers leave the disabled ones out).
  p.quality_preset = QualityPreset::HighQuality;
  p.aspect_mode = AspectMode::Ratio4x3;
  p.rotation_degrees = -90;
  p.upscaler_preset = UpscalerPreset::AnimeUltra;
  p.custom_shaders = {{1, "a.glsl", "A", true}, {2, "b.glsl", "B", false}};
  DisplayEnvironment d = control::default_display_environment();
  d.edr_headroom = 2.5;
  d.supports_display_p3 = true;
  const auto r = control::build_render_settings(p, d, QualityPreset::PowerSaving);
  const auto typed = rp::renderer_settings_from(r);
  EXPECT_EQ(typed.quality_preset, rp::QualityPreset::PowerSaving);
  EXPECT_EQ(typed.edr_headroom, 2.5);
  EXPECT_TRUE(typed.supports_display_p3);
  EXPECT_EQ(r.aspect_mode, pc::AspectMode::Standard4x3);
  EXPECT_EQ(r.rotation_quarter_turns, 3);
  EXPECT_EQ(r.enhancement_flags[0], 4);  // the fifth upscaler preset
  ASSERT_TRUE(r.user_shaders);
  EXPECT_EQ(*r.user_shaders, (std::vector<pc::UserShader>{{1, "a.glsl", "A", true}, {2, "b.glsl", "B", false}}));
}

TEST(ControlThreadTracks, PreferencesChooseByLabelLanguageCodecAndIndex) {
  const std::vector<TrackInfo> tracks = {
      {1, TrackKind::Audio, TrackSource::Embedded, "Main", "eng", "aac", true, false},
      {2, TrackKind::Audio, TrackSource::Embedded, "Main", "eng", "ac3", false, false},
      {3, TrackKind::Audio, TrackSource::Embedded, "Main", "eng", "aac", false, false},
      {4, TrackKind::Subtitle, TrackSource::Embedded, "Main", "eng", "aac", false, false},
      {5, TrackKind::Audio, TrackSource::Embedded, "", std::nullopt, "aac", false, false},
  };
  const auto pref = [](std::string title, std::optional<std::string> lang, std::optional<std::string> codec,
                       std::optional<int64_t> index) {
    return TrackPreference{lang, title, codec, index};
  };
  struct Case {
    const char* name;
    std::optional<TrackPreference> preference;
    std::optional<int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"none", std::nullopt, std::nullopt},
      {"first of equals", pref("Main", "eng", std::nullopt, std::nullopt), 1},
      {"codec narrows", pref("Main", "eng", "ac3", std::nullopt), 2},
      {"index picks a later candidate", pref("Main", "eng", "aac", 3), 3},
      {"index that is no candidate", pref("Main", "eng", "aac", 5), 1},
      {"title differs though index fits", pref("Other", "eng", std::nullopt, 1), std::nullopt},
      {"language must match exactly", pref("Main", std::nullopt, std::nullopt, std::nullopt), std::nullopt},
      {"empty title matches only an empty label", pref("", std::nullopt, "aac", std::nullopt), 5},
      {"index alone", pref("", std::nullopt, std::nullopt, 3), 3},
      {"index alone of another kind", pref("", std::nullopt, std::nullopt, 4), std::nullopt},
      {"nothing to go by", pref("", std::nullopt, std::nullopt, std::nullopt), std::nullopt},
  };
  for (const auto& k : cases)
    EXPECT_EQ(control::match_track_preference(tracks, TrackKind::Audio, k.preference), k.expected) << k.name;
}

TEST(ControlThreadTracks, InputErrorsMapWithoutTheEnginesPrefixes) {
  using K = zandrel::media::MediaInputError::Kind;
  EXPECT_EQ(control::input_error_to_player_error({K::InvalidPath, ""}), source_error("invalid source path"));
  EXPECT_EQ(control::input_error_to_player_error({K::OpenFailed, "Invalid data found when processing input"}),
            PlayerError{PlayerError::Format{"Invalid data found when processing input"}});
  EXPECT_EQ(control::input_error_to_player_error({K::StreamInfoFailed, "End of file"}),
            PlayerError{PlayerError::Format{"End of file"}});
  EXPECT_EQ(control::input_error_to_player_error({K::InvalidMetadata, ""}),
            PlayerError{PlayerError::Format{"invalid stream metadata"}});
  EXPECT_EQ(control::input_error_to_player_error({K::ByteSource, "source read cancelled"}),
            source_error("source read cancelled"));
}

TEST(ControlThreadPositions, ReportsFollowTheRuleOfTheState) {
  const pc::MonoInstant t0{std::chrono::seconds(5)};
  control::PositionReporter r(t0);
  PlayerSnapshot s = initial_snapshot();
  EXPECT_EQ(r.next(s, t0 + 1s), std::nullopt) << "idle at the last reported 0";
  s.state = PlaybackState::Paused;
  s.position_ms = 40;
  EXPECT_EQ(r.next(s, t0 + 1s), 40);
  EXPECT_EQ(r.next(s, t0 + 1s + 50ms), std::nullopt) << "paused, unchanged";
  s.state = PlaybackState::Playing;
  EXPECT_EQ(r.next(s, t0 + 1s + 99ms), std::nullopt) << "playing, but 99 ms after the last report";
  EXPECT_EQ(r.next(s, t0 + 1s + 100ms), 40) << "playing reports even an unchanged position";
  s.position_ms = 90;
  EXPECT_EQ(r.next(s, t0 + 1s + 150ms), std::nullopt);
  s.state = PlaybackState::Paused;
  s.seeking = true;
  EXPECT_EQ(r.next(s, t0 + 1s + 199ms), std::nullopt) << "seeking counts as moving";
  EXPECT_EQ(r.next(s, t0 + 1s + 200ms), 90);
  s.state = PlaybackState::Buffering;
  s.seeking = false;
  EXPECT_EQ(r.next(s, t0 + 1s + 300ms), 90) << "buffering counts as moving";
}

TEST(ControlThreadPositions, TheRoundReportsOnItsClock) {
  Control c;
  c.barrier();
  EXPECT_TRUE(c.already_queued().empty()) << "position 0 was reported when the thread started";

  c.shared->snapshot.with([](PlayerSnapshot& s) {
    s.state = PlaybackState::Paused;
    s.position_ms = 1234;
  });
  c.barrier();
  auto items = c.already_queued();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::get<int64_t>(items[0]), 1234);
  c.barrier();
  EXPECT_TRUE(c.already_queued().empty()) << "paused and unchanged";

  c.shared->snapshot.with([](PlayerSnapshot& s) { s.state = PlaybackState::Playing; });
  c.clock->advance(99ms);
  c.barrier();
  EXPECT_TRUE(c.already_queued().empty()) << "99 ms on the round's clock";
  c.clock->advance(1ms);
  c.barrier();
  items = c.already_queued();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::get<int64_t>(items[0]), 1234);
}

TEST(ControlThreadTeardown, ShutdownWithASessionAndQueuedWorkEndsTheThread) {
  auto platform = std::make_shared<TestPlatform>();
  Control c(4);
  c.attach(test_surface(platform));
  c.load(MediaSource{clip(), {}, std::nullopt});
  c.until_state(PlaybackState::Playing);
  // Behind the session, a load whose host read never returns by itself (the thread may or may
  // not have taken it when the shutdown comes) and a setting.
  auto held = zandrel::ffi::Ref<HeldSource>::make(clip());
  held->hold();
  const CancelToken token = c.load(CustomLoadSource{held, "held", {}});
  c.send(command::SetVolume{0.5f});
  c.send_priority(command::Shutdown{});
  // As the player's release does: the active load is cancelled, the host's cancel called.
  token.cancel();
  held->cancel();
  c.thread.join();
  EXPECT_EQ(platform->renderer.use_count(), 1) << "the session went with the thread";
  for (const auto& item : c.already_queued()) EXPECT_EQ(as<PlayerEvent::Error>(item), nullptr) << describe(item);
  zandrel::RecvError error{};
  EXPECT_FALSE(c.events.try_recv(&error));
  EXPECT_EQ(error, zandrel::RecvError::Disconnected) << "the event sender went with the thread";
}

TEST(ControlThreadTeardown, TheThreadEndsWhenNoCommandCanReachItAnyMore) {
  Control c;
  c.regular.reset();
  c.priority.reset();
  c.surface_signal.reset();
  c.thread.join();
  // The event sender went last: the receiver sees the queue closed.
  zandrel::RecvError error{};
  while (c.events.try_recv(&error)) {
  }
  EXPECT_EQ(error, zandrel::RecvError::Disconnected);
}

}  // namespace control_thread_test
