// Playback commands and audio settings on the control thread (control_harness.h), and through an
// in-process Player down to what the audio worker hands its output.
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include "control_harness.h"
#include "zandrel/player/player.h"

namespace playback_commands_test {

using namespace control_thread_test;

// Three seconds of 160x120 video with a 100 Hz tone (raw PCM, so that no codec colours it), and
// two chapters: 0-1000 "One" and 1000-2500 "Two".
std::string toned_chapters() {
  testing_support::TempDir work("chapters");
  ts::writeFile(work / "chapters.txt",
                ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=One\n"
                "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2500\ntitle=Two\n");
  const auto path = ts::ffmpegFixture(fixture_dir(), "toned_chapters.mkv",
                                      {"-f",
                                       "lavfi",
                                       "-i",
                                       "testsrc=size=160x120:rate=25",
                                       "-f",
                                       "lavfi",
                                       "-i",
                                       "sine=frequency=100:sample_rate=48000",
                                       "-f",
                                       "ffmetadata",
                                       "-i",
                                       (work / "chapters.txt").string(),
                                       "-map",
                                       "0:v",
                                       "-map",
                                       "1:a",
                                       "-map_chapters",
                                       "2",
                                       "-ac",
                                       "2",
                                       "-t",
                                       "3",
                                       "-c:v",
                                       "libx264",
                                       "-g",
                                       "25",
                                       "-preset",
                                       "veryfast",
                                       "-pix_fmt",
                                       "yuv420p",
                                       "-c:a",
                                       "pcm_s16le"});
  EXPECT_FALSE(path.empty());
  return path.string();
}

// What one audio output was told by its worker: resets (time, generation, speed), volumes and
// the samples its writes took, per generation.
struct OutputLog {
  struct Reset {
    int64_t time_ms = 0;
    uint64_t generation = 0;
    std::optional<uint32_t> speed;
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<Reset> resets;
  std::vector<std::pair<float, bool>> volumes;
  std::map<uint64_t, std::vector<float>> samples;

  // Until `pred` holds of the log (under its lock); false only against a hang.
  bool wait(const std::function<bool(const OutputLog&)>& pred) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, kCap, [&] { return pred(*this); });
  }
  // The first reset after `after` resets whose time is `time_ms`.
  std::optional<Reset> wait_reset_at(int64_t time_ms, size_t after = 0) {
    std::optional<Reset> found;
    wait([&](const OutputLog& l) {
      for (size_t i = after; i < l.resets.size(); ++i)
        if (l.resets[i].time_ms == time_ms) return found = l.resets[i], true;
      return false;
    });
    return found;
  }
  std::optional<Reset> find_reset_at(int64_t time_ms) {
    std::lock_guard lock(m);
    for (const auto& r : resets)
      if (r.time_ms == time_ms) return r;
    return std::nullopt;
  }
  size_t reset_count() {
    std::lock_guard lock(m);
    return resets.size();
  }
  size_t volume_count() {
    std::lock_guard lock(m);
    return volumes.size();
  }
  Reset last_reset() {
    std::lock_guard lock(m);
    return resets.empty() ? Reset{} : resets.back();
  }
  // At least `count` samples of `generation`, or what there was when waiting gave up.
  std::vector<float> wait_samples(uint64_t generation, size_t count) {
    wait([&](const OutputLog& l) {
      auto it = l.samples.find(generation);
      return it != l.samples.end() && it->second.size() >= count;
    });
    std::lock_guard lock(m);
    return samples[generation];
  }
};

// The null output of the tests, paced by a clock nobody moves: writes fill its queue and then
// wait. Every call is noted in the log first.
class RecordingOutput final : public pl::AudioOutput {
 public:
  RecordingOutput(std::shared_ptr<pl::PacingClock> pacing, std::shared_ptr<OutputLog> log)
      : inner_(pl::NullAudioOutput::Options{{48000, 2}, std::move(pacing), 10ms, false, ""}), log_(std::move(log)) {}

  pl::AudioOpenResult open_running() override { return inner_.open_running(); }
  pl::AudioOpenResult open_paused() override { return inner_.open_paused(); }
  size_t write(const float* samples, size_t count, int64_t time_ms, uint64_t generation) override {
    const size_t took = inner_.write(samples, count, time_ms, generation);
    if (took > 0)
      note([&](OutputLog& l) { l.samples[generation].insert(l.samples[generation].end(), samples, samples + took); });
    return took;
  }
  void reset(int64_t time_ms, uint64_t generation) override {
    note([&](OutputLog& l) { l.resets.push_back({time_ms, generation, std::nullopt}); });
    inner_.reset(time_ms, generation);
  }
  void reset_with_speed(int64_t time_ms, uint64_t generation, uint32_t speed) override {
    note([&](OutputLog& l) { l.resets.push_back({time_ms, generation, speed}); });
    inner_.reset_with_speed(time_ms, generation, speed);
  }
  void set_paused(bool paused) override { inner_.set_paused(paused); }
  void set_volume(float volume, bool muted) override {
    note([&](OutputLog& l) { l.volumes.emplace_back(volume, muted); });
    inner_.set_volume(volume, muted);
  }
  bool has_failed() override { return inner_.has_failed(); }
  pl::DeviceCheck reopen_if_device_changed() override { return inner_.reopen_if_device_changed(); }
  std::shared_ptr<pl::AudioOutputClock> clock_handle() override { return inner_.clock_handle(); }
  void stop() override { inner_.stop(); }

 private:
  template <class F>
  void note(F&& f) {
    std::lock_guard lock(log_->m);
    f(*log_);
    log_->cv.notify_all();
  }
  pl::NullAudioOutput inner_;
  std::shared_ptr<OutputLog> log_;
};

// As the harness's platform, with a recording audio output (or none) per session.
class RecordingPlatform final : public SessionPlatform {
 public:
  explicit RecordingPlatform(bool audio = true) : audio_(audio) {}

  std::shared_ptr<pl::ManualPacingClock> pacing = std::make_shared<pl::ManualPacingClock>();
  std::shared_ptr<RecordingLiveRenderer> renderer = std::make_shared<RecordingLiveRenderer>();

  zandrel::media::Result<std::unique_ptr<pc::PresenterHost>, std::string> new_vsync_source() override {
    auto host = std::make_unique<SteppedPresenterHost>(pacing, 20ms);
    std::lock_guard lock(m_);
    host_ = host.get();
    return std::unique_ptr<pc::PresenterHost>(std::move(host));
  }
  // The host of the latest session; only ticked while the test knows that session stays.
  SteppedPresenterHost* host() {
    std::lock_guard lock(m_);
    return host_;
  }
  std::unique_ptr<pl::AudioOutput> new_audio_output() override {
    if (!audio_) return nullptr;
    auto log = std::make_shared<OutputLog>();
    {
      std::lock_guard lock(m_);
      logs_.push_back(log);
    }
    return std::make_unique<RecordingOutput>(pacing, std::move(log));
  }
  pc::LiveRendererFactory renderer_factory() override {
    return [r = renderer](
               const pc::LiveRendererRequest&) -> zandrel::media::Result<pc::CreatedLiveRenderer, pc::RenderError> {
      return pc::CreatedLiveRenderer{r, nullptr};
    };
  }
  const pc::MonotonicClock* presenter_clock() override { return &now_; }

  // The log of the n-th output made (from 0).
  std::shared_ptr<OutputLog> output(size_t n = 0) {
    std::lock_guard lock(m_);
    return n < logs_.size() ? logs_[n] : std::make_shared<OutputLog>();
  }
  size_t outputs() {
    std::lock_guard lock(m_);
    return logs_.size();
  }

 private:
  class PacingNow final : public pc::MonotonicClock {
   public:
    explicit PacingNow(std::shared_ptr<pl::ManualPacingClock> c) : c_(std::move(c)) {}
    pc::MonoInstant now() const override { return c_->now(); }

   private:
    std::shared_ptr<pl::ManualPacingClock> c_;
  };
  const bool audio_;
  PacingNow now_{pacing};
  std::mutex m_;
  SteppedPresenterHost* host_ = nullptr;
  std::vector<std::shared_ptr<OutputLog>> logs_;
};

// A host's byte stream over a file whose reads from some offset on wait, once told to, until
// they are let through (or the source is cancelled).
class GatedSource final : public CustomDataSource {
 public:
  explicit GatedSource(const std::string& path) : bytes_(ts::readFile(path)) {}
  zandrel::ffi::Bytes read_at(uint64_t offset, uint32_t max_len) override {
    std::unique_lock lock(m_);
    if (closed_ && offset >= from_) {
      ++held_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !closed_ || cancelled_; });
    }
    if (cancelled_) throw source_error("host cancelled");
    if (offset >= bytes_.size()) return {};
    const size_t n = std::min<size_t>(max_len, bytes_.size() - offset);
    return zandrel::ffi::Bytes(bytes_.begin() + static_cast<std::ptrdiff_t>(offset),
                               bytes_.begin() + static_cast<std::ptrdiff_t>(offset + n));
  }
  std::optional<uint64_t> size() override { return bytes_.size(); }
  bool is_seekable() override { return true; }
  void cancel() override {
    std::lock_guard lock(m_);
    cancelled_ = true;
    cv_.notify_all();
  }
  void close_from(uint64_t from) {
    std::lock_guard lock(m_);
    closed_ = true;
    from_ = from;
  }
  void open() {
    std::lock_guard lock(m_);
    closed_ = false;
    cv_.notify_all();
  }
  bool wait_held() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kCap, [&] { return held_ > 0; });
  }

 private:
  std::string bytes_;
  std::mutex m_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool cancelled_ = false;
  uint64_t from_ = 0;
  int held_ = 0;
};

bool is_seek_completed(const PlayerEvent& e) { return std::holds_alternative<PlayerEvent::SeekCompleted>(e.value); }

std::vector<bool> selected(const std::vector<TrackInfo>& tracks) {
  std::vector<bool> out;
  for (const auto& t : tracks) out.push_back(t.selected);
  return out;
}

std::vector<bool> next_track_flags(Control& c) {
  const auto events =
      c.until([](const PlayerEvent& e) { return std::holds_alternative<PlayerEvent::TracksChanged>(e.value); });
  const auto* changed = std::get_if<PlayerEvent::TracksChanged>(&events.back().value);
  return changed ? selected(changed->tracks) : std::vector<bool>{};
}

// Until a TracksChanged with these flags; the session confirms a switch with one of its own.
bool wait_track_flags(Control& c, const std::vector<bool>& flags) {
  const auto events = c.until([&](const PlayerEvent& e) {
    const auto* changed = std::get_if<PlayerEvent::TracksChanged>(&e.value);
    return changed && selected(changed->tracks) == flags;
  });
  const auto* changed = std::get_if<PlayerEvent::TracksChanged>(&events.back().value);
  return changed && selected(changed->tracks) == flags;
}

// Every listener event that arrived so far, after a barrier.
std::vector<std::string> events_now(Control& c) {
  c.barrier();
  std::vector<std::string> out;
  for (const auto& item : c.already_queued())
    if (!std::holds_alternative<int64_t>(item)) out.push_back(describe(item));
  return out;
}

std::vector<std::string> states_only(const std::vector<PlayerEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (std::holds_alternative<PlayerEvent::StateChanged>(e.value)) out.push_back(describe(EventItem{e}));
  return out;
}

// A playing session of `media` on a recording platform.
void start_playing(Control& c, const std::shared_ptr<RecordingPlatform>& platform, const std::string& media = clip()) {
  ASSERT_EQ(c.attach(test_surface(platform)), std::nullopt);
  c.load(MediaSource{media, {}, std::nullopt});
  c.until_state(PlaybackState::Playing);
}

TEST(PlaybackSeek, WithoutASessionTheTargetIsLimitedCompletedAtOnceAndTheNextSessionStartsThere) {
  Control c;
  c.load(MediaSource{clip(), {}, std::nullopt});
  c.until_state(PlaybackState::Ready);
  const int64_t duration = c.shared->snapshot.copy().duration_ms.value_or(-1);
  ASSERT_GT(duration, 0);

  for (const auto& [asked, reached] : std::vector<std::pair<int64_t, int64_t>>{{36'000'000, duration}, {700, 700}}) {
    c.send(command::Seek{asked, SeekMode::Fast});
    EXPECT_EQ(c.next(), (PlayerEvent{PlayerEvent::SeekCompleted{reached}})) << asked;
    EXPECT_EQ(c.shared->snapshot.copy().position_ms, reached);
  }

  auto platform = std::make_shared<RecordingPlatform>();
  ASSERT_EQ(c.attach(test_surface(platform)), std::nullopt);
  c.until_state(PlaybackState::Playing);
  const auto start = platform->output()->wait_reset_at(700);
  EXPECT_TRUE(start.has_value()) << "the session's audio starts where the seek left the player";
}

TEST(PlaybackSeek, WithASessionTheWorkersRestartAtTheLimitedTarget) {
  auto platform = std::make_shared<RecordingPlatform>();
  Control c;
  start_playing(c, platform);
  const auto log = platform->output();
  const uint64_t started = log->last_reset().generation;
  const int64_t duration = c.shared->snapshot.copy().duration_ms.value_or(-1);

  c.send(command::Seek{1000, SeekMode::Exact});
  c.send(command::Seek{36'000'000, SeekMode::Fast});
  const auto second = log->wait_reset_at(duration);
  ASSERT_TRUE(second.has_value()) << "the target is limited to the duration";
  EXPECT_EQ(second->generation, started + 2);
  // The worker may find the first overtaken before it takes it; if it took it, it was the one before.
  if (const auto first = log->find_reset_at(1000)) {
    EXPECT_EQ(first->generation, started + 1);
  }
}

// The workers cannot finish the first seek before the second is made: every read past the first
// cache block (all the session has read when it starts, and where both targets lie) waits.
TEST(PlaybackSeek, OfTwoSeeksInARowOnlyTheSecondIsCompleted) {
  auto platform = std::make_shared<RecordingPlatform>();
  auto source = zandrel::ffi::Ref<GatedSource>::make(long_clip());
  source->close_from(kCacheBlock);
  Control c;
  struct Opener {
    GatedSource& s;
    ~Opener() { s.open(); }
  } opener{*source};
  ASSERT_EQ(c.attach(test_surface(platform)), std::nullopt);
  c.load(CustomLoadSource{source, "gated.mp4", {}});
  c.until_state(PlaybackState::Playing);

  c.send(command::Seek{8000, SeekMode::Exact});
  c.send(command::Seek{9000, SeekMode::Exact});
  c.barrier();
  ASSERT_TRUE(source->wait_held());
  const auto snapshot = c.shared->snapshot.copy();
  EXPECT_TRUE(snapshot.seeking);
  EXPECT_TRUE(snapshot.buffering);
  EXPECT_EQ(snapshot.position_ms, 9000);
  EXPECT_EQ(snapshot.state, PlaybackState::Playing);
  source->open();
  const auto events = c.until(is_seek_completed);
  EXPECT_EQ(events.back(), (PlayerEvent{PlayerEvent::SeekCompleted{9000}}));
  for (size_t i = 0; i + 1 < events.size(); ++i) EXPECT_FALSE(is_seek_completed(events[i]));
  EXPECT_FALSE(c.shared->snapshot.copy().seeking);
}

// The tick ends the input by setting Ended; the commands only read the state.
TEST(PlaybackSeek, FromEndedASeekLeavesThePlayerPausedAndPlayRestartsFromTheBeginning) {
  auto platform = std::make_shared<RecordingPlatform>();
  Control c;
  start_playing(c, platform);
  const auto log = platform->output();
  const auto end = [&] { c.shared->snapshot.with([](PlayerSnapshot& s) { s.state = PlaybackState::Ended; }); };

  end();
  c.send(command::Seek{500, SeekMode::Exact});
  EXPECT_EQ(states_only(c.until_state(PlaybackState::Paused)),
            (std::vector<std::string>{state_name(PlaybackState::Paused)}));
  EXPECT_TRUE(log->wait_reset_at(500).has_value());
  EXPECT_EQ(c.shared->snapshot.copy().state, PlaybackState::Paused);

  end();
  const size_t resets = log->reset_count();
  c.send(command::Play{});
  EXPECT_EQ(states_only(c.until_state(PlaybackState::Playing)),
            (std::vector<std::string>{state_name(PlaybackState::Paused), state_name(PlaybackState::Playing)}));
  EXPECT_TRUE(log->wait_reset_at(0, resets).has_value()) << "an exact seek to the start";
  EXPECT_EQ(c.shared->snapshot.copy().state, PlaybackState::Playing);
}

TEST(PlaybackPause, WithoutASessionPlayAndPauseOnlyDecideHowTheNextSessionStarts) {
  struct Case {
    std::vector<CommandBody> before;
    PlaybackState starts;
  };
  const std::vector<Case> cases = {
      {{command::Pause{}}, PlaybackState::Paused},
      {{command::Pause{}, command::Play{}}, PlaybackState::Playing},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(state_name(k.starts));
    Control c;
    c.load(MediaSource{clip(), {}, std::nullopt});
    c.until_state(PlaybackState::Ready);
    for (const auto& command : k.before) c.send(command);
    EXPECT_TRUE(events_now(c).empty()) << "no state without a session";
    EXPECT_EQ(c.shared->snapshot.copy().state, PlaybackState::Ready);
    ASSERT_EQ(c.attach(test_surface(std::make_shared<RecordingPlatform>())), std::nullopt);
    EXPECT_EQ(states_only(c.until_state(k.starts)), (std::vector<std::string>{state_name(k.starts)}));
  }

  // With a session they change the state.
  Control c;
  start_playing(c, std::make_shared<RecordingPlatform>());
  c.send(command::Pause{});
  c.until_state(PlaybackState::Paused);
  EXPECT_EQ(c.shared->snapshot.copy().state, PlaybackState::Paused);
  c.send(command::Play{});
  c.until_state(PlaybackState::Playing);
  EXPECT_EQ(c.shared->snapshot.copy().state, PlaybackState::Playing);
}

TEST(PlaybackPause, AFrameStepPausesAPlayingSessionAndLeavesNoIntentToPlay) {
  for (const bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forward" : "backward");
    auto platform = std::make_shared<RecordingPlatform>();
    Control c;
    start_playing(c, platform);
    c.send(command::FrameStep{forward});
    EXPECT_EQ(c.next(), (PlayerEvent{PlayerEvent::StateChanged{PlaybackState::Paused, std::nullopt}}));
    EXPECT_EQ(c.shared->snapshot.copy().state, PlaybackState::Paused);
    // A session started now starts paused: the step took the intent to play away.
    ASSERT_EQ(c.attach(test_surface(platform)), std::nullopt);
    EXPECT_EQ(states_only(c.until_state(PlaybackState::Paused)),
              (std::vector<std::string>{state_name(PlaybackState::Paused)}));
  }
}

TEST(PlaybackSpeed, ASpeedReachesTheSessionOnceAndOutlivesSessionsAndStops) {
  auto platform = std::make_shared<RecordingPlatform>();
  Control c;
  c.send(command::SetSpeed{25});
  start_playing(c, platform);
  auto log = platform->output(0);
  EXPECT_EQ(log->last_reset().speed, 25u) << "the session starts at the speed set before it";

  const uint64_t started = log->last_reset().generation;
  c.send(command::SetSpeed{400});
  ASSERT_TRUE(log->wait([&](const OutputLog& l) {
    return !l.resets.empty() && l.resets.back().generation == started + 1 && l.resets.back().speed == 400u;
  }));
  EXPECT_TRUE(is_seek_completed(c.until(is_seek_completed).back())) << "the host hears of the restart's end";
  // The same speed again restarts nothing: the seek behind it takes the very next generation.
  c.send(command::SetSpeed{400});
  c.send(command::Seek{500, SeekMode::Exact});
  const auto marker = log->wait_reset_at(500);
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->generation, started + 2);
  EXPECT_EQ(marker->speed, 400u);

  auto done = c.stop();
  ASSERT_TRUE(done.recv_timeout(kCap).has_value());
  c.load(MediaSource{clip(), {}, std::nullopt});
  c.until_state(PlaybackState::Playing);
  ASSERT_EQ(platform->outputs(), 2u);
  EXPECT_EQ(platform->output(1)->last_reset().speed, 400u) << "the speed survives the stop and the load";
}

// Held in a load's open, the thread finds a stop ahead of what was queued before it: the playback
// commands are stale and go unhandled; the speed and each audio setting are kept, and the next
// session starts with them.
TEST(PlaybackStop, TheSpeedAndTheAudioSettingsQueuedBeforeAStopOutliveItThePlaybackCommandsDoNot) {
  Control c(8);
  auto held = zandrel::ffi::Ref<HeldSource>::make(clip());
  held->hold();
  const CancelToken token = c.load(CustomLoadSource{held, "held", {}});
  ASSERT_TRUE(held->wait_held());
  // Each leaves its own trace: a seek or a track choice would be heard of without a session, the
  // delay moves the audio's start, and the volume and mute replace the parameters' own.
  for (const CommandBody& body : std::vector<CommandBody>{
           command::Seek{700, SeekMode::Exact}, command::SelectTrack{TrackKind::Audio, 2}, command::SetSpeed{400},
           command::SetAudioParams{pc::AudioParams{0.5f, false, 300, false}}, command::SetVolume{0.75f},
           command::SetMuted{true}})
    c.send(body);
  auto done = c.stop();
  token.cancel();  // as the stop cancels the active load
  held->cancel();
  ASSERT_TRUE(done.recv_timeout(kCap).has_value());
  EXPECT_EQ(events_now(c),
            (std::vector<std::string>{state_name(PlaybackState::Loading), state_name(PlaybackState::Idle), "tracks 0",
                                      state_name(PlaybackState::Idle)}));
  const auto snapshot = c.shared->snapshot.copy();
  EXPECT_EQ(snapshot.volume, 0.75f);
  EXPECT_TRUE(snapshot.muted);

  auto platform = std::make_shared<RecordingPlatform>();
  start_playing(c, platform);
  const auto log = platform->output();
  const auto start = log->last_reset();
  EXPECT_EQ(start.time_ms, -300) << "the audio starts ahead by the delay";
  EXPECT_EQ(start.speed, 400u);
  std::lock_guard lock(log->m);
  ASSERT_FALSE(log->volumes.empty());
  EXPECT_EQ(log->volumes.front(), std::make_pair(0.75f, true));
}

TEST(PlaybackTracks, WithoutASessionTheChoiceIsRecordedForTheNextSession) {
  Control c;
  c.load(MediaSource{clip(), {}, std::nullopt});
  c.until_state(PlaybackState::Ready);
  struct Step {
    TrackKind kind;
    std::optional<int64_t> id;
    std::vector<bool> flags;  // video, audio 1, audio 2
  };
  const std::vector<Step> steps = {
      {TrackKind::Audio, 2, {true, false, true}},
      {TrackKind::Video, int64_t{1} << 40, {false, false, true}},  // beyond 32 bits: no video
      {TrackKind::Video, 0, {true, false, true}},
      {TrackKind::Audio, std::nullopt, {true, false, false}},
      {TrackKind::Audio, 2, {true, false, true}},
  };
  for (const auto& s : steps) {
    c.send(command::SelectTrack{s.kind, s.id});
    EXPECT_EQ(next_track_flags(c), s.flags) << (s.id ? std::to_string(*s.id) : "none");
  }
  auto platform = std::make_shared<RecordingPlatform>();
  ASSERT_EQ(c.attach(test_surface(platform)), std::nullopt);
  EXPECT_EQ(next_track_flags(c), (std::vector<bool>{true, false, true})) << "the session plays the chosen audio";
  c.until_state(PlaybackState::Playing);
}

TEST(PlaybackTracks, WithASessionTheWorkersSwitchAndASwitchTheSessionRefusesIsADecoderError) {
  auto platform = std::make_shared<RecordingPlatform>();
  Control c;
  start_playing(c, platform);
  const auto log = platform->output();
  const uint64_t started = log->last_reset().generation;

  c.send(command::SelectTrack{TrackKind::Audio, 2});
  EXPECT_EQ(next_track_flags(c), (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(log->wait([&](const OutputLog& l) { return l.resets.back().generation == started + 1; }));
  EXPECT_TRUE(is_seek_completed(c.until(is_seek_completed).back())) << "the host hears of the restart's end";
  c.send(command::SelectTrack{TrackKind::Audio, std::nullopt});
  EXPECT_TRUE(wait_track_flags(c, {true, false, false})) << "audio off";

  // A session without an audio output cannot switch audio; it stays, and plays on after a Play.
  auto silent = std::make_shared<RecordingPlatform>(false);
  ASSERT_EQ(c.attach(test_surface(silent)), std::nullopt);
  c.until_state(PlaybackState::Playing);
  c.send(command::SelectTrack{TrackKind::Audio, 1});
  const auto events = c.until([](const PlayerEvent& e) { return std::holds_alternative<PlayerEvent::Error>(e.value); });
  EXPECT_EQ(std::get<PlayerEvent::Error>(events.back().value).error,
            PlayerError{PlayerError::Decoder{pc::kAudioUnavailableText}});
  const auto snapshot = c.shared->snapshot.copy();
  EXPECT_EQ(snapshot.state, PlaybackState::Error);
  EXPECT_FALSE(snapshot.seeking);
  c.send(command::Play{});
  c.until_state(PlaybackState::Playing);
  EXPECT_GT(silent->renderer.use_count(), 1) << "the session was kept";
}

// Playback driven by the pacing clock (no audio output: the picture keeps the time): whether
// the tick wraps at b depends only on the loop the command accepted.
TEST(PlaybackAbLoop, OnlyALoopWithinTheMediaWithAStartBeforeItsEndWraps) {
  struct Case {
    std::optional<int64_t> a, b;
    bool wraps;
  };
  // A loop taken wrongly would hold the playhead at or before b; a right one seeks to a at b.
  const std::vector<Case> cases = {
      {200, 1000, true}, {1000, 1000, false}, {std::nullopt, 1000, false},
      {-5, 1000, false}, {600, 200, false},   {200, std::nullopt, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.a.value_or(-1)) + ".." + std::to_string(k.b.value_or(-1)));
    auto platform = std::make_shared<RecordingPlatform>(false);
    Control c;
    start_playing(c, platform);
    c.send(command::SetAbLoop{k.a, k.b});
    bool wrapped = false;
    int64_t furthest = 0;
    for (int i = 0; i < 500 && !(k.wraps ? wrapped : furthest >= 1400); ++i) {
      platform->pacing->advance(20ms);
      platform->host()->tick();
      c.barrier();
      for (const auto& item : c.already_queued())
        if (const auto* done = as<PlayerEvent::SeekCompleted>(item)) wrapped = wrapped || done->position_ms == k.a;
      const auto snapshot = c.shared->snapshot.copy();
      furthest = std::max(furthest, snapshot.position_ms);
      // A seek the tick started ends in the workers' time, not in ticks: a loaded machine may
      // take longer than the remaining ticks, so it is waited for.
      if (snapshot.seeking && !wrapped) {
        const auto events = c.until(is_seek_completed);
        wrapped = std::get<PlayerEvent::SeekCompleted>(events.back().value).position_ms == k.a;
      }
    }
    if (k.wraps) {
      EXPECT_TRUE(wrapped);
    } else {
      EXPECT_GE(furthest, 1400) << "played on past b";
    }
  }
}

TEST(PlaybackChapters, OnlyAKnownChapterIsSoughtToItsStart) {
  Control c;
  c.load(MediaSource{toned_chapters(), {}, std::nullopt});
  const auto events = c.until_state(PlaybackState::Ready);
  const auto& chapters = std::get<PlayerEvent::MediaInfoReady>(events[1].value).info.chapters;
  ASSERT_EQ(chapters.size(), 2u);
  ASSERT_EQ(chapters[1].start_ms, 1000);

  int64_t unknown = 0;
  while (unknown == chapters[0].id || unknown == chapters[1].id) ++unknown;
  c.send(command::SeekChapter{unknown});
  EXPECT_TRUE(events_now(c).empty());
  EXPECT_EQ(c.shared->snapshot.copy().position_ms, 0);

  c.send(command::SeekChapter{chapters[1].id});
  EXPECT_EQ(c.next(), (PlayerEvent{PlayerEvent::SeekCompleted{1000}}));
  EXPECT_EQ(c.shared->snapshot.copy().position_ms, 1000);
}

TEST(PlaybackTracks, PreferencesFollowLabelLanguageCodecAndIndexRules) {
  const auto A = TrackKind::Audio;
  const auto S = TrackKind::Subtitle;
  const auto E = TrackSource::Embedded;
  const std::vector<TrackInfo> tracks = {
      {10, A, E, "Commentary", "eng", "aac", false, false}, {11, A, E, "Main", "eng", "aac", true, false},
      {12, A, E, "Main", "deu", "ac3", false, false},       {13, A, E, "Main", std::nullopt, "aac", false, false},
      {14, S, E, "Main", "eng", "subrip", false, false},    {15, A, E, "Main", "eng", "", false, false},
      {16, A, E, "Main", "eng", "aac", false, false},
  };
  const auto pref = [](std::string title, std::optional<std::string> language, std::optional<std::string> codec,
                       std::optional<int64_t> index) {
    return TrackPreference{language, title, codec, index};
  };
  struct Case {
    const char* name;
    TrackKind kind;
    TrackPreference preference;
    std::optional<int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"the first of equal candidates", A, pref("Main", "eng", std::nullopt, std::nullopt), 11},
      {"an index naming the first candidate", A, pref("Main", "eng", "aac", 11), 11},
      {"an index naming a later candidate", A, pref("Main", "eng", "aac", 16), 16},
      {"a track of another codec is no candidate", A, pref("Main", "eng", "aac", 15), 11},
      {"an index of another kind is no candidate", A, pref("Main", "eng", std::nullopt, 14), 11},
      {"languages differ", A, pref("Main", "fra", std::nullopt, 12), std::nullopt},
      {"no language asked: only a track without one", A, pref("Main", std::nullopt, std::nullopt, std::nullopt), 13},
      {"labels compare byte for byte", A, pref("main", "eng", std::nullopt, 11), std::nullopt},
      {"a label that fits no track, though language and index do", A, pref("Other", "eng", std::nullopt, 11),
       std::nullopt},
      {"a codec alone: an empty label only", A, pref("", std::nullopt, "aac", std::nullopt), std::nullopt},
      {"an index alone", A, pref("", std::nullopt, std::nullopt, 12), 12},
      {"an index alone, of the kind asked", S, pref("", std::nullopt, std::nullopt, 14), 14},
      {"an index alone of another kind", S, pref("", std::nullopt, std::nullopt, 12), std::nullopt},
  };
  for (const auto& k : cases)
    EXPECT_EQ(control::match_track_preference(tracks, k.kind, k.preference), k.expected) << k.name;
  EXPECT_EQ(control::match_track_preference(tracks, A, std::nullopt), std::nullopt);
}

// ---- an in-process Player: the host's conversions down to the audio output ----

class EventLog final : public PlayerListener {
 public:
  void on_event(PlayerEvent event) override {
    std::lock_guard lock(m_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  void on_position(int64_t) override {}
  // Until `state` was entered `times` times in all.
  bool wait_state(PlaybackState state, size_t times = 1) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kCap, [&] {
      size_t entered = 0;
      for (const auto& e : events_)
        if (auto* s = std::get_if<PlayerEvent::StateChanged>(&e.value); s && s->state == state) ++entered;
      return entered >= times;
    });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<PlayerEvent> events_;
};

struct HostPlayer {
  explicit HostPlayer(std::shared_ptr<RecordingPlatform> platform, const std::string& media = clip())
      : platform(std::move(platform)) {
    PlayerConfig config;
    config.command_queue_capacity = 64;
    player = Player::make(config, listener, PlayerHooks{});
    EXPECT_EQ(player->attach_surface(test_surface(this->platform), control::default_display_environment()),
              std::nullopt);
    player->load(MediaSource{media, {}, std::nullopt});
    EXPECT_TRUE(listener->wait_state(PlaybackState::Playing));
  }
  std::shared_ptr<RecordingPlatform> platform;
  zandrel::ffi::Ref<EventLog> listener = zandrel::ffi::Ref<EventLog>::make();
  zandrel::ffi::Ref<Player> player;
};

AudioParams audio_params(float volume, int64_t delay_ms) {
  AudioParams p;
  p.volume = volume;
  p.delay_ms = delay_ms;
  return p;
}

TEST(PlayerAudioSettings, ParametersAreSanitisedOnTheHostsThreadAndReachTheAudioOutput) {
  HostPlayer host(std::make_shared<RecordingPlatform>());
  const auto log = host.platform->output();
  host.player->pause();
  host.player->seek(1000, SeekMode::Exact);
  ASSERT_TRUE(log->wait_reset_at(1000).has_value());

  struct Case {
    AudioParams params;
    float volume;
    int64_t audio_time;  // where the audio restarts: the position minus the delay
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {audio_params(2.5f, 5000), 2.0f, 1000 - 2000},
      {audio_params(nan, -3000), 1.0f, 1000 + 2000},
      {audio_params(-1.0f, 700), 0.0f, 1000 - 700},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.params.delay_ms);
    const size_t resets = log->reset_count();
    host.player->set_audio_params(k.params);
    EXPECT_TRUE(log->wait_reset_at(k.audio_time, resets).has_value());
    EXPECT_TRUE(log->wait([&](const OutputLog& l) { return l.volumes.back() == std::make_pair(k.volume, false); }));
    EXPECT_EQ(host.player->snapshot().volume, k.volume);
  }
}

TEST(PlayerAudioSettings, SpeedsAreLimitedAndRoundedToPercentsAndARepeatReachesNothing) {
  HostPlayer host(std::make_shared<RecordingPlatform>());
  const auto log = host.platform->output();
  struct Case {
    double speed;
    uint32_t percent;
  };
  const std::vector<Case> cases = {{0.1, 25}, {10.0, 400}, {1.234, 123}, {2.125, 213}, {0.255, 26}};
  int64_t marker = 100;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.speed);
    const uint64_t before = log->last_reset().generation;
    host.player->set_speed(k.speed);
    // Not finite, and the same again: nothing for the session; the seek behind them takes the next generation.
    host.player->set_speed(std::numeric_limits<double>::quiet_NaN());
    host.player->set_speed(std::numeric_limits<double>::infinity());
    host.player->set_speed(k.speed);
    host.player->seek(marker, SeekMode::Exact);
    const auto reset = log->wait_reset_at(marker);
    ASSERT_TRUE(reset.has_value());
    EXPECT_EQ(reset->speed, k.percent);
    EXPECT_EQ(reset->generation, before + 2);
    marker += 100;
  }
}

TEST(PlayerAudioSettings, EqualizerSettingsAreCompletedLimitedAndPublishedOnlyWhenTheyChange) {
  PlayerConfig config;
  auto player = Player::make(config, zandrel::ffi::Ref<EventLog>::make(), PlayerHooks{});
  auto& cell = *player->shared().records->equalizer;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  using Bands = std::array<float, 10>;
  struct Case {
    std::vector<float> asked;
    Bands stored;
  };
  const std::vector<Case> cases = {
      {{1, 2, 3}, {1, 2, 3, 0, 0, 0, 0, 0, 0, 0}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {{30.0f, -30.0f, nan, std::numeric_limits<float>::infinity(), 12.0f, -12.0f, 0.5f},
       {12, -12, 0, 0, 12, -12, 0.5f, 0, 0, 0}},
      {{}, {}},
  };
  for (const auto& k : cases) {
    AudioEqualizerSettings s{true, k.asked, true};
    player->set_audio_equalizer(s);
    const auto record = cell.load();
    EXPECT_EQ(record->bands_db, k.stored);
    EXPECT_TRUE(record->enabled);
    EXPECT_TRUE(record->dialogue_boost);
    player->set_audio_equalizer(s);
    EXPECT_EQ(cell.load(), record) << "the same settings again publish nothing";
  }
  player->set_audio_equalizer(AudioEqualizerSettings{true, {}, false});
  EXPECT_FALSE(cell.load()->dialogue_boost) << "a flag alone is a change";
}

TEST(PlayerAudioSettings, PresetsAreTheTablesColumns) {
  const std::vector<std::pair<AudioEqPreset, std::vector<float>>> cases = {
      {AudioEqPreset::Flat, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {AudioEqPreset::Dialogue, {-5, -4, -3, -1, 1, 3, 4, 2, 0, -1}},
      {AudioEqPreset::Cinema, {4, 3, 2, 0, -1, 1, 2, 2, 1, 0}},
      {AudioEqPreset::Music, {3, 3, 2, 0, -1, 0, 1, 2, 3, 2}},
      {AudioEqPreset::Night, {-7, -5, -4, -2, 0, 1, 2, 0, -2, -3}},
  };
  for (const auto& [preset, gains] : cases) EXPECT_EQ(audio_eq_preset(preset), gains) << variant_name(preset);
}

double rms(const std::vector<float>& samples, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

constexpr size_t kSettle = 2 * 4800;  // 100 ms of stereo: filters and ramps settle
constexpr size_t kHeard = 2 * 9000;

// The loudness of what the worker writes for a generation, past its first 100 ms; 0 when it
// wrote too little.
double loudness(OutputLog& log, uint64_t generation) {
  const auto samples = log.wait_samples(generation, kHeard);
  return samples.size() >= kHeard ? rms(samples, kSettle, kHeard) : 0.0;
}

// The 100 Hz tone through the worker's equalizer: the night curve (-4 dB at 125 Hz, -5 dB at
// 62 Hz) takes it down, without a command and without a new session.
TEST(PlayerAudioSettings, TheEqualizerSetOnThePlayerChangesWhatTheWorkerWrites) {
  HostPlayer host(std::make_shared<RecordingPlatform>(), toned_chapters());
  const auto log = host.platform->output();
  const auto heard = [&](int64_t at) {
    const size_t resets = log->reset_count();
    host.player->seek(at, SeekMode::Exact);
    const auto reset = log->wait_reset_at(at, resets);
    return reset ? loudness(*log, reset->generation) : 0.0;
  };
  const double flat = heard(200);
  ASSERT_GT(flat, 0.01);
  const auto night = audio_eq_preset(AudioEqPreset::Night);
  host.player->set_audio_equalizer(AudioEqualizerSettings{true, night, false});
  const double lowered = heard(400);
  EXPECT_LT(lowered, flat * 0.75) << "flat " << flat << ", night " << lowered;
  EXPECT_GT(lowered, flat * 0.3);
  EXPECT_EQ(host.platform->outputs(), 1u);
}

// Volume and mute by their own calls, night mode by the audio parameters: each reaches the running
// session, and the session of the next load starts with them. Volume and mute reach the output
// while the worker holds a block that a full and paused output does not take; night mode lifts the
// quiet 100 Hz tone (the compressor's make-up gain) in what the worker writes.
TEST(PlayerAudioSettings, VolumeMuteAndNightModeReachTheSessionAndCarryOverToTheNextLoad) {
  HostPlayer host(std::make_shared<RecordingPlatform>(), toned_chapters());
  Player& player = *host.player;
  const auto log = host.platform->output();
  // The worker fills the output with the 200 ms it queues (the rig's device plays nothing) and
  // holds the rest of its block, also once paused.
  player.seek(100, SeekMode::Exact);
  const auto filled = log->wait_reset_at(100);
  ASSERT_TRUE(filled.has_value());
  constexpr size_t kQueued = 2 * 9600;
  ASSERT_GE(log->wait_samples(filled->generation, kQueued).size(), kQueued);
  player.pause();
  struct Case {
    const char* name;
    std::function<void()> call;
    std::pair<float, bool> told;  // to the output
  };
  const std::vector<Case> cases = {
      {"volume 5", [&] { player.set_volume(5.0f); }, {2.0f, false}},
      {"muted", [&] { player.set_muted(true); }, {2.0f, true}},
      {"volume -1", [&] { player.set_volume(-1.0f); }, {0.0f, true}},
      {"volume NaN", [&] { player.set_volume(std::numeric_limits<float>::quiet_NaN()); }, {1.0f, true}},
      {"unmuted", [&] { player.set_muted(false); }, {1.0f, false}},
  };
  for (const auto& k : cases) {
    const size_t told = log->volume_count();
    k.call();
    EXPECT_TRUE(log->wait([&](const OutputLog& l) { return l.volumes.size() > told && l.volumes.back() == k.told; }))
        << k.name;
    const auto snapshot = player.snapshot();
    EXPECT_EQ(std::make_pair(snapshot.volume, snapshot.muted), k.told) << k.name;
  }

  // A seek's generation: the start's waits for the first picture, which nobody presents here.
  const auto heard = [&](OutputLog& output, int64_t at) {
    const size_t resets = output.reset_count();
    player.seek(at, SeekMode::Exact);
    const auto reset = output.wait_reset_at(at, resets);
    return reset ? loudness(output, reset->generation) : 0.0;
  };
  player.play();
  ASSERT_TRUE(host.listener->wait_state(PlaybackState::Playing, 2));
  const double plain = heard(*log, 200);
  ASSERT_GT(plain, 0.01);
  AudioParams night;
  night.drc_enabled = true;
  player.set_audio_params(night);
  const double lifted = heard(*log, 400);
  EXPECT_GT(lifted, plain * 1.3) << "plain " << plain << ", night mode " << lifted;
  EXPECT_LT(lifted, plain * 1.8);

  player.set_volume(0.5f);
  player.set_muted(true);
  player.load(MediaSource{toned_chapters(), {}, std::nullopt});
  ASSERT_TRUE(host.listener->wait_state(PlaybackState::Playing, 3));
  ASSERT_EQ(host.platform->outputs(), 2u);
  const auto next = host.platform->output(1);
  {
    std::lock_guard lock(next->m);
    ASSERT_FALSE(next->volumes.empty());
    EXPECT_EQ(next->volumes.front(), std::make_pair(0.5f, true)) << "what the output is opened with";
  }
  EXPECT_GT(heard(*next, 200), plain * 1.3) << "night mode stays on";
}

}  // namespace playback_commands_test
