// Whole sessions over media made by ffmpeg: the real video and audio workers, the null audio
// output paced by a manual clock, the presenter on a stepped host with a recording renderer.
// Time moves only when a test advances the pacing clock; between steps the test waits for the
// workers to have their data ready, so nothing depends on how fast the machine is.
#include "zandrel/player_core/session/session.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <thread>

#include "common/ffmpeg_tool.h"
#include "common/signal_analysis.h"
#include "zandrel/platform_linux/null_audio_output.h"
#include "zandrel/source/local_file_source.h"
#include "zandrel/test_support/failing_hardware_device.h"
#include "zandrel/test_support/recording_live_renderer.h"
#include "zandrel/test_support/stepped_presenter_host.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace {

using namespace zandrel::player_core;
using namespace std::chrono_literals;
namespace pl = zandrel::platform_linux;
namespace ts = testing_support;
using zandrel::test_support::RecordingLiveRenderer;
using zandrel::test_support::SteppedPresenterHost;

constexpr auto kCap = 60s;  // only against a hang; nothing here is timed
constexpr auto kTick = 20ms;
constexpr int64_t kFrameMs = 40;

ts::TempDir& dir() {
  static ts::TempDir d("zandrel-session");
  return d;
}

std::string make(const std::string& name, std::vector<std::string> args) {
  const auto path = ts::ffmpegFixture(ZANDREL_SESSION_FIXTURE_DIR, name, std::move(args));
  EXPECT_FALSE(path.empty()) << name;
  return path.string();
}

// 320x240 25 fps H.264 (a keyframe every 25 frames) with a white picture at every whole second,
// and AAC with a 1 kHz beep starting at every whole second.
std::vector<std::string> av(const std::string& seconds, std::vector<std::string> tail = {}) {
  std::vector<std::string> a = {
      "-f",
      "lavfi",
      "-i",
      "testsrc=size=320x240:rate=25,drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='lt(mod(t\\,1)\\,0.02)'",
      "-f",
      "lavfi",
      "-i",
      "aevalsrc='if(lt(mod(t\\,1)\\,0.1)\\,0.5*sin(2*PI*1000*t)\\,0)':s=48000:c=stereo",
      "-t",
      seconds,
      "-c:v",
      "libx264",
      "-g",
      "25",
      "-keyint_min",
      "25",
      "-sc_threshold",
      "0",
      "-preset",
      "veryfast",
      "-pix_fmt",
      "yuv420p",
      "-c:a",
      "aac",
      "-b:a",
      "128k"};
  a.insert(a.end(), tail.begin(), tail.end());
  return a;
}
std::string mp4() { return make("main.mp4", av("12")); }
std::string mkv() { return make("main.mkv", av("6")); }
std::string live_mkv() { return make("live.mkv", av("6", {"-live", "1", "-f", "matroska"})); }
// The same pictures with a steady tone: every sample after the start is non-zero.
std::string tone() {
  return make("tone.mkv", {"-f",       "lavfi",   "-i",      "testsrc=size=320x240:rate=25",
                           "-f",       "lavfi",   "-i",      "aevalsrc=0.5|0.5:s=48000:c=stereo",
                           "-t",       "3",       "-c:v",    "libx264",
                           "-g",       "25",      "-preset", "veryfast",
                           "-pix_fmt", "yuv420p", "-c:a",    "pcm_f32le"});
}
std::string two_videos() {
  return make("two.mkv", {"-f",       "lavfi",  "-i",      "testsrc=size=320x240:rate=25",
                          "-f",       "lavfi",  "-i",      "testsrc2=size=160x120:rate=25",
                          "-map",     "0:v",    "-map",    "1:v",
                          "-t",       "4",      "-c:v",    "libx264",
                          "-g",       "25",     "-preset", "veryfast",
                          "-pix_fmt", "yuv420p"});
}
// Ten megabytes (padded constant bit rate), so that a seek far ahead has to read.
std::string big() {
  return make("big.mkv", {"-f",       "lavfi",     "-i",           "testsrc=size=320x240:rate=25",
                          "-f",       "lavfi",     "-i",           "sine=frequency=1000:sample_rate=48000",
                          "-t",       "20",        "-c:v",         "libx264",
                          "-preset",  "ultrafast", "-b:v",         "4M",
                          "-minrate", "4M",        "-maxrate",     "4M",
                          "-bufsize", "1M",        "-x264-params", "nal-hrd=cbr",
                          "-pix_fmt", "yuv420p",   "-c:a",         "aac"});
}
std::string audio_only() {
  return make("audio.m4a", {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000", "-t", "1", "-c:a", "aac"});
}

zandrel::SharedSource file(const std::string& path) {
  return zandrel::open_local_file(path, zandrel::CancelToken()).value();
}

// Onsets of the beeps in the medium's decoded sound (ms of the audio timeline), as ffmpeg
// decodes it: the first 1 ms window whose level rises above a tenth of the beep's.
std::vector<int64_t> beep_onsets(const std::string& path) {
  const auto raw = dir() / (std::filesystem::path(path).filename().string() + ".f32");
  if (!std::filesystem::exists(raw)) {
    // Padded from 0, so that a sample's index is its time in the medium.
    EXPECT_EQ(ts::runFfmpeg({"-i", path, "-map", "0:a", "-af", "aresample=async=1:first_pts=0", "-ac", "1", "-ar",
                             "48000", "-f", "f32le", raw.string()}),
              "");
  }
  const auto samples = ts::readRawSamples<float>(raw);
  std::vector<int64_t> onsets;
  bool in_beep = false;
  for (size_t i = 0; i + 48 <= samples.size(); i += 48) {
    const bool loud = ts::rms(samples.data() + i, 48) > 0.035;
    if (loud && !in_beep) onsets.push_back(static_cast<int64_t>(i / 48));
    const size_t ahead = samples.size() - i > 480 ? 480 : 48;
    in_beep = loud || (in_beep && ts::rms(samples.data() + i, ahead) > 0.01);
  }
  return onsets;
}

// Any source, made unable to seek.
class NonSeekable final : public zandrel::ByteSource {
 public:
  explicit NonSeekable(zandrel::SharedSource inner) : inner_(std::move(inner)) {}
  zandrel::SourceResult<size_t> read_at(uint64_t o, uint8_t* d, size_t l) override { return inner_->read_at(o, d, l); }
  zandrel::SourceResult<size_t> read_at_with_token(uint64_t o, uint8_t* d, size_t l,
                                                   const zandrel::CancelToken& t) override {
    return inner_->read_at_with_token(o, d, l, t);
  }
  std::optional<zandrel::CancelToken> cancel_token() override { return inner_->cancel_token(); }
  std::optional<uint64_t> size() override { return inner_->size(); }
  bool is_seekable() override { return false; }
  void cancel() override { inner_->cancel(); }

 private:
  zandrel::SharedSource inner_;
};

// Reads stall, once told to, until the reader's token is cancelled.
class StallingSource final : public zandrel::ByteSource {
 public:
  explicit StallingSource(const std::string& path) : inner_(file(path)) {}
  zandrel::SourceResult<size_t> read_at(uint64_t o, uint8_t* d, size_t l) override {
    return read_at_with_token(o, d, l, token_);
  }
  zandrel::SourceResult<size_t> read_at_with_token(uint64_t o, uint8_t* d, size_t l,
                                                   const zandrel::CancelToken& t) override {
    if (stall.load()) {
      {
        std::lock_guard lock(m_);
        ++stalled_;
      }
      cv_.notify_all();
      if (!t.wait_for(120s)) timed_out.store(true);
      return zandrel::SourceError::cancelled();
    }
    return inner_->read_at_with_token(o, d, l, t);
  }
  std::optional<zandrel::CancelToken> cancel_token() override { return token_; }
  std::optional<uint64_t> size() override { return inner_->size(); }
  bool is_seekable() override { return true; }
  void cancel() override { token_.cancel(); }
  bool wait_stalled() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kCap, [&] { return stalled_ > 0; });
  }
  std::atomic<bool> stall{false};
  std::atomic<bool> timed_out{false};

 private:
  zandrel::SharedSource inner_;
  zandrel::CancelToken token_;
  std::mutex m_;
  std::condition_variable cv_;
  int stalled_ = 0;
};

// An output whose opening throws: a fault inside the audio start.
class ThrowingOutput final : public pl::AudioOutput {
 public:
  pl::AudioOpenResult open_running() override { throw std::runtime_error("device exploded"); }
  pl::AudioOpenResult open_paused() override { throw std::runtime_error("device exploded"); }
  size_t write(const float*, size_t count, int64_t, uint64_t) override { return count; }
  void reset(int64_t, uint64_t) override {}
  void reset_with_speed(int64_t, uint64_t, uint32_t) override {}
  void set_paused(bool) override {}
  void set_volume(float, bool) override {}
  bool has_failed() override { return false; }
  pl::DeviceCheck reopen_if_device_changed() override { return pl::DeviceUnchanged{}; }
  std::shared_ptr<pl::AudioOutputClock> clock_handle() override { return std::make_shared<pl::AudioOutputClock>(); }
  void stop() override {}
};

// The presenter's "now" on the pacing clock that also drives the audio output.
class PacingNow final : public MonotonicClock {
 public:
  explicit PacingNow(std::shared_ptr<pl::ManualPacingClock> c) : c_(std::move(c)) {}
  MonoInstant now() const override { return c_->now(); }

 private:
  std::shared_ptr<pl::ManualPacingClock> c_;
};

// The engine's own threads (all named zandrel-...), by name. A joined thread's entry can stay a
// moment longer while the kernel reaps it, so "none left" is waited for.
std::vector<std::string> engine_threads() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("zandrel-", 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Woken by everything the engine's threads hand the test: pictures and events on the session's
// channels, and the null output's writes and resets.
const std::shared_ptr<zandrel::detail::Waker>& engine_activity() {
  static const auto waker = std::make_shared<zandrel::detail::Waker>();
  return waker;
}

// Looks again each time the engine did something, until `pred` holds (kCap only against a hang).
template <class P>
bool wait_for(P pred) {
  const auto& w = engine_activity();
  const auto deadline = std::chrono::steady_clock::now() + kCap;
  for (;;) {
    {
      std::lock_guard lock(w->m);
      w->signalled = false;
    }
    if (pred()) return true;
    std::unique_lock lock(w->m);
    if (!w->cv.wait_until(lock, deadline, [&] { return w->signalled; })) {
      // Not under the waker's lock: the engine's threads take it while holding their channels'.
      lock.unlock();
      return pred();
    }
  }
}

// The kernel reaps a joined thread a moment after the join and tells nobody: this one wait looks
// again at short intervals.
::testing::AssertionResult no_engine_thread_left() {
  const auto deadline = std::chrono::steady_clock::now() + kCap;
  while (!engine_threads().empty() && std::chrono::steady_clock::now() < deadline) {
    std::unique_lock lock(engine_activity()->m);
    engine_activity()->cv.wait_for(lock, 1ms);
  }
  if (engine_threads().empty()) return ::testing::AssertionSuccess();
  auto r = ::testing::AssertionFailure() << "left running:";
  for (const auto& n : engine_threads()) r << " " << n;
  return r;
}

struct Options {
  explicit Options(std::string p) : path(std::move(p)) {}
  Options& without_audio() { return audio = false, *this; }
  Options& renderer_fails() { return renderer_error = RenderError::initialization(), *this; }
  Options& audio_fails(std::string text) { return audio_error = std::move(text), *this; }
  Options& audio_throws() { return throwing_audio = true, *this; }
  Options& host_refuses(std::string text) { return attach_error = std::move(text), *this; }
  std::string path;
  bool audio = true;
  bool paced = true;
  SessionStartOptions start;
  bool keep = false;
  std::optional<RenderError> renderer_error;
  std::string audio_error;
  bool throwing_audio = false;
  std::optional<std::string> attach_error;
  std::function<zandrel::SharedSource(zandrel::SharedSource)> wrap;
  std::shared_ptr<zandrel::media::HardwareDevice> device;
  bool hardware_decoding = false;
  std::optional<std::string> shader_cache_dir;
};

// One tick of the host as the test saw it.
struct TickRecord {
  MonoInstant target;
  uint64_t generation = 0;
  std::optional<int64_t> shown_pts;  // of the current generation
  std::optional<int64_t> audio_ms;   // the output's position for the current generation
  int64_t clock_ms = 0;
  bool white = false;  // the presented picture is one of the white ones
  bool paused = false;
};

bool is_white(const PresentedFrameSlot& slot) {
  const auto shown = slot.load();
  if (!shown || !shown->frame || !shown->frame->frame) return false;
  const AVFrame& f = *shown->frame->frame;
  for (auto [x, y] : {std::pair{10, 10}, {160, 120}, {300, 230}})
    if (f.data[0][y * f.linesize[0] + x] < 200) return false;
  return true;
}

struct Harness {
  std::shared_ptr<pl::ManualPacingClock> pacing = std::make_shared<pl::ManualPacingClock>();
  PacingNow now{pacing};
  std::shared_ptr<RecordingLiveRenderer> renderer = std::make_shared<RecordingLiveRenderer>();
  SteppedPresenterHost* host = nullptr;
  pl::NullAudioOutput* output = nullptr;
  std::unique_ptr<PlaybackSession> session;
  std::string error;
  std::vector<WorkerEvent> events;
  std::vector<TickRecord> ticks;
  std::shared_ptr<StallingSource> stalling;

  explicit Harness(Options o) {
    SessionStartInputs in;
    zandrel::SharedSource source = file(o.path);
    in.source = o.wrap ? o.wrap(source) : source;
    in.width = 1280;
    in.height = 720;
    auto host_box = std::make_unique<SteppedPresenterHost>(pacing, kTick);
    host = host_box.get();
    if (o.attach_error) host->set_attach_error(o.attach_error);
    in.presenter_host = std::move(host_box);
    if (o.throwing_audio) {
      in.audio_output = std::make_unique<ThrowingOutput>();
    } else if (o.audio) {
      pl::NullAudioOutput::Options ao{{48000, 2}, o.paced ? pacing : nullptr, 10ms, o.keep, o.audio_error};
      auto out = std::make_unique<pl::NullAudioOutput>(ao);
      out->set_activity_callback([] { engine_activity()->wake(); });
      output = out.get();
      in.audio_output = std::move(out);
    }
    in.options = o.start;
    in.hardware_decoding = o.hardware_decoding;
    in.shader_cache_dir = o.shader_cache_dir;
    in.presenter_clock = &now;
    in.renderer_factory = [this,
                           o](const LiveRendererRequest&) -> zandrel::media::Result<CreatedLiveRenderer, RenderError> {
      if (o.renderer_error) return *o.renderer_error;
      return CreatedLiveRenderer{renderer, o.device};
    };
    auto started = session_start(std::move(in));
    if (started) {
      session = std::move(started.value());
      std::vector<zandrel::detail::ChannelCore*> channels;
      session_collect_wait_channels(*session, channels);
      channels.push_back(session->video->frames().core());
      for (auto* c : channels) c->watch(engine_activity());
    } else {
      error = started.error();
      output = nullptr;
      host = nullptr;
    }
  }

  uint64_t generation() const { return session_generation(*session); }
  void drain() {
    while (auto e = session_next_worker_event(*session)) events.push_back(std::move(*e));
  }
  template <class E>
  std::vector<E> events_of() const {
    std::vector<E> out;
    for (const auto& e : events)
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    return out;
  }
  // The video worker's answer to the restart that made the current generation.
  bool video_answered() const {
    if (generation() == 1 || video_ended()) return true;
    for (const auto& e : events_of<event::SeekCompleted>())
      if (e.generation == generation()) return true;
    return false;
  }
  bool video_ended() const {
    for (const auto& e : events_of<event::VideoEnded>())
      if (e.generation == generation()) return true;
    return false;
  }
  // Decoded pictures the presenter has not taken yet.
  size_t frames_waiting() const {
    auto* channel = dynamic_cast<zandrel::detail::Channel<VideoFrame>*>(session->video->frames().core());
    return channel ? channel->size() : 0;
  }
  // The workers have what the next tick needs: the output holds this generation's sound (or
  // the sound has ended), and the frame channel is full (or the video ended), so that even at
  // 400 % a slow machine never makes the picture late.
  bool ready() {
    drain();
    const uint64_t g = generation();
    bool audio_ready = true;
    // Before the gate opens the audio waits for the first picture.
    if (output && session->audio_stream_open->load() && !session->video_paused->load() &&
        !session_start_pending(*session)) {
      const bool ended = session->clock->audio_ended_generation() == g;
      // A full queue is not enough after a resume: the worker may not have resumed the output yet.
      audio_ready =
          ended || (output->clock_handle()->generation() == g && output->queued_frames() >= 960 && !output->paused());
    }
    // Ticks wait for the video worker's answer to a restart: a tick before it meets only pictures of
    // the older generation.
    return audio_ready && video_answered() && (frames_waiting() >= kVideoFrameCapacity || video_ended());
  }
  // One host period: the output plays it, then the presenter ticks.
  void step() {
    if (!wait_for([&] { return ready(); })) {
      ADD_FAILURE() << "the workers did not get ready: generation " << generation() << ", output generation "
                    << (output ? output->clock_handle()->generation() : 0) << ", queued "
                    << (output ? output->queued_frames() : 0) << ", frames waiting " << frames_waiting();
    }
    pacing->advance(kTick);
    if (output) output->wait_rendered(pacing->now());
    host->tick();
    TickRecord r;
    r.target = pacing->now() + kTick;
    r.generation = generation();
    r.shown_pts = session_presented_position(*session);
    if (output) r.audio_ms = output->clock_handle()->position_ms(r.target, r.generation);
    r.clock_ms = session_clock_position(*session);
    r.white = r.shown_pts && is_white(*session->presented_frame);
    r.paused = session->video_paused->load();
    ticks.push_back(r);
  }
  void steps(int n) {
    for (int i = 0; i < n; ++i) step();
  }
  // Ticks until the presenter shows a picture of the current generation.
  void until_presented() {
    for (int i = 0; i < 500 && !session_presented_position(*session); ++i) step();
    ASSERT_TRUE(session_presented_position(*session))
        << "nothing presented; pushed " << renderer->pushed_pts().size() << ", renders " << renderer->renders().size()
        << ", clock " << session_clock_position(*session);
  }
};

// --- start-up ---------------------------------------------------------------------------------

TEST(SessionStart, FailuresReturnTheirTextAndLeaveNoThread) {
  const struct {
    const char* name;
    Options options;
    std::string text;
  } cases[] = {
      {"renderer and audio fail", Options(mp4()).renderer_fails().audio_fails("no device here"), kRendererInitFailed},
      {"audio fails", Options(mp4()).audio_fails("no device here"), "no device here"},
      {"audio-only medium", Options(audio_only()), "no decodable video stream"},
      {"audio start throws", Options(mp4()).audio_throws(), kAudioStartPanickedText},
      {"host refuses", Options(mp4()).host_refuses("platform unavailable: no display"),
       "platform unavailable: no display"},
  };
  for (const auto& c : cases) {
    Harness h(c.options);
    EXPECT_EQ(h.session, nullptr) << c.name;
    EXPECT_EQ(h.error, c.text) << c.name;
    EXPECT_TRUE(no_engine_thread_left()) << c.name;
  }
}

TEST(SessionStart, AThreadThatCannotStartFailsBeforeAnythingElse) {
  SessionStartInputs in;
  in.source = file(mp4());
  in.presenter_host = std::make_unique<SteppedPresenterHost>(steady_monotonic_clock());
  in.audio_output = std::make_unique<pl::NullAudioOutput>(pl::NullAudioOutput::Options{});
  bool renderer_made = false;
  in.renderer_factory = [&](const LiveRendererRequest&) -> zandrel::media::Result<CreatedLiveRenderer, RenderError> {
    renderer_made = true;
    return RenderError::initialization();
  };
  in.start_thread = [](const std::string&, std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
  };
  auto started = session_start(std::move(in));
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("Resource temporarily unavailable"), std::string::npos) << started.error();
  EXPECT_FALSE(renderer_made);
}

TEST(SessionStart, StartPositionAndSanitisedOptions) {
  SessionStartOptions o;
  o.start_ms = 90000;
  o.volume = std::numeric_limits<float>::quiet_NaN();
  o.delay_ms = -5000;
  o.speed_percent = 0;
  o.start_paused = true;
  {
    Options opts(mp4());
    opts.start = o;
    opts.wrap = [](zandrel::SharedSource s) { return std::make_shared<NonSeekable>(std::move(s)); };
    Harness h(opts);
    ASSERT_TRUE(h.session) << h.error;
    EXPECT_EQ(session_clock_position(*h.session), 0) << "a source that cannot seek starts at 0";
    EXPECT_EQ(h.session->audio->controls().volume.load(), 1.0f);
    EXPECT_EQ(h.session->clock->audio_delay_ms(), -2000);
    EXPECT_EQ(h.session->clock->speed_percent(), 25u);
    EXPECT_EQ(h.session->audio->controls().speed.load(), 25u);
    EXPECT_TRUE(h.session->clock->paused());
    EXPECT_TRUE(h.session->video_paused->load());
    EXPECT_TRUE(session_start_pending(*h.session));
    EXPECT_EQ(session_decode_mode(*h.session), "software") << "before the first rendered frame";
  }
  {
    o.start_ms = 3000;
    o.volume = 3.5f;
    o.start_paused = false;
    Options opts(mp4());
    opts.start = o;
    Harness h(opts);
    ASSERT_TRUE(h.session) << h.error;
    EXPECT_EQ(h.session->audio->controls().volume.load(), 2.0f);
    EXPECT_EQ(session_clock_position(*h.session), 3000);
    h.until_presented();
    EXPECT_FALSE(session_start_pending(*h.session));
    EXPECT_GE(*session_presented_position(*h.session), 3000);
  }
}

TEST(SessionStart, WithoutAudioOutputThereIsNoAudioWorker) {
  Options o(mp4());
  o.audio = false;
  Harness h(o);
  ASSERT_TRUE(h.session) << h.error;
  EXPECT_EQ(h.session->audio, nullptr);
  for (const auto& name : engine_threads()) EXPECT_EQ(name.rfind("zandrel-audio", 0), std::string::npos) << name;
  std::vector<zandrel::detail::ChannelCore*> channels{nullptr};
  session_collect_wait_channels(*h.session, channels);
  ASSERT_EQ(channels.size(), 3u);
  EXPECT_EQ(channels[1], h.session->presenter_events.core());
  EXPECT_EQ(channels[2], h.session->video->events().core());
  EXPECT_EQ(session_skipped_audio_packets(*h.session), 0u);
  EXPECT_EQ(session_switch_audio_track(*h.session, 1).error(), kAudioUnavailableText);
  EXPECT_EQ(session_generation(*h.session), 1u) << "a refused audio switch changes nothing";
  EXPECT_FALSE(session_set_audio_params(*h.session, {0.5f, false, 300, false}).value());
}

TEST(SessionStart, TheRenderersDeviceDecodesOnlyWhenHardwareDecodingIsOn) {
  for (bool hardware : {false, true}) {
    auto device = std::make_shared<zandrel::test_support::FailingHardwareDevice>();
    Options o(mp4());
    o.without_audio();
    o.device = device;
    o.hardware_decoding = hardware;
    Harness h(o);
    ASSERT_TRUE(h.session) << h.error;
    EXPECT_EQ(device->attaches() > 0, hardware);
    EXPECT_EQ(h.session->video->stream_info().decode_mode, hardware ? "d3d11va-zerocopy" : "software");
  }
}

TEST(SessionStart, AMediumWithoutSoundRunsOnTheWallClock) {
  Harness h{Options(two_videos())};
  ASSERT_TRUE(h.session) << h.error;
  ASSERT_NE(h.session->audio, nullptr);
  EXPECT_FALSE(h.session->audio->stream_info());
  h.until_presented();
  const int64_t from = *session_presented_position(*h.session);
  h.steps(50);
  EXPECT_GE(*session_presented_position(*h.session), from + 1000 - kFrameMs);
}

TEST(SessionStart, SwitchingTheSoundOffLeavesThePictureOnTheWallClock) {
  Harness h{Options(mp4())};
  ASSERT_TRUE(h.session) << h.error;
  h.until_presented();
  const uint64_t g = session_switch_audio_track(*h.session, std::nullopt).value();
  ASSERT_TRUE(wait_for([&] {
    h.drain();
    return !h.events_of<event::AudioStreamChanged>().empty();
  }));
  EXPECT_FALSE(h.events_of<event::AudioStreamChanged>().back().stream.stream);
  h.until_presented();
  const int64_t from = *session_presented_position(*h.session);
  h.steps(50);
  EXPECT_EQ(h.generation(), g);
  EXPECT_GE(*session_presented_position(*h.session), from + 1000 - kFrameMs);
}

// --- teardown ---------------------------------------------------------------------------------

TEST(SessionShutdown, ReturnsWhileAReadIsBlockedAndTwiceIsHarmless) {
  std::shared_ptr<StallingSource> stalling;
  Options o(big());
  o.wrap = [&](zandrel::SharedSource) {
    stalling = std::make_shared<StallingSource>(big());
    return stalling;
  };
  {
    Harness h(o);
    ASSERT_TRUE(h.session) << h.error;
    h.until_presented();
    stalling->stall.store(true);
    ASSERT_TRUE(session_seek(*h.session, 18000, true));
    ASSERT_TRUE(stalling->wait_stalled());
    session_shutdown(*h.session);
    EXPECT_TRUE(stalling->stall.load());
    EXPECT_FALSE(stalling->timed_out.load()) << "the shutdown waited for the stalled read to give up";
    EXPECT_FALSE(session_has_presented_frame(*h.session)) << "the presented frame goes at shutdown";
    session_shutdown(*h.session);
    EXPECT_EQ(h.session->audio->stops_sent(), 1u);
    EXPECT_EQ(session_seek(*h.session, 0, true).error(), kVideoWorkerStoppedText);
    EXPECT_EQ(session_fallback_to_software(*h.session, 0).error(), kVideoWorkerStoppedText);
    EXPECT_FALSE(h.session->software_decoding->load());
  }
  EXPECT_TRUE(no_engine_thread_left());
}

TEST(SessionShutdown, DropWithWorkPendingStopsEverything) {
  {
    Harness h{Options(mkv())};
    ASSERT_TRUE(h.session) << h.error;
    h.steps(3);
    session_seek(*h.session, 2000, false);
    session_step_frame(*h.session, kStepForward);
  }
  EXPECT_TRUE(no_engine_thread_left());
}

// --- sync -------------------------------------------------------------------------------------

// Every tick of the current generation: the picture is the one for the output's position (one
// frame and one tick of slack), and each white picture comes on screen within 40 ms of the
// instant its beep is played (shifted by the audio delay, as the delay means it to be).
void expect_in_sync(const Harness& h, const std::string& file_path, uint64_t g, int64_t delay, uint32_t speed,
                    const std::string& what) {
  const auto onsets = beep_onsets(file_path);
  const int64_t tick_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kTick).count() * speed / 100;
  size_t checked = 0;
  std::map<int64_t, MonoInstant> white_shown;
  std::map<int64_t, MonoInstant> beep_played;
  std::optional<int64_t> previous_audio;
  for (const auto& t : h.ticks) {
    if (t.generation != g || !t.audio_ms || !t.shown_pts || t.paused) continue;
    // Only onsets crossed while this generation plays have a known instant.
    if (previous_audio) {
      for (size_t k = 0; k < onsets.size(); ++k)
        if (*previous_audio < onsets[k] && *t.audio_ms >= onsets[k]) beep_played.emplace(int64_t(k), t.target);
    }
    previous_audio = t.audio_ms;
    const int64_t audio_pos = *t.audio_ms + delay;
    EXPECT_LE(std::abs(*t.shown_pts - audio_pos), kFrameMs + tick_ms)
        << what << ": shown " << *t.shown_pts << " for " << audio_pos;
    ++checked;
    if (t.white) white_shown.emplace(*t.shown_pts / 1000, t.target);
  }
  EXPECT_GE(checked, 20u) << what;
  size_t pairs = 0;
  for (const auto& [k, shown] : white_shown) {
    auto played = beep_played.find(k);
    if (played == beep_played.end()) continue;
    const auto wall_delay = std::chrono::milliseconds(delay * 100 / speed);
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(played->second - shown - wall_delay);
    EXPECT_LE(std::abs(gap.count()), 40) << what << ": white " << k << " and its beep " << gap.count() << " ms apart";
    ++pairs;
  }
  EXPECT_GE(pairs, 1u) << what << ": " << white_shown.size() << " white pictures, " << beep_played.size()
                       << " beeps of " << onsets.size() << ", audio positions " << [&] {
                            std::string t;
                            for (const auto& x : h.ticks)
                              t += (x.audio_ms ? std::to_string(*x.audio_ms) : "-") + (x.paused ? "p " : " ");
                            return t;
                          }();
}

TEST(SessionSync, PictureFollowsTheSound) {
  enum class Action { Start, Seek, Resume, Speed };
  const struct {
    const char* name;
    Action action;
    int64_t delay;
    uint32_t speed;
    const char* (*path)();
  } cases[] = {
      {"start", Action::Start, 0, 100, [] { return "mp4"; }},
      {"start mkv", Action::Start, 0, 100, [] { return "mkv"; }},
      {"start live mkv", Action::Start, 0, 100, [] { return "live"; }},
      {"seek", Action::Seek, 0, 100, [] { return "mp4"; }},
      {"resume", Action::Resume, 0, 100, [] { return "mp4"; }},
      {"speed 50", Action::Speed, 0, 50, [] { return "mp4"; }},
      {"speed 200", Action::Speed, 0, 200, [] { return "mp4"; }},
      {"speed 400", Action::Speed, 0, 400, [] { return "mp4"; }},
      {"delay +500", Action::Seek, 500, 100, [] { return "mp4"; }},
      {"delay -500", Action::Seek, -500, 100, [] { return "mp4"; }},
  };
  for (const auto& c : cases) {
    const std::string kind = c.path();
    const std::string path = kind == "mkv" ? mkv() : kind == "live" ? live_mkv() : mp4();
    Options o(path);
    o.start.delay_ms = c.delay;
    Harness h(o);
    ASSERT_TRUE(h.session) << c.name << ": " << h.error;
    h.until_presented();
    switch (c.action) {
      case Action::Start:
        break;
      case Action::Seek:
        ASSERT_TRUE(session_seek(*h.session, 2500, true)) << c.name;
        break;
      case Action::Resume:
        h.steps(10);
        session_set_paused(*h.session, true);
        h.steps(10);
        session_set_paused(*h.session, false);
        break;
      case Action::Speed:
        ASSERT_TRUE(session_set_speed(*h.session, c.speed, session_clock_position(*h.session))) << c.name;
        break;
    }
    const uint64_t g = h.generation();
    // Two and a half seconds of the medium.
    const int ticks = static_cast<int>(2500 * 100 / c.speed / 20);
    h.steps(ticks);
    expect_in_sync(h, path, g, c.delay, c.speed, c.name);
  }
}

// --- seeks ------------------------------------------------------------------------------------

TEST(SessionSeek, TargetsAndAnswers) {
  const struct {
    const char* name;
    int64_t target;
    bool exact;
    int64_t shown;
  } cases[] = {
      {"exact inside a frame", 5020, true, 5040},
      {"keyframe", 5300, false, 5000},
      {"before the start", -300, true, 0},
  };
  for (const auto& c : cases) {
    Harness h{Options(mp4())};
    ASSERT_TRUE(h.session) << h.error;
    h.until_presented();
    const uint64_t before = h.generation();
    auto g = session_seek(*h.session, c.target, c.exact);
    ASSERT_TRUE(g) << c.name;
    EXPECT_EQ(g.value(), before + 1) << c.name;
    h.until_presented();
    // The first picture is the worker's answer or, when the sound (played from the target) is
    // ahead of a keyframe, the one at the target; the next tick may already show the frame after.
    EXPECT_GE(*session_presented_position(*h.session), c.shown) << c.name;
    EXPECT_LE(*session_presented_position(*h.session), std::max(std::max<int64_t>(c.target, 0), c.shown) + kFrameMs)
        << c.name;
    h.drain();
    bool answered = false;
    for (const auto& e : h.events_of<event::SeekCompleted>())
      if (e.generation == g.value()) answered = e.position_ms == c.shown;
    EXPECT_TRUE(answered) << c.name << ": no SeekCompleted at " << c.shown;
  }
}

// The video worker alone, its threads waiting an hour for room: every restarting operation has
// to wake them, or its answer never comes; dropping the session with both channels full has to
// end those waits too.
TEST(SessionSeek, RestartsWakeAPipelineWaitingForRoom) {
  PlaybackSession s;
  s.generation = std::make_shared<GenerationCounter>();
  s.clock = std::make_shared<PlaybackClock>(s.generation, nullptr, PlaybackClockStart{});
  auto started = start_video_worker(file(mp4()), std::nullopt, s.generation, false, 0, nullptr, nullptr,
                                    VideoPipelinePeriods{std::chrono::hours(1), std::chrono::hours(1)});
  ASSERT_TRUE(started) << zandrel::media::decode_error_text(started.error());
  s.video = std::move(started.value());
  // Nobody takes pictures: once the packet channel is full the decode thread waits for room
  // in the frame channel, and the reader for room in the packet channel.
  const auto pipeline_full = [&] {
    const auto deadline = std::chrono::steady_clock::now() + kCap;
    while (s.video->packets_in_flight() < kVideoPacketCapacity) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  };
  const auto answer = [&](uint64_t g) -> std::optional<int64_t> {
    const auto deadline = std::chrono::steady_clock::now() + 30s;  // "it arrived", not a bound
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
      auto e = s.video->events().recv_timeout(deadline - now);
      if (!e) continue;
      if (auto* done = std::get_if<video_event::SeekCompleted>(&*e); done && done->generation == g)
        return done->position_ms;
    }
    return std::nullopt;
  };
  using Restart = zandrel::media::Result<uint64_t, std::string> (*)(PlaybackSession&);
  const struct {
    const char* name;
    Restart restart;
    std::optional<int64_t> position;  // none: not asserted
  } cases[] = {
      {"keyframe seek", [](PlaybackSession& p) { return session_seek(p, 1300, false); }, 1000},
      {"exact seek", [](PlaybackSession& p) { return session_seek(p, 1520, true); }, 1520},
      {"speed", [](PlaybackSession& p) { return session_set_speed(p, 150, 600); }, 600},
      {"video track", [](PlaybackSession& p) { return session_switch_video_track(p, 0); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(pipeline_full());
    auto g = c.restart(s);
    ASSERT_TRUE(g) << g.error();
    const auto at = answer(g.value());
    ASSERT_TRUE(at) << "no SeekCompleted: the pipeline waited out its period";
    if (c.position) {
      EXPECT_EQ(*at, *c.position);
    }
  }
  ASSERT_TRUE(pipeline_full());
  session_shutdown(s);
  EXPECT_TRUE(s.video->stopped());
}

TEST(SessionSeek, PastTheEndAnswersWithTheEnd) {
  Harness h{Options(mkv())};
  ASSERT_TRUE(h.session) << h.error;
  h.until_presented();
  ASSERT_TRUE(session_seek(*h.session, 60000, false));
  for (int i = 0; i < 500 && !h.video_ended(); ++i) h.step();
  ASSERT_TRUE(h.video_ended());
}

TEST(SessionSeek, TheAudioSeeksInItsOwnTimeline) {
  for (int64_t delay : {500, -500}) {
    Options o(mp4());
    o.start.delay_ms = delay;
    o.start.start_paused = true;
    Harness h(o);
    ASSERT_TRUE(h.session) << h.error;
    const uint64_t g = session_seek(*h.session, 10000, true).value();
    auto clock = h.output->clock_handle();
    ASSERT_TRUE(wait_for([&] { return clock->generation() == g; }));
    // The output was reset to the audio worker's target for this generation.
    EXPECT_EQ(clock->position_ms(h.pacing->now(), g).value_or(-1), 10000 - delay) << delay;
  }
}

TEST(SessionSeek, WhilePausedTheTargetIsShown) {
  Harness h{Options(mp4())};
  ASSERT_TRUE(h.session) << h.error;
  h.until_presented();
  session_set_paused(*h.session, true);
  session_seek(*h.session, 4000, true);
  h.until_presented();
  EXPECT_EQ(*session_presented_position(*h.session), 4000);
  EXPECT_EQ(h.renderer->shown_pts(), 4000);
}

TEST(SessionCapture, TheShownPictureOfTheCurrentGeneration) {
  Options o(mp4());
  o.shader_cache_dir = "/var/cache/shaders";
  Harness h(o);
  ASSERT_TRUE(h.session) << h.error;
  EXPECT_FALSE(session_capture_current_frame(*h.session)) << "nothing shown yet";
  h.until_presented();
  h.steps(5);
  auto captured = session_capture_current_frame(*h.session);
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->frame.pts_ms, *session_presented_position(*h.session));
  ASSERT_TRUE(captured->shader_cache_dir);
  EXPECT_EQ(*captured->shader_cache_dir, "/var/cache/shaders");
  EXPECT_EQ(captured->subtitle_settings.version, h.session->subtitle_render->version());
  session_seek(*h.session, 3000, true);
  EXPECT_FALSE(session_capture_current_frame(*h.session)) << "the picture on screen is of the older generation";
  EXPECT_TRUE(session_has_presented_frame(*h.session));
  h.until_presented();
  captured = session_capture_current_frame(*h.session);
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->frame.pts_ms, *session_presented_position(*h.session));
  EXPECT_GE(captured->frame.pts_ms, 3000);
}

// --- pause, steps, speed ----------------------------------------------------------------------

TEST(SessionPause, FreezesClockAndOutputWithoutRendering) {
  Harness h{Options(mp4())};
  ASSERT_TRUE(h.session) << h.error;
  h.until_presented();
  h.steps(10);
  session_set_paused(*h.session, true);
  h.steps(2);
  const int64_t clock = session_clock_position(*h.session);
  const size_t renders = h.renderer->renders().size();
  // What the output still holds plays out; after that its clock stands too.
  h.steps(15);
  const auto audio = h.output->clock_handle()->position_ms(h.pacing->now(), h.generation());
  h.steps(25);
  EXPECT_EQ(session_clock_position(*h.session), clock);
  EXPECT_EQ(h.renderer->renders().size(), renders) << "a shown picture is not rendered again while paused";
  EXPECT_EQ(h.output->clock_handle()->position_ms(h.pacing->now(), h.generation()), audio);
}

TEST(SessionPause, StepsComeFromTheLookAheadAndANinthRequestIsLost) {
  Harness h{Options(mp4())};
  ASSERT_TRUE(h.session) << h.error;
  h.until_presented();
  h.steps(5);
  session_set_paused(*h.session, true);
  h.steps(2);
  h.drain();
  h.events.clear();
  const int64_t from = *session_presented_position(*h.session);
  for (int i = 0; i < 9; ++i) session_step_frame(*h.session, kStepForward);
  EXPECT_TRUE(h.session->video_paused->load());
  h.steps(20);
  h.drain();
  const auto stepped = h.events_of<event::StepPresented>();
  ASSERT_EQ(stepped.size(), 8u);
  for (size_t i = 0; i < stepped.size(); ++i) EXPECT_EQ(stepped[i].position_ms, from + kFrameMs * int64_t(i + 1));
}

TEST(SessionSpeed, TheClockRunsAtTheSetSpeed) {
  for (uint32_t speed : {50u, 200u, 400u}) {
    Options o(mp4());
    o.audio = false;
    Harness h(o);
    ASSERT_TRUE(h.session) << h.error;
    h.until_presented();
    ASSERT_TRUE(session_set_speed(*h.session, speed, 1000));
    h.until_presented();
    const int64_t start = h.session->clock->now_ms(h.pacing->now() + kTick);
    h.steps(50);  // one second
    const int64_t moved = h.session->clock->now_ms(h.pacing->now() + kTick) - start;
    EXPECT_EQ(moved, 1000 * int64_t(speed) / 100) << speed;
  }
}

// The speed cell takes the clamped value: at 0 the silence before a start at -500 would divide
// by zero, at 1000 it would be cut short.
TEST(SessionSpeed, SilenceFillUsesTheClampedSpeed) {
  const struct {
    uint32_t percent;
    size_t zeros;
  } cases[] = {{0, 96000}, {1000, 6000}};
  for (const auto& c : cases) {
    Options o(tone());
    o.paced = false;
    o.keep = true;
    o.start.delay_ms = 500;
    Harness h(o);
    ASSERT_TRUE(h.session) << h.error;
    ASSERT_TRUE(session_set_speed(*h.session, c.percent, 0));
    const uint64_t g = h.generation();
    EXPECT_EQ(h.session->audio->controls().speed.load(), clamp_speed_percent(c.percent));
    auto clock = h.output->clock_handle();
    ASSERT_TRUE(wait_for([&] { return clock->generation() == g; }));
    size_t zeros = 0;
    ASSERT_TRUE(wait_for([&] {
      const auto kept = h.output->kept();
      // Only what this generation wrote: the old generation's sound was taken before the reset.
      size_t i = 0;
      while (i < kept.size() && kept[i] != 0.0f) ++i;
      size_t z = 0;
      while (i + z < kept.size() && kept[i + z] == 0.0f) ++z;
      zeros = z / 2;
      return i + z < kept.size();
    }));
    EXPECT_EQ(zeros, c.zeros) << c.percent;
  }
}

// --- control cells ----------------------------------------------------------------------------

TEST(SessionControl, OutputSizeAndRenderSettings) {
  Options o(mp4());
  o.audio = false;
  Harness h(o);
  ASSERT_TRUE(h.session) << h.error;
  const struct {
    int32_t w, h;
    uint64_t pending;
  } sizes[] = {{1920, -1, 0}, {0, 720, 0}, {-5, 720, 0}, {1920, 1080, pack_output_size(1920, 1080)}};
  for (const auto& s : sizes) {
    h.session->output_size->store(0);
    session_set_output_size(*h.session, s.w, s.h);
    EXPECT_EQ(h.session->output_size->load(), s.pending) << s.w << "x" << s.h;
  }
  h.until_presented();
  EXPECT_EQ(h.renderer->resizes(), (std::vector<std::pair<int32_t, int32_t>>{{1920, 1080}}));
  session_set_output_size(*h.session, 1920, -1);
  h.steps(3);
  EXPECT_EQ(h.renderer->resizes().size(), 1u);
  EXPECT_TRUE(h.events_of<event::Error>().empty());

  const uint64_t counter = h.session->render_settings->counter();
  session_set_compare_split(*h.session, false, 0.5f);
  session_set_compare_split(*h.session, false, 0.3f);
  EXPECT_EQ(h.session->render_settings->counter(), counter);
  session_set_compare_split(*h.session, true, 0.3f);
  session_set_compare_split(*h.session, true, 0.5f);
  EXPECT_EQ(h.session->render_settings->counter(), counter + 2);
  RenderSettings r = h.session->render_settings->snapshot().first;
  session_update_render_settings(*h.session, r);
  EXPECT_EQ(h.session->render_settings->counter(), counter + 2);
  r.flip_horizontal = true;
  session_update_render_settings(*h.session, r);
  EXPECT_EQ(h.session->render_settings->counter(), counter + 3);
}

TEST(SessionControl, AudioParamsRestartOnlyForANewDelay) {
  Harness h{Options(mp4())};
  ASSERT_TRUE(h.session) << h.error;
  h.until_presented();
  auto& controls = h.session->audio->controls();
  auto volume_only = session_set_audio_params(*h.session, {std::numeric_limits<float>::infinity(), true, 0, true});
  ASSERT_TRUE(volume_only);
  EXPECT_FALSE(volume_only.value());
  EXPECT_EQ(controls.volume.load(), 1.0f);
  EXPECT_TRUE(controls.muted.load());
  EXPECT_TRUE(controls.drc.load());
  EXPECT_EQ(h.generation(), 1u);
  auto delayed = session_set_audio_params(*h.session, {0.5f, false, 200, false});
  ASSERT_TRUE(delayed && delayed.value());
  EXPECT_EQ(*delayed.value(), 2u);
  EXPECT_EQ(h.session->clock->audio_delay_ms(), 200);
  h.until_presented();
}

TEST(SessionControl, TrackSwitchesAndStoppedWorkers) {
  {
    Options o(two_videos());
    o.audio = false;
    Harness h(o);
    ASSERT_TRUE(h.session) << h.error;
    h.until_presented();
    const uint64_t g = session_switch_video_track(*h.session, 1).value();
    EXPECT_EQ(g, 2u);
    ASSERT_TRUE(wait_for([&] {
      h.drain();
      return !h.events_of<event::VideoStreamChanged>().empty();
    }));
    const auto changed = h.events_of<event::VideoStreamChanged>().back();
    EXPECT_EQ(changed.info.stream_index, 1);
    EXPECT_EQ(changed.info.width, 160u);
  }
  {
    Harness h{Options(mp4())};
    ASSERT_TRUE(h.session) << h.error;
    stop_video_worker(*h.session->video);
    EXPECT_EQ(session_seek(*h.session, 1000, true).error(), kVideoWorkerStoppedText);
    EXPECT_EQ(h.generation(), 2u) << "the generation moves all the same";
    EXPECT_EQ(session_clock_position(*h.session), 1000);
    h.session->audio->stop();
    EXPECT_EQ(session_switch_audio_track(*h.session, 1).error(), kAudioWorkerStoppedText);
    session_resync_audio(*h.session, 500);  // dropped without a word
  }
}

TEST(SessionControl, FallbackToSoftwareKeepsTheGeneration) {
  auto device = std::make_shared<zandrel::test_support::FailingHardwareDevice>();
  Options o(mp4());
  o.without_audio();
  o.device = device;
  o.hardware_decoding = true;
  Harness h(o);
  ASSERT_TRUE(h.session) << h.error;
  h.until_presented();
  ASSERT_TRUE(session_fallback_to_software(*h.session, -40));
  EXPECT_TRUE(h.session->software_decoding->load());
  EXPECT_EQ(h.generation(), 1u);
  // The worker reopens the stream in software and says so; the presenter keeps ticking meanwhile.
  auto reopened = [&] {
    for (const auto& e : h.events_of<event::HwDecodeFallback>())
      if (e.reason == kHwDecodeFailedText) return true;
    return false;
  };
  for (int i = 0; i < 200 && !reopened(); ++i) h.step();
  EXPECT_TRUE(reopened());
  EXPECT_EQ(h.generation(), 1u);
}

TEST(BufferingVerdict, Table) {
  const MonoInstant t0 = MonoInstant(std::chrono::seconds(100));
  const struct {
    const char* name;
    std::vector<std::tuple<int64_t, int64_t, bool, bool, bool>> calls;  // at ms, buffered, applies, buffering, end
    BufferingVerdict last;
  } cases[] = {
      {"low for 100 ms", {{0, 900, true, false, false}, {100, 900, true, false, false}}, BufferingVerdict::Keep},
      {"low for 140 ms", {{0, 900, true, false, false}, {140, 900, true, false, false}}, BufferingVerdict::Stall},
      {"low for 139 ms", {{0, 900, true, false, false}, {139, 900, true, false, false}}, BufferingVerdict::Keep},
      {"half resets the timer",
       {{0, 900, true, false, false},
        {100, 1000, true, false, false},
        {150, 900, true, false, false},
        {200, 900, true, false, false}},
       BufferingVerdict::Keep},
      {"buffering below the target", {{0, 1999, true, true, false}}, BufferingVerdict::Keep},
      {"buffering at the target", {{0, 2000, true, true, false}}, BufferingVerdict::Resume},
      {"buffering at the end", {{0, 10, true, true, true}}, BufferingVerdict::Resume},
      {"buffering low, refilled",
       {{0, 10, true, true, false}, {500, 2500, true, true, false}},
       BufferingVerdict::Resume},
      {"not applying, buffering", {{0, 0, false, true, false}}, BufferingVerdict::Resume},
      {"not applying, playing", {{0, 0, false, false, false}}, BufferingVerdict::Keep},
      {"playing at the end", {{0, 10, true, false, true}, {1000, 10, true, false, true}}, BufferingVerdict::Keep},
  };
  for (const auto& c : cases) {
    std::optional<MonoInstant> low_since;
    BufferingVerdict v = BufferingVerdict::Keep;
    for (const auto& [at, buffered, applies, buffering, end] : c.calls)
      v = buffering_verdict(low_since, t0 + std::chrono::milliseconds(at), buffered, 2000, applies, buffering, end);
    EXPECT_EQ(v, c.last) << c.name;
  }
}

}  // namespace
