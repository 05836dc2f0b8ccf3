// Audio windows against ffmpeg's own downmix and resampling, with late-starting audio,
// clicks, the end of the stream, exact lengths at 16 and 48 kHz, non-seekable sources and
// cancellation.
#include "zandrel/player_core/audio_pipeline/audio_window.h"

#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

#include "common/ffmpeg_tool.h"
#include "common/signal_analysis.h"
#include "zandrel/source/local_file_source.h"

namespace {

using namespace zandrel::player_core;
namespace ts = testing_support;

ts::TempDir& dir() {
  static ts::TempDir d("velmora-window");
  return d;
}

// A fixture made once per test program by ffmpeg.
std::string fixture(const std::string& name, const std::vector<std::string>& args) {
  const auto path = dir() / name;
  if (!std::filesystem::exists(path)) {
    auto argv = args;
    argv.push_back(path.string());
    EXPECT_EQ(ts::runFfmpeg(argv), "");
  }
  return path.string();
}

// 5.1 at 48 kHz, 4 s, a different tone on every channel; FLAC in Matroska.
std::string surround() {
  return fixture("surround.mkv", {"-f", "lavfi", "-i",
                                  "aevalsrc=0.3*sin(2*PI*220*t)|0.3*sin(2*PI*330*t)|0.2*sin(2*PI*440*t)|0.1*sin(2*PI*"
                                  "60*t)|0.2*sin(2*PI*550*t)|0.2*sin(2*PI*660*t):s=48000:c=5.1:d=4",
                                  "-c:a", "flac"});
}

// Silence with a 1 ms click at 2000 ms, mono 48 kHz FLAC.
std::string click() {
  return fixture("click.mkv",
                 {"-f", "lavfi", "-i", "aevalsrc=if(between(t\\,2\\,2.001)\\,0.9\\,0):s=48000:d=3", "-c:a", "flac"});
}

// A 64x48 video from the container's start and a 400 Hz tone offset after it in its timeline.
std::string video_then_tone(const std::string& name, const std::string& video_s, const std::string& offset_s,
                            const std::string& tone_s, const std::string& codec) {
  return fixture(name, {"-f",         "lavfi",
                        "-i",         "testsrc=size=64x48:rate=10:d=" + video_s,
                        "-itsoffset", offset_s,
                        "-f",         "lavfi",
                        "-i",         "aevalsrc=0.5*sin(2*PI*400*t):s=48000:d=" + tone_s,
                        "-map",       "0:v",
                        "-map",       "1:a",
                        "-c:v",       "libx264",
                        "-preset",    "ultrafast",
                        "-c:a",       codec});
}

// Audio that starts at 1000 ms in the container's timeline, after a video stream from 0.
std::string late_audio() { return video_then_tone("late.mkv", "3", "1", "2", "flac"); }

// A TS whose tone (AAC, 48 kHz, 3 s) starts at kToneMs: the muxer puts the video at 1400 ms and
// the audio 1058 ms later; the video goes on to 6400 ms. The first audio frame is the encoder's
// near-silent priming frame, 1024 samples (21.3 ms) before the tone.
constexpr int64_t kToneMs = 2458;
constexpr int64_t kFirstAudioMs = 2436;
std::string late_ts() { return video_then_tone("late.ts", "5", "1.058", "3", "aac"); }

// 4 s of a tone rising from 200 to 1000 Hz from 0 ms (no two stretches alike, so a misplaced
// window shows).
std::string chirp(const std::string& name, int rate, const std::string& codec) {
  return fixture(name, {"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*(200+100*t)*t):s=" + std::to_string(rate) + ":d=4",
                        "-c:a", codec});
}

// ffmpeg's own decode of the whole file at 16 kHz mono: sample i is at i / 16 ms.
std::vector<float> reference_of(const std::string& path) {
  const auto ref = dir() / (std::filesystem::path(path).filename().string() + ".f32");
  if (!std::filesystem::exists(ref)) {
    EXPECT_EQ(
        ts::runFfmpeg({"-i", path, "-rematrix_maxval", "1", "-ac", "1", "-ar", "16000", "-f", "f32le", ref.string()}),
        "");
  }
  return ts::readRawSamples<float>(ref);
}

// Counts reads, can refuse seeking, and cancels a token after some reads.
class TestSource final : public zandrel::ByteSource {
 public:
  explicit TestSource(const std::string& path)
      : inner_(zandrel::open_local_file(path, zandrel::CancelToken()).value()) {}
  zandrel::SourceResult<size_t> read_at(uint64_t o, uint8_t* d, size_t l) override {
    return read_at_with_token(o, d, l, zandrel::CancelToken());
  }
  zandrel::SourceResult<size_t> read_at_with_token(uint64_t o, uint8_t* d, size_t l,
                                                   const zandrel::CancelToken& t) override {
    if (++reads == cancel_at && to_cancel) to_cancel->cancel();
    if (t.is_cancelled()) return zandrel::SourceError::cancelled();
    max_offset = std::max<uint64_t>(max_offset, o);
    return inner_->read_at_with_token(o, d, l, t);
  }
  std::optional<uint64_t> size() override { return seekable ? inner_->size() : std::nullopt; }
  bool is_seekable() override { return seekable; }
  void cancel() override { inner_->cancel(); }
  bool seekable = true;
  int reads = 0;
  int cancel_at = -1;
  std::optional<zandrel::CancelToken> to_cancel;
  uint64_t max_offset = 0;

 private:
  zandrel::SharedSource inner_;
};

AudioWindow window_of(std::variant<AudioWindow, std::string> r) {
  if (auto* e = std::get_if<std::string>(&r)) ADD_FAILURE() << *e;
  return std::holds_alternative<AudioWindow>(r) ? std::get<AudioWindow>(std::move(r)) : AudioWindow{};
}

TEST(AudioWindow, DurationBounds) {
  auto src = std::make_shared<TestSource>(click());
  for (uint64_t bad : {0ull, 300001ull}) {
    const auto r = extract_audio_window_player({src, std::nullopt, std::nullopt, 0, bad, std::nullopt});
    EXPECT_EQ(std::get<std::string>(r), "audio window must be between 1 and 300000 ms");
  }
  EXPECT_EQ(src->reads, 0) << "nothing is opened for a bad duration";
  EXPECT_EQ(
      window_of(extract_audio_window_player({src, std::nullopt, std::nullopt, 0, 1, std::nullopt})).samples.size(),
      16u);
  const auto whole =
      window_of(extract_audio_window_headless({src, std::nullopt, std::nullopt, -500, 300000, std::nullopt}));
  EXPECT_EQ(whole.start_ms, 0) << "a negative start is 0";
  // The medium ends first; the resampler's last millisecond stays in its filter.
  EXPECT_NEAR(static_cast<double>(whole.samples.size()), 48000.0, 32.0);
  EXPECT_EQ(whole.end_ms, static_cast<int64_t>(whole.samples.size() / 16));
}

TEST(AudioWindow, SurroundMatchesFfmpegsDownmix) {
  const std::string path = surround();
  const struct {
    int64_t start;
    uint64_t duration;
  } cases[] = {{0, 1000}, {1500, 700}, {2345, 1200}};
  for (const auto& c : cases) {
    const auto ref_path = dir() / ("ref" + std::to_string(c.start) + ".f32");
    ASSERT_EQ(
        ts::runFfmpeg({"-ss", std::to_string(c.start / 1000.0), "-t", std::to_string(c.duration / 1000.0), "-i", path,
                       "-rematrix_maxval", "1", "-ac", "1", "-ar", "16000", "-f", "f32le", ref_path.string()}),
        "");
    const auto ref = ts::readRawSamples<float>(ref_path);
    auto src = std::make_shared<TestSource>(path);
    const auto w =
        window_of(extract_audio_window_player({src, std::nullopt, std::nullopt, c.start, c.duration, std::nullopt}));
    EXPECT_EQ(w.start_ms, c.start);
    ASSERT_EQ(w.samples.size(), c.duration * 16);
    EXPECT_EQ(w.end_ms, c.start + static_cast<int64_t>(c.duration));
    const size_t n = std::min(ref.size(), w.samples.size());
    ASSERT_GE(n, w.samples.size() - 32);
    double worst = 0;
    for (size_t i = 64; i + 64 < n; ++i) worst = std::max(worst, static_cast<double>(std::fabs(ref[i] - w.samples[i])));
    EXPECT_LT(worst, 2e-3) << "window at " << c.start;
  }
}

TEST(AudioWindow, ClickLandsAtItsTime) {
  const std::string path = click();
  for (bool seekable : {true, false}) {
    auto src = std::make_shared<TestSource>(path);
    src->seekable = seekable;
    const auto w = window_of(extract_audio_window_player({src, std::nullopt, std::nullopt, 1990, 100, std::nullopt}));
    ASSERT_EQ(w.samples.size(), 1600u);
    size_t loudest = 0;
    for (size_t i = 0; i < w.samples.size(); ++i)
      if (std::fabs(w.samples[i]) > std::fabs(w.samples[loudest])) loudest = i;
    EXPECT_NEAR(static_cast<double>(loudest), 160.0, 16.0) << (seekable ? "seekable" : "not seekable");
  }
}

TEST(AudioWindow, PastTheEndIsEmpty) {
  auto src = std::make_shared<TestSource>(click());
  const auto w = window_of(extract_audio_window_player({src, std::nullopt, std::nullopt, 5000, 1000, std::nullopt}));
  EXPECT_TRUE(w.samples.empty());
  EXPECT_EQ(w.end_ms, 5000);
}

TEST(AudioWindow, LateAudioIsPlacedAtItsOwnTime) {
  auto src = std::make_shared<TestSource>(late_audio());
  const auto w = window_of(extract_audio_window_player({src, std::nullopt, std::nullopt, 0, 3000, std::nullopt}));
  ASSERT_NEAR(static_cast<double>(w.samples.size()), 48000.0, 32.0);
  size_t first = 0;
  while (first < w.samples.size() && w.samples[first] == 0.0f) ++first;
  EXPECT_NEAR(static_cast<double>(first), 16000.0, 16.0) << "the first second is silence";
  const std::vector<float> sound(w.samples.begin() + 17600, w.samples.end());
  EXPECT_NEAR(ts::fftPeak(sound, 16000).hz(), 400.0, 16000.0 / 32768 * 2);
}

TEST(AudioWindow, CancellingTheRequestFailsTheNextRead) {
  auto src = std::make_shared<TestSource>(surround());
  zandrel::CancelToken token;
  src->to_cancel = token;
  src->cancel_at = 4;
  const auto r = extract_audio_window_player({src, std::nullopt, std::nullopt, 0, 4000, token});
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r), "source read cancelled");
  EXPECT_FALSE(src->cancel_at < 0);
}

// Before the first audio a window is silence of its full length, as is the part of a window
// before it; only the end of the input makes a window shorter.
TEST(AudioWindow, WindowsAroundTheFirstAudio) {
  const std::string path = late_ts();
  constexpr size_t kCut = SIZE_MAX;
  const struct {
    const char* what;
    int64_t start;
    uint64_t duration;
    size_t samples;  // kCut: cut by the end of input
  } cases[] = {
      {"wholly before, after a seek", 1900, 300, 4800},
      {"wholly before, from the start", 0, 2000, 32000},
      {"across the first sample", 1900, 700, 11200},
      {"at the tone", kToneMs, 300, 4800},
      {"after the first sample", 3000, 500, 8000},
      {"across the end of the audio", kToneMs + 2900, 500, kCut},
      {"after the audio, before the end of input", 6000, 200, 0},
      {"past the end of input", 9000, 200, 0},
      {"at the end of time", std::numeric_limits<int64_t>::max() - 100, 300000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto src = std::make_shared<TestSource>(path);
    const auto w =
        window_of(extract_audio_window_player({src, std::nullopt, std::nullopt, c.start, c.duration, std::nullopt}));
    if (c.samples == kCut) {
      EXPECT_GT(w.samples.size(), 100u * 16);
      EXPECT_LT(w.samples.size(), c.duration * 16);
    } else {
      EXPECT_EQ(w.samples.size(), c.samples);
    }
    EXPECT_EQ(w.start_ms, c.start);
    EXPECT_EQ(w.end_ms, c.start + static_cast<int64_t>(w.samples.size() / 16));
    // Silence is exact zeros up to the first audio frame; the tone follows at its own time.
    const auto index_of = [&](int64_t ms) {
      return std::min(static_cast<size_t>(std::max<int64_t>(ms - c.start, 0)) * 16, w.samples.size());
    };
    size_t first_sound = 0;
    while (first_sound < w.samples.size() && w.samples[first_sound] == 0.0f) ++first_sound;
    EXPECT_NEAR(static_cast<double>(first_sound), static_cast<double>(index_of(kFirstAudioMs)), 16.0);
    const size_t tone = std::min(index_of(kToneMs) + 16, w.samples.size());
    if (tone < w.samples.size()) {
      EXPECT_GT(ts::rms(w.samples.data() + tone, w.samples.size() - tone), 0.3) << "the tone at its time";
    }
  }
}

// Every window the input does not cut holds exactly 16 samples per millisecond, at 16 kHz and
// at 48 kHz, whichever way the frames and the window's edges fall; where ffmpeg's own decode
// of the whole file is on the same timeline the samples are its samples: exactly when the
// frames start on the 16 kHz grid, else within the part of a sample between the grids (a
// whole sample off is 0.12 at 600 Hz).
TEST(AudioWindow, EveryWindowHasItsFullLength) {
  constexpr double kNoReference = -1;
  const struct {
    std::string path;
    int64_t audio_from;
    double tolerance;  // against ffmpeg's decode from 0 ms
  } sources[] = {
      {late_ts(), kFirstAudioMs, kNoReference},      {chirp("chirp48.mkv", 48000, "flac"), 0, 1e-4},  // 96 ms frames
      {chirp("chirp48.m4a", 48000, "aac"), 0, 0.07},                                                  // 21.33 ms frames
      {chirp("chirp16.m4a", 16000, "aac"), 0, 1e-4}, {chirp("chirp16.wav", 16000, "pcm_s16le"), 0, 1e-4},
  };
  for (const auto& s : sources) {
    const std::vector<float> ref = s.tolerance != kNoReference ? reference_of(s.path) : std::vector<float>{};
    std::vector<std::pair<int64_t, uint64_t>> windows = {{1990, 100}};
    for (int64_t at = s.audio_from + 300; at < s.audio_from + 900; at += 13)
      for (uint64_t duration : {37ull, 100ull}) windows.emplace_back(at, duration);
    int short_windows = 0;
    for (const auto& [start, duration] : windows) {
      auto src = std::make_shared<TestSource>(s.path);
      const auto w =
          window_of(extract_audio_window_player({src, std::nullopt, std::nullopt, start, duration, std::nullopt}));
      if (w.samples.size() != duration * 16 && ++short_windows <= 3)
        ADD_FAILURE() << s.path << " " << start << "+" << duration << " ms: " << w.samples.size() << " samples";
      EXPECT_EQ(w.end_ms, start + static_cast<int64_t>(w.samples.size() / 16));
      if (s.tolerance == kNoReference) continue;
      double worst = 0;
      for (size_t k = 0; k < w.samples.size() && static_cast<size_t>(start) * 16 + k < ref.size(); ++k)
        worst =
            std::max(worst, static_cast<double>(std::fabs(ref[static_cast<size_t>(start) * 16 + k] - w.samples[k])));
      EXPECT_LT(worst, s.tolerance) << s.path << " " << start << "+" << duration << " ms";
    }
    EXPECT_EQ(short_windows, 0) << s.path << ": of " << windows.size() << " windows";
  }
}

}  // namespace
