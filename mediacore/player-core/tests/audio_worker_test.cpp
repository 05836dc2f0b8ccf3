// The audio worker on real media into the null output: silence before the start, exact seeks,
// the start gate, track switches, and stopping (twice, and during a stalled read); and into a
// PulseAudio output whose default sink changes under it.
#include "zandrel/player_core/audio_pipeline/audio_worker.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "common/ffmpeg_tool.h"
#include "common/pulse_server.h"
#include "common/signal_analysis.h"
#include "zandrel/platform_linux/null_audio_output.h"
#include "zandrel/platform_linux/pulse_audio_output.h"
#include "zandrel/source/local_file_source.h"

namespace {
namespace audio_worker_cases {

using namespace zandrel::player_core;
using namespace std::chrono_literals;
namespace pl = zandrel::platform_linux;
namespace ts = testing_support;

ts::TempDir& dir() {
  static ts::TempDir d("velmora-worker");
  return d;
}

std::string fixture(const std::string& name, const std::string& expr) {
  const auto path = dir() / name;
  if (!std::filesystem::exists(path)) {
    EXPECT_EQ(ts::runFfmpeg({"-f", "lavfi", "-i", "aevalsrc=" + expr + ":s=48000:c=stereo:d=2", "-c:a", "pcm_f32le",
                             path.string()}),
              "");
  }
  return path.string();
}
std::string constant() { return fixture("constant.wav", "0.5|0.5"); }
std::string ramp() { return fixture("ramp.wav", "0.05+t/10|0.05+t/10"); }

// Reads can be made to stall until the reader's token is cancelled.
class StallingSource final : public zandrel::ByteSource {
 public:
  explicit StallingSource(const std::string& path)
      : inner_(zandrel::open_local_file(path, zandrel::CancelToken()).value()) {}
  zandrel::SourceResult<size_t> read_at(uint64_t o, uint8_t* d, size_t l) override {
    return read_at_with_token(o, d, l, token_);
  }
  zandrel::SourceResult<size_t> read_at_with_token(uint64_t o, uint8_t* d, size_t l,
                                                   const zandrel::CancelToken& t) override {
    if (stall.load()) {
      {
        std::lock_guard lock(stalled_m);
        stalled.store(true);
      }
      stalled_cv.notify_all();
      t.wait_for(60s);
      return zandrel::SourceError::cancelled();
    }
    return inner_->read_at_with_token(o, d, l, t);
  }
  std::optional<zandrel::CancelToken> cancel_token() override { return token_; }
  std::optional<uint64_t> size() override { return inner_->size(); }
  bool is_seekable() override { return true; }
  void cancel() override { token_.cancel(); }
  std::atomic<bool> stall{false};
  std::atomic<bool> stalled{false};
  std::mutex stalled_m;
  std::condition_variable stalled_cv;
  bool wait_stalled(std::chrono::seconds bound) {
    std::unique_lock lock(stalled_m);
    return stalled_cv.wait_for(lock, bound, [&] { return stalled.load(); });
  }

 private:
  zandrel::SharedSource inner_;
  zandrel::CancelToken token_;
};

struct Session {
  std::shared_ptr<GenerationCounter> generation = std::make_shared<GenerationCounter>();
  pl::NullAudioOutput* output = nullptr;
  std::unique_ptr<AudioWorker> worker;

  explicit Session(zandrel::SharedSource source, AudioStartParams params = {}, bool with_params = true,
                   std::shared_ptr<GenerationCounter> counter = nullptr, std::shared_ptr<AudioTap> tap = nullptr) {
    if (counter) generation = std::move(counter);
    auto out = std::make_unique<pl::NullAudioOutput>(pl::NullAudioOutput::Options{{48000, 2}, nullptr, 10ms, true, ""});
    output = out.get();
    auto started = AudioWorker::start(std::move(source), std::nullopt, std::move(out),
                                      with_params ? std::optional(params) : std::nullopt, nullptr, generation, tap);
    if (auto* e = std::get_if<std::string>(&started)) ADD_FAILURE() << *e;
    worker = std::move(std::get<std::unique_ptr<AudioWorker>>(started));
  }
  // A seek the way the session makes one: a new generation, then the command.
  uint64_t seek(int64_t audio_target, bool exact = true) {
    const uint64_t g = generation->advance();
    worker->commands().push(WorkerCommand{WorkerCommand::Kind::Seek, exact, audio_target, g, std::nullopt});
    return g;
  }
  AudioWorkerEvent next_event() {
    auto e = worker->events().recv_timeout(60s);
    EXPECT_TRUE(e) << "no event from the worker";
    return e ? std::move(*e) : AudioWorkerEvent{audio_event::Error{"none"}};
  }
  void wait_end() {
    for (;;) {
      auto e = next_event();
      if (std::holds_alternative<audio_event::EndOfStream>(e)) return;
      if (auto* err = std::get_if<audio_event::Error>(&e)) {
        ADD_FAILURE() << err->message;
        return;
      }
    }
  }
};

size_t leading_zero_frames(const std::vector<float>& s) {
  size_t i = 0;
  while (i < s.size() && s[i] == 0.0f) ++i;
  return i / 2;
}

zandrel::SharedSource file(const std::string& path) {
  return zandrel::open_local_file(path, zandrel::CancelToken()).value();
}

TEST(AudioWorker, SilencePrecedesAStartBeforeTheStream) {
  const struct {
    uint32_t speed;
    size_t zeros;
  } cases[] = {{100, 24000}, {200, 12000}};
  for (const auto& c : cases) {
    AudioStartParams params;
    params.delay_ms = 500;
    params.start_paused = true;
    params.speed = c.speed;
    Session s(file(constant()), params);
    s.seek(0 - params.delay_ms);
    s.worker->controls().paused.store(false);
    s.wait_end();
    const auto kept = s.output->kept();
    EXPECT_EQ(leading_zero_frames(kept), c.zeros) << "speed " << c.speed;
    ASSERT_GT(kept.size(), c.zeros * 2 + 2);
    EXPECT_NEAR(kept[c.zeros * 2 + 2], 0.5f, 0.01f);
    const double played_frames = static_cast<double>(kept.size() / 2 - c.zeros);
    EXPECT_NEAR(played_frames, 96000.0 * 100 / c.speed, 960.0) << "the whole medium at the speed";
  }
}

TEST(AudioWorker, ExactSeekDropsTheFramesBeforeTheTarget) {
  AudioStartParams params;
  params.start_paused = true;
  Session s(file(ramp()), params);
  s.seek(1234);
  s.worker->controls().paused.store(false);
  s.wait_end();
  const auto kept = s.output->kept();
  ASSERT_FALSE(kept.empty());
  EXPECT_NEAR(kept[0], 0.1734f, 1.0f / 480000 * 2) << "the first sample is the one at 1234 ms";
  EXPECT_EQ(kept.size() / 2, 96000u - 1234 * 48);
  EXPECT_EQ(s.worker->seeks_done(), 1u);
}

TEST(AudioWorker, StartGateTrimsPadsOrPasses) {
  const struct {
    const char* what;
    int64_t delay;
    int64_t video_first;
    size_t zeros;
    float first;
  } cases[] = {
      {"audio after the picture is padded", 500, 0, 24000, 0.05f},
      {"audio before the picture is trimmed", 0, 1000, 0, 0.15f},
      {"audio at the picture passes", 500, 500, 0, 0.05f},
  };
  for (const auto& c : cases) {
    AudioStartParams params;
    params.delay_ms = c.delay;
    params.start_paused = true;
    auto generation = std::make_shared<GenerationCounter>();
    params.gate = std::make_shared<StartGate>(generation->current() + 1);
    params.gate->video_first_ms.store(c.video_first);
    params.gate->released.store(true);
    Session s(file(ramp()), params, true, generation);
    s.seek(0 - c.delay);
    s.worker->controls().paused.store(false);
    s.wait_end();
    const auto kept = s.output->kept();
    EXPECT_EQ(leading_zero_frames(kept), c.zeros) << c.what;
    ASSERT_GT(kept.size(), c.zeros * 2);
    EXPECT_NEAR(kept[c.zeros * 2], c.first, 1e-4) << c.what;
    EXPECT_EQ(params.gate->audio_first_ms.load(), c.delay) << "the first block's time in the presentation timeline";
    EXPECT_TRUE(params.gate->audio_ended.load());
  }
}

TEST(AudioWorker, GateWaitsForThePicture) {
  AudioStartParams params;
  auto generation = std::make_shared<GenerationCounter>();
  params.gate = std::make_shared<StartGate>(generation->current() + 1);
  params.start_paused = true;
  Session s(file(ramp()), params, true, generation);
  s.seek(0);
  s.worker->controls().paused.store(false);
  params.gate->audio_first_ms.wait(kUnsetTime);
  EXPECT_TRUE(s.output->kept().empty()) << "nothing plays before the picture's time is known";
  params.gate->video_first_ms.store(0);
  params.gate->released.store(true);
  s.wait_end();
  EXPECT_EQ(s.output->kept().size() / 2, 96000u);
}

TEST(AudioWorker, TrackSwitchesGiveAndTakeTheDecoder) {
  Session s(file(constant()), {}, false);
  ASSERT_TRUE(s.worker->stream_info());
  uint64_t g = s.generation->advance();
  s.worker->commands().push(WorkerCommand::switch_track(0, g, std::nullopt));
  auto e = s.next_event();
  ASSERT_TRUE(std::holds_alternative<audio_event::StreamChanged>(e));
  EXPECT_FALSE(std::get<audio_event::StreamChanged>(e).stream);
  g = s.generation->advance();
  s.worker->commands().push(WorkerCommand::switch_track(1000, g, 0u));
  e = s.next_event();
  ASSERT_TRUE(std::holds_alternative<audio_event::StreamChanged>(e));
  ASSERT_TRUE(std::get<audio_event::StreamChanged>(e).stream);
  EXPECT_EQ(std::get<audio_event::StreamChanged>(e).stream->codec, "pcm_f32le");
  s.wait_end();
  g = s.generation->advance();
  s.worker->commands().push(WorkerCommand::switch_track(0, g, 7u));
  e = s.next_event();
  ASSERT_TRUE(std::holds_alternative<audio_event::Error>(e)) << "no stream 7";
}

class RecordingTap final : public AudioTap {
 public:
  void send_chunk(AudioTapChunk chunk) override {
    std::lock_guard lock(m);
    chunks.push_back(std::move(chunk));
  }
  void reset(uint64_t generation) override {
    std::lock_guard lock(m);
    resets.push_back(generation);
  }
  std::mutex m;
  std::vector<AudioTapChunk> chunks;
  std::vector<uint64_t> resets;
};

TEST(AudioWorker, TapGetsSixteenKilohertzMonoInStepWithGenerations) {
  auto tap = std::make_shared<RecordingTap>();
  AudioStartParams params;
  params.start_paused = true;
  Session s(file(constant()), params, true, nullptr, tap);
  const uint64_t g = s.seek(500);
  s.worker->controls().paused.store(false);
  s.wait_end();
  std::lock_guard lock(tap->m);
  EXPECT_EQ(tap->resets, std::vector<uint64_t>{g});
  ASSERT_FALSE(tap->chunks.empty());
  size_t total = 0;
  int64_t expected_start = tap->chunks.front().start_ms;
  for (const auto& c : tap->chunks) {
    EXPECT_EQ(c.generation, g);
    EXPECT_EQ(c.sample_rate, 16000u);
    EXPECT_EQ(c.channels, 1);
    EXPECT_NEAR(static_cast<double>(c.start_ms), static_cast<double>(expected_start), 1.0);
    expected_start = c.start_ms + static_cast<int64_t>(c.samples.size() / 16);
    total += c.samples.size();
  }
  EXPECT_LE(tap->chunks.front().start_ms, 500) << "the tap is fed from the decoded frames, before the exact-seek drop";
  EXPECT_NEAR(static_cast<double>(total), (2000.0 - tap->chunks.front().start_ms) * 16, 32.0);
  EXPECT_NEAR(tap->chunks.back().samples.empty() ? 0.0 : tap->chunks[tap->chunks.size() / 2].samples[10], 0.5, 0.01);
}

// ADTS AAC with the payloads of `bad` consecutive frames from frame 20 zeroed: each such frame
// is refused as invalid data by the decoder.
std::string damaged_aac(int bad) {
  const auto clean = dir() / "clean.aac";
  if (!std::filesystem::exists(clean)) {
    EXPECT_EQ(ts::runFfmpeg({"-f", "lavfi", "-i", "aevalsrc=0.4*sin(2*PI*440*t)|0.4*sin(2*PI*550*t):s=48000:d=3",
                             "-c:a", "aac", "-b:a", "128k", "-f", "adts", clean.string()}),
              "");
  }
  std::string bytes = ts::readFile(clean);
  size_t at = 0;
  for (int frame = 0; at + 7 <= bytes.size() && frame < 20 + bad; ++frame) {
    const auto b = [&](size_t i) { return static_cast<uint8_t>(bytes[at + i]); };
    const size_t length = ((b(3) & 0x03) << 11) | (b(4) << 3) | (b(5) >> 5);
    if (length < 8) break;
    if (frame >= 20)
      std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at + 7),
                bytes.begin() + static_cast<std::ptrdiff_t>(at + length), '\0');
    at += length;
  }
  const auto path = dir() / ("damaged" + std::to_string(bad) + ".aac");
  ts::writeFile(path, bytes);
  return path.string();
}

TEST(AudioWorker, ThirtyTwoInvalidPacketsInARowEndDecoding) {
  {
    Session s(file(damaged_aac(31)), {}, false);
    s.wait_end();
    EXPECT_EQ(s.worker->skipped_packets(), 31u);
  }
  Session s(file(damaged_aac(32)), {}, false);
  for (;;) {
    auto e = s.next_event();
    if (auto* err = std::get_if<audio_event::Error>(&e)) {
      EXPECT_EQ(err->message, "invalid compressed media data");
      break;
    }
    ASSERT_FALSE(std::holds_alternative<audio_event::EndOfStream>(e)) << "the 32nd invalid packet ends decoding";
  }
  EXPECT_EQ(s.worker->skipped_packets(), 32u);
}

TEST(AudioWorker, APauseWhileABlockWaitsForRoomPausesTheOutputAtOnce) {
  // A paced output whose clock stands still: its 200 ms fill, and the worker waits for room.
  auto pacing = std::make_shared<pl::ManualPacingClock>();
  auto out = std::make_unique<pl::NullAudioOutput>(
      pl::NullAudioOutput::Options{{48000, 2}, pacing, 10ms, true, "", /*keep_rendered=*/true});
  pl::NullAudioOutput* output = out.get();
  std::mutex m;
  std::condition_variable cv;
  uint64_t activity = 0;
  output->set_activity_callback([&] {
    {
      std::lock_guard lock(m);
      ++activity;
    }
    cv.notify_all();
  });
  auto started = AudioWorker::start(file(constant()), std::nullopt, std::move(out), AudioStartParams{}, nullptr,
                                    std::make_shared<GenerationCounter>(), nullptr);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<AudioWorker>>(started)) << std::get<std::string>(started);
  auto worker = std::move(std::get<std::unique_ptr<AudioWorker>>(started));
  constexpr size_t kQueueSamples = 48000 / 5 * 2;
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return output->kept().size() >= kQueueSamples; }))
        << "the output never filled";
  }
  // Paused mid-wait: the worker's next look stops the output (an activity of the output).
  uint64_t seen = 0;
  {
    std::unique_lock lock(m);
    worker->controls().paused.store(true);
    seen = activity;
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return activity > seen; })) << "the output was not paused";
  }
  const size_t before = output->rendered().size();
  for (int i = 0; i < 30; ++i) {
    pacing->advance(10ms);
    output->wait_rendered(pacing->now());
  }
  EXPECT_LE(output->rendered().size() - before, 48000 / 100 * 2u)
      << "samples played after the pause, in ms: " << (output->rendered().size() - before) / 96;
  worker->stop();
}

TEST(AudioWorker, StopsOnceAndDuringAStalledRead) {
  auto source = std::make_shared<StallingSource>(ramp());
  AudioStartParams params;
  params.start_paused = true;
  Session s(source, params);
  source->stall.store(true);
  s.seek(500);
  s.worker->controls().paused.store(false);
  ASSERT_TRUE(source->wait_stalled(30s));
  s.worker->stop();
  s.worker->stop();
  EXPECT_EQ(s.worker->stops_sent(), 1u);
  EXPECT_FALSE(source->cancel_token()->is_cancelled()) << "the worker cancels only its own reads";
}

namespace audio_worker_test {

std::string tone() {
  const auto path = dir() / "tone10s.wav";
  if (!std::filesystem::exists(path)) {
    EXPECT_EQ(ts::runFfmpeg({"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*1000*t)|0.5*sin(2*PI*1000*t):s=48000:d=10",
                             "-c:a", "pcm_f32le", path.string()}),
              "");
  }
  return path.string();
}

}  // namespace audio_worker_test

// A new default sink of another format: the worker writes in that format, and the stream goes on
// from where it was instead of starting over.
TEST(AudioWorkerOnPulseAudio, FollowsANewDefaultSinkAtTheLastPosition) {
  ts::PulseServer server{{{"stereo_sink", 48000, 2}, {"mono_sink", 44100, 1}}};
  ASSERT_TRUE(server.waitReady());
  auto generation = std::make_shared<GenerationCounter>();
  auto out = std::make_unique<pl::PulseAudioOutput>(server.server());
  const pl::PulseAudioOutput* output = out.get();
  AudioStartParams params;
  params.start_position_ms = 5000;
  auto started =
      AudioWorker::start(file(audio_worker_test::tone()), std::nullopt, std::move(out), params, nullptr, generation);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<AudioWorker>>(started)) << std::get<std::string>(started);
  auto worker = std::move(std::get<std::unique_ptr<AudioWorker>>(started));
  const auto clock = worker->clock();

  const auto stereo = server.record("stereo_sink.monitor", 48000, 2, 4800, 2400);
  EXPECT_GT(ts::rms(stereo), 0.2);
  const auto before = clock->position_ms(std::chrono::steady_clock::now(), generation->current());
  ASSERT_TRUE(before);
  EXPECT_GE(*before, 5000);

  ASSERT_EQ(server.pactl({"set-default-sink", "mono_sink"}), 0);
  const auto mono = server.record("mono_sink.monitor", 44100, 1, 8820, 4410);
  ASSERT_EQ(mono.size(), 8820u);
  const auto peak = ts::fftPeak(mono, 44100);
  // An underrun on a loaded machine smears the peak by a bin or two; the stereo stream's rate
  // written unconverted would put it at 1088 Hz, its two channels read as one at 2000 Hz.
  EXPECT_NEAR(peak.hz(), 1000.0, 4 * peak.binHz) << "written at the mono sink's own rate and channels";
  EXPECT_GT(ts::rms(mono), 0.2);
  const auto after = clock->position_ms(std::chrono::steady_clock::now(), generation->current());
  ASSERT_TRUE(after);
  EXPECT_GT(*after, *before) << "the stream goes on from where it was";
  EXPECT_LT(*after, 10000);
  EXPECT_EQ(output->device_opens(), 2u);
  worker->stop();
}

}  // namespace audio_worker_cases
}  // namespace
