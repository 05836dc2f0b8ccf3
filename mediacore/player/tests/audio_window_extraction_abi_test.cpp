// Windows of 16 kHz mono audio through the exports: a loaded player's media against ffmpeg's own
// downmix and resampling of the same window, the duration bounds, a player without media,
// cancellation before the query and a stop that overtakes a waiting extraction; a headless
// media's chosen and best audio streams.
#include <cmath>
#include <future>

#include "headless_host.h"
#include "player_host.h"

namespace audio_window_extraction_abi_test_cases {

using namespace player_host;
using PS = pl::PlaybackState;
using ChunkResult = Outcome<pl::ExtractedAudioChunk>;

ChunkResult chunk_result(HostbindBuffer b, Status& st, const char* call) {
  if (auto e = player_error(st, call)) return *e;
  return take_value<pl::ExtractedAudioChunk>(b);
}

ChunkResult player_window(Player& player, int64_t start_ms, int64_t duration_ms) {
  Status st;
  HostbindBuffer b =
      api().hostbind_player_fn_method_player_extract_audio_window(player.ref(), start_ms, duration_ms, &st);
  return chunk_result(b, st, "Player::extract_audio_window");
}

// The host's handle of one AudioExtraction; every call clones it.
class Extraction {
 public:
  Extraction() {
    Status st;
    h_ = api().hostbind_player_fn_constructor_audioextraction_new(&st);
    expect_ok(st, "AudioExtraction::new");
  }
  Extraction(const Extraction&) = delete;
  Extraction& operator=(const Extraction&) = delete;
  ~Extraction() {
    Status st;
    if (h_) api().hostbind_player_fn_free_audioextraction(h_, &st);
  }
  ChunkResult extract(Player& player, int64_t start_ms, int64_t duration_ms) {
    Status st;
    HostbindBuffer b =
        api().hostbind_player_fn_method_audioextraction_extract(ref(), player.ref(), start_ms, duration_ms, &st);
    return chunk_result(b, st, "AudioExtraction::extract");
  }
  void cancel() {
    Status st;
    api().hostbind_player_fn_method_audioextraction_cancel(ref(), &st);
    expect_ok(st, "AudioExtraction::cancel");
  }

 private:
  uint64_t ref() {
    Status st;
    const uint64_t c = api().hostbind_player_fn_clone_audioextraction(h_, &st);
    expect_ok(st, "clone AudioExtraction");
    return c;
  }
  uint64_t h_ = 0;
};

// 4 s of 64x48 video and a stereo 48 kHz FLAC track whose channels differ and whose pitch rises
// (no two stretches alike, so a misplaced window or a lost channel shows): streams 0 and 1.
std::filesystem::path stereo_media() {
  auto p = testing_support::ffmpegFixture(
      fixture_dir(), "audio-window.mkv",
      {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:d=4", "-f", "lavfi", "-i",
       "aevalsrc=0.4*sin(2*PI*(200+100*t)*t)|0.3*sin(2*PI*(700-50*t)*t):s=48000:c=stereo:d=4", "-map", "0:v", "-map",
       "1:a", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "flac"});
  EXPECT_FALSE(p.empty()) << "ffmpeg could not make audio-window.mkv";
  return p;
}

// 3 s of 64x48 video and two mono 48 kHz FLAC tracks of other pitches: streams 0, 1 and 2.
std::filesystem::path two_tone_media() {
  auto p = testing_support::ffmpegFixture(fixture_dir(), "audio-window-two-tones.mkv",
                                          {"-f",      "lavfi",     "-i",   "testsrc=size=64x48:rate=10:d=3",
                                           "-f",      "lavfi",     "-i",   "sine=frequency=300:sample_rate=48000:d=3",
                                           "-f",      "lavfi",     "-i",   "sine=frequency=1100:sample_rate=48000:d=3",
                                           "-map",    "0:v",       "-map", "1:a",
                                           "-map",    "2:a",       "-c:v", "libx264",
                                           "-preset", "ultrafast", "-c:a", "flac"});
  EXPECT_FALSE(p.empty()) << "ffmpeg could not make audio-window-two-tones.mkv";
  return p;
}

void select_audio_track(Player& player, int64_t id) {
  Status st;
  api().hostbind_player_fn_method_player_select_track(player.ref(), value_buf(pl::TrackKind::Audio),
                                                      value_buf(std::optional<int64_t>(id)), &st);
  expect_ok(st, "select_track");
}

// ffmpeg's own cut of the window of the audio stream(s) `map`, downmixed and resampled to 16 kHz mono.
std::vector<float> reference_window(const std::filesystem::path& media, int64_t start_ms, int64_t duration_ms,
                                    const std::string& map = "0:a") {
  testing_support::TempDir dir("audio-window-ref");
  const auto out = dir.path() / "ref.f32";
  EXPECT_EQ(
      testing_support::runFfmpeg({"-ss", std::to_string(start_ms / 1000.0), "-t", std::to_string(duration_ms / 1000.0),
                                  "-i", media.string(), "-map", map, "-rematrix_maxval", "1", "-ac", "1", "-ar",
                                  "16000", "-f", "f32le", out.string()}),
      "");
  return testing_support::readRawSamples<float>(out);
}

// The largest difference to the reference, the resampler's edges left aside.
double worst_difference(const std::vector<float>& got, const std::vector<float>& ref) {
  const size_t n = std::min(got.size(), ref.size());
  double worst = 0;
  for (size_t i = 64; i + 64 < n; ++i) worst = std::max(worst, static_cast<double>(std::fabs(got[i] - ref[i])));
  return worst;
}

struct Loaded {
  RecordingListener listener;
  Player player = Player::create(listener);
  explicit Loaded(const std::filesystem::path& media) {
    EXPECT_EQ(describe(player.load(media.string())), "none");
    EXPECT_TRUE(listener.wait_state(PS::Ready)) << joined(listener.described());
  }
};

TEST(AudioWindowExtraction, PlayerWindowsMatchFfmpegsDownmix) {
  const auto media = stereo_media();
  Loaded loaded(media);
  Extraction extraction;
  const struct { int64_t start, duration; } cases[] = {{0, 1000}, {1500, 700}, {2345, 1200}};
  for (const auto& c : cases) {
    SCOPED_TRACE("window at " + std::to_string(c.start));
    const auto ref = reference_window(media, c.start, c.duration);
    for (bool cancellable : {false, true}) {
      const auto w = value_of(cancellable ? extraction.extract(loaded.player, c.start, c.duration)
                                          : player_window(loaded.player, c.start, c.duration));
      EXPECT_EQ(w.sample_rate, 16000u);
      EXPECT_EQ(w.channels, 1u);
      EXPECT_EQ(w.start_ms, c.start);
      ASSERT_EQ(w.samples.size(), static_cast<size_t>(c.duration * 16));
      EXPECT_EQ(w.end_ms, c.start + c.duration);
      ASSERT_GE(ref.size(), w.samples.size() - 32);
      EXPECT_LT(worst_difference(w.samples, ref), 2e-3) << (cancellable ? "AudioExtraction" : "Player");
    }
  }
}

// The window comes from the audio track the player plays, also once the host has chosen another.
TEST(AudioWindowExtraction, WindowsFollowThePlayersSelectedAudioTrack) {
  const auto media = two_tone_media();
  Loaded loaded(media);
  const auto first = reference_window(media, 1000, 500, "0:a:0");
  const auto second = reference_window(media, 1000, 500, "0:a:1");
  ASSERT_GT(worst_difference(first, second), 0.1) << "the two tracks must differ";
  Extraction extraction;
  const struct {
    const char* what;
    std::optional<int64_t> select;
    const std::vector<float>& expected;
  } cases[] = {
      {"the track chosen at the load", std::nullopt, first},
      {"the second track, once selected", 2, second},
      {"the first track again", 1, first},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The selection is queued before the query, so the control thread has taken it by then.
    if (c.select) select_audio_track(loaded.player, *c.select);
    for (bool cancellable : {false, true}) {
      const auto w = value_of(cancellable ? extraction.extract(loaded.player, 1000, 500)
                                          : player_window(loaded.player, 1000, 500));
      ASSERT_EQ(w.samples.size(), 500u * 16);
      EXPECT_LT(worst_difference(w.samples, c.expected), 2e-3) << (cancellable ? "AudioExtraction" : "Player");
    }
  }
}

TEST(AudioWindowExtraction, DurationBoundsAndTheEndOfTheMedia) {
  Loaded loaded(stereo_media());
  const std::string bad = "Decoder: audio window must be between 1 and 300000 ms";
  for (int64_t duration : {int64_t{0}, int64_t{-5}, int64_t{300001}, std::numeric_limits<int64_t>::min()}) {
    SCOPED_TRACE(duration);
    EXPECT_EQ(error_of(player_window(loaded.player, 0, duration)), bad);
    EXPECT_EQ(error_of(Extraction().extract(loaded.player, 0, duration)), bad);
  }
  // A negative start is 0; a window past the end is cut by it, and its end follows its samples.
  const auto early = value_of(player_window(loaded.player, -500, 1000));
  EXPECT_EQ(early.start_ms, 0);
  EXPECT_EQ(early.samples.size(), 16000u);
  const auto whole = value_of(player_window(loaded.player, 3000, 300000));
  EXPECT_NEAR(static_cast<double>(whole.samples.size()), 16000.0, 32.0);
  EXPECT_EQ(whole.end_ms, 3000 + static_cast<int64_t>(whole.samples.size() / 16));
  const auto past = value_of(player_window(loaded.player, 9000, 1000));
  EXPECT_TRUE(past.samples.empty());
  EXPECT_EQ(past.end_ms, 9000);
  EXPECT_EQ(past.sample_rate, 16000u);
}

TEST(AudioWindowExtraction, PlayerWithoutMedia) {
  RecordingListener listener;
  Player player = Player::create(listener);
  const std::string none = "Source: no active media for audio extraction";
  // The missing media is told before a bad duration.
  for (int64_t duration : {int64_t{1000}, int64_t{0}}) {
    EXPECT_EQ(error_of(player_window(player, 0, duration)), none);
    EXPECT_EQ(error_of(Extraction().extract(player, 0, duration)), none);
  }
  // A stop ends the media.
  Loaded loaded(stereo_media());
  ASSERT_EQ(value_of(player_window(loaded.player, 0, 100)).samples.size(), 1600u);
  loaded.player.stop();
  EXPECT_EQ(error_of(player_window(loaded.player, 0, 100)), none);
}

// A cancelled object answers without a word to the control thread: here that thread is held in
// a read of the next load, so a query would wait for it.
TEST(AudioWindowExtraction, CancelledBeforeTheCallNeverAsksTheControlThread) {
  Loaded loaded(stereo_media());
  Extraction cancelled;
  cancelled.cancel();
  HostSource held = HostSource::from_file(stereo_media());
  ASSERT_TRUE(hold_in_read(loaded.player, held));
  auto call = std::async(std::launch::async, [&] { return error_of(cancelled.extract(loaded.player, 0, 1000)); });
  const bool answered = call.wait_for(kPatience) == std::future_status::ready;
  held.release();
  ASSERT_TRUE(answered) << "the cancelled extraction waited for the control thread";
  EXPECT_EQ(call.get(), "Source: audio extraction cancelled");
  EXPECT_EQ(error_of(cancelled.extract(loaded.player, 0, 1000)), "Source: audio extraction cancelled")
      << "a cancelled object stays cancelled";
  EXPECT_EQ(value_of(Extraction().extract(loaded.player, 0, 1000)).samples.size(), 16000u)
      << "another object is not affected";
}

// Extractions queued behind a busy control thread when the host stops: the stop drops them or
// the control thread answers them after the cancelled load; either way they return.
TEST(AudioWindowExtraction, StopWhileExtractionsWaitInTheQueue) {
  Loaded loaded(stereo_media());
  HostSource held = HostSource::from_file(stereo_media());
  ASSERT_TRUE(hold_in_read(loaded.player, held));
  Extraction extraction;
  std::atomic<pid_t> first{0}, second{0};
  auto plain = std::async(std::launch::async, [&] {
    first = gettid();
    return error_of(player_window(loaded.player, 0, 1000));
  });
  auto cancellable = std::async(std::launch::async, [&] {
    second = gettid();
    return error_of(extraction.extract(loaded.player, 0, 1000));
  });
  ASSERT_TRUE(wait_blocked(first, [&] { return plain.wait_for(0s) == std::future_status::ready; }));
  ASSERT_TRUE(wait_blocked(second, [&] { return cancellable.wait_for(0s) == std::future_status::ready; }));
  loaded.player.stop();
  for (auto* f : {&plain, &cancellable}) {
    ASSERT_EQ(f->wait_for(kPatience), std::future_status::ready);
    const std::string error = f->get();
    EXPECT_TRUE(error == "Internal: receiving on a closed channel" ||
                error == "Source: no active media for audio extraction")
        << error;
  }
}

// ---- headless media ----

class Headless : public headless_host::HeadlessHost {
 public:
  using HeadlessHost::HeadlessHost;
  ChunkResult extract_audio(std::optional<int32_t> track_id, int64_t start_ms, int64_t duration_ms) {
    Status st;
    HostbindBuffer b = api().hostbind_player_fn_method_headlessmedia_extract_audio(ref(), value_buf(track_id), start_ms,
                                                                                   duration_ms, &st);
    return chunk_result(b, st, "HeadlessMedia::extract_audio");
  }
};

TEST(HeadlessAudioExtraction, ChosenAndBestStreamsMatchFfmpegsDownmix) {
  const auto media = stereo_media();
  Headless headless(media);
  const auto ref = reference_window(media, 1500, 700);
  for (std::optional<int32_t> track : {std::optional<int32_t>(1), std::optional<int32_t>()}) {
    SCOPED_TRACE(track ? "stream 1" : "the best stream");
    const auto w = value_of(headless.extract_audio(track, 1500, 700));
    EXPECT_EQ(w.sample_rate, 16000u);
    EXPECT_EQ(w.channels, 1u);
    EXPECT_EQ(w.start_ms, 1500);
    EXPECT_EQ(w.end_ms, 2200);
    ASSERT_EQ(w.samples.size(), 700u * 16);
    EXPECT_LT(worst_difference(w.samples, ref), 2e-3);
  }
  const struct {
    const char* what;
    std::optional<int32_t> track;
    int64_t duration;
    std::string error;
  } refused[] = {
      {"the video stream", 0, 1000, "Decoder: no decodable audio stream"},
      {"no such stream", 7, 1000, "Decoder: no decodable audio stream"},
      {"a negative stream", -1, 1000, "Decoder: no decodable audio stream"},
      {"no length", std::nullopt, 0, "Decoder: audio window must be between 1 and 300000 ms"},
      {"too long", 1, 300001, "Decoder: audio window must be between 1 and 300000 ms"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of(headless.extract_audio(c.track, 0, c.duration)), c.error);
  }
  // A cancelled media is told before a bad duration.
  headless.cancel();
  for (int64_t duration : {int64_t{1000}, int64_t{0}})
    EXPECT_EQ(error_of(headless.extract_audio(std::nullopt, 0, duration)), "Source: subtitle extraction cancelled");
}

}  // namespace audio_window_extraction_abi_test_cases
