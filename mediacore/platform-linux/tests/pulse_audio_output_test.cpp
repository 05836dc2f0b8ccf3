// The PulseAudio output on a private server with null sinks, recorded from their monitors: the
// sink's format, volume, pause, default-sink changes at the last position, a server that ends
// or comes late, a stream started once, and teardown with work pending.
#include "zandrel/platform_linux/pulse_audio_output.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "common/pulse_server.h"
#include "common/signal_analysis.h"
#include "render_allocations.h"

namespace {

using namespace zandrel::platform_linux;
namespace ts = testing_support;
using namespace std::chrono_literals;

// Records from a sink's monitor with the parec program (one libpulse client in this process:
// the output under test). Each read skips `skip` frames, then returns `frames` frames; it blocks
// until they came, since the monitor gives samples only while something plays.
class Recorder {
 public:
  Recorder(ts::PulseServer& server, std::string source, AudioFormat format)
      : server_(server), source_(std::move(source)), format_(format) {}
  std::vector<float> read(size_t frames, size_t skip = 0) {
    auto out = server_.record(source_, format_.sample_rate, format_.channels, frames, skip);
    if (out.size() < frames * format_.channels) ADD_FAILURE() << "parec gave " << out.size() << " samples";
    out.resize(frames * format_.channels);
    return out;
  }

 private:
  ts::PulseServer& server_;
  std::string source_;
  AudioFormat format_;
};

// Plays a 1 kHz sine at amplitude 0.5 in whatever format the output has, the way the audio
// worker does: writes what fits, asks about device changes, waits a little when full. Each
// reopen is kept with the clock's position just before and just after it.
class Feeder {
 public:
  struct Reopen {
    AudioFormat format;
    std::optional<int64_t> before;
    std::optional<int64_t> after;
  };
  Feeder(PulseAudioOutput& out, AudioFormat format, uint64_t generation = 1, int64_t time_ms = 0)
      : out_(out), format_(format), generation_(generation), time_ms_(time_ms) {
    thread_ = std::thread([this] { run(); });
  }
  ~Feeder() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  std::atomic<int> changes{0};
  // The reopens so far, once there are `n` (or after `bound`).
  std::vector<Reopen> wait_reopens(size_t n, std::chrono::seconds bound) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, bound, [&] { return reopens_.size() >= n; });
    return reopens_;
  }

 private:
  bool stopped() {
    std::lock_guard lock(m_);
    return stop_;
  }
  void run() {
    uint64_t n = 0;
    std::vector<float> block;
    size_t at = 0;
    const auto clock = out_.clock_handle();
    while (!stopped()) {
      const auto before = clock->position_ms(std::chrono::steady_clock::now(), generation_);
      if (auto* c = std::get_if<DeviceChanged>(&(check_ = out_.reopen_if_device_changed()))) {
        format_ = c->format;
        block.clear();
        ++changes;
        const auto after = clock->position_ms(std::chrono::steady_clock::now(), generation_);
        {
          std::lock_guard lock(m_);
          reopens_.push_back({c->format, before, after});
        }
        cv_.notify_all();
      }
      if (at >= block.size()) {
        block.resize(480 * format_.channels);
        for (size_t f = 0; f < 480; ++f, ++n)
          for (size_t c = 0; c < format_.channels; ++c)
            block[f * format_.channels + c] =
                0.5f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * static_cast<double>(n) / format_.sample_rate));
        at = 0;
      }
      const size_t took = out_.write(block.data() + at, block.size() - at, time_ms_, generation_);
      at += took;
      if (took == 0) {
        // The worker's own pause when the queue is full.
        std::unique_lock lock(m_);
        cv_.wait_for(lock, 2ms, [&] { return stop_; });
      }
    }
  }
  PulseAudioOutput& out_;
  AudioFormat format_;
  uint64_t generation_;
  int64_t time_ms_;
  DeviceCheck check_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<Reopen> reopens_;
  std::thread thread_;
};

class PulseAudioOutputTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.waitReady()); }
  ts::PulseServer server{{{"ci_sink", 48000, 2}, {"mono_sink", 44100, 1}}};
};

// The level of the loudest stretch: a loaded machine may leave gaps in a real-time stream, but
// where the sound plays it plays at the level it was given.
double loudest_rms(const std::vector<float>& x) {
  double loudest = 0;
  for (std::size_t at = 0; at + 1024 <= x.size(); at += 512) loudest = std::max(loudest, ts::rms(x.data() + at, 1024));
  return loudest;
}

namespace pulse_audio_output_test {

// Threads of this process with that kernel name.
int threads_named(const std::string& name) {
  int found = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++found;
  }
  ::closedir(dir);
  return found;
}

// A joined thread can stay listed under /proc for a moment after its join returned (the kernel
// lets the join go before it has reaped the task): wait for the count, with a deadline.
int threads_named_once_settled(const std::string& name, int expected) {
  std::mutex m;
  std::condition_variable cv;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int now = threads_named(name);
  while (now != expected && std::chrono::steady_clock::now() < deadline) {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::milliseconds(2));
    now = threads_named(name);
  }
  return now;
}

const std::string kUnavailable = "platform unavailable: WASAPI shared-mode audio output";

}  // namespace pulse_audio_output_test

using pulse_audio_output_test::kUnavailable;
using pulse_audio_output_test::threads_named;
using pulse_audio_output_test::threads_named_once_settled;

TEST_F(PulseAudioOutputTest, VolumeAndMuteReachTheSink) {
  const struct {
    float volume;
    bool muted;
    double rms;
  } cases[] = {{1.0f, false, 0.3535}, {0.5f, false, 0.1768}, {1.0f, true, 0.0}};
  Recorder rec(server, "ci_sink.monitor", {48000, 2});
  for (const auto& c : cases) {
    PulseAudioOutput out(server.server());
    const auto opened = out.open_running();
    ASSERT_TRUE(std::holds_alternative<AudioFormat>(opened)) << std::get<std::string>(opened);
    EXPECT_EQ(std::get<AudioFormat>(opened), (AudioFormat{48000, 2}));
    out.set_volume(c.volume, c.muted);
    out.reset(0, 1);
    Feeder feeder(out, {48000, 2});
    const auto tail = rec.read(14400, 9600);
    EXPECT_NEAR(loudest_rms(tail), c.rms, 0.004) << "volume " << c.volume << " muted " << c.muted;
    const auto position = out.clock_handle()->position_ms(std::chrono::steady_clock::now(), 1);
    ASSERT_TRUE(position);
    EXPECT_GT(*position, 200) << "the clock follows what the sink played";
  }
}

TEST_F(PulseAudioOutputTest, PauseFreezesTheClock) {
  PulseAudioOutput out(server.server());
  const auto opened = out.open_running();
  ASSERT_TRUE(std::holds_alternative<AudioFormat>(opened)) << std::get<std::string>(opened);
  out.reset(10000, 2);
  {
    Recorder rec(server, "ci_sink.monitor", {48000, 2});
    Feeder feeder(out, {48000, 2}, 2, 10000);
    rec.read(4800);
  }
  out.set_paused(true);
  const auto clock = out.clock_handle();
  const auto now = std::chrono::steady_clock::now();
  const auto frozen = clock->position_ms(now, 2);
  ASSERT_TRUE(frozen);
  EXPECT_GT(*frozen, 10000);
  EXPECT_EQ(clock->position_ms(now + 5s, 2), frozen);
  EXPECT_EQ(clock->position_ms(now, 1), std::nullopt);
}

TEST_F(PulseAudioOutputTest, DefaultSinkSwitchReopensAtItsFormat) {
  PulseAudioOutput out(server.server());
  Recorder stereo(server, "ci_sink.monitor", {48000, 2});
  Recorder mono(server, "mono_sink.monitor", {44100, 1});
  const auto opened = out.open_running();
  ASSERT_TRUE(std::holds_alternative<AudioFormat>(opened)) << std::get<std::string>(opened);
  Feeder feeder(out, {48000, 2}, 3, 20000);
  stereo.read(4800);
  ASSERT_EQ(server.pactl({"set-default-sink", "mono_sink"}), 0);
  const auto samples = mono.read(15435, 11025);
  EXPECT_EQ(feeder.changes.load(), 1);
  EXPECT_EQ(out.sink_name(), "mono_sink");
  const std::vector<float>& tail = samples;
  const auto peak = ts::fftPeak(tail, 44100);
  // Samples written at the old rate would sound at 1088 Hz; two bins leave room for the gaps a
  // slowed feeder (a sanitizer build, a loaded machine) leaves in the recording.
  EXPECT_NEAR(peak.hz(), 1000.0, 2 * peak.binHz);
  EXPECT_NEAR(loudest_rms(tail), 0.3535, 0.01);

  // The stream goes on where the old sink left it: the first frame of the last buffer it had.
  const auto reopens = feeder.wait_reopens(1, 30s);
  ASSERT_EQ(reopens.size(), 1u);
  EXPECT_EQ(reopens[0].format, (AudioFormat{44100, 1}));
  ASSERT_TRUE(reopens[0].before && reopens[0].after);
  // The recorder's 100 ms may include the monitor's silence before the stream began, and the
  // last buffer may begin before what was heard: moving past the start is what shows it played.
  EXPECT_GT(*reopens[0].before, 20000) << "the old sink played";
  EXPECT_GE(*reopens[0].after, *reopens[0].before - 50);
  EXPECT_LE(*reopens[0].after, *reopens[0].before + 1000);
  EXPECT_EQ(out.device_opens(), 2u);
}

// A sink of 1 to 8 channels is played in its own layout; more channels get stereo.
TEST(PulseAudioOutputFormats, TheDefaultSinksRateAndChannels) {
  ts::PulseServer server{{{"mono", 44100, 1}, {"surround", 48000, 6}, {"eight", 96000, 8}, {"ten", 48000, 10}}};
  ASSERT_TRUE(server.waitReady());
  const struct {
    const char* sink;
    AudioFormat format;
  } cases[] = {{"mono", {44100, 1}}, {"surround", {48000, 6}}, {"eight", {96000, 8}}, {"ten", {48000, 2}}};
  for (const auto& c : cases) {
    ASSERT_EQ(server.pactl({"set-default-sink", c.sink}), 0);
    PulseAudioOutput out(server.server());
    const auto opened = out.open_running();
    ASSERT_TRUE(std::holds_alternative<AudioFormat>(opened)) << c.sink << ": " << std::get<std::string>(opened);
    EXPECT_EQ(std::get<AudioFormat>(opened), c.format) << c.sink;
    EXPECT_EQ(out.format(), c.format) << c.sink;
    EXPECT_EQ(out.sink_name(), c.sink);
  }
}

// Starting a running stream again is not asked of the server: ten seconds of play start it once
// and never reopen.
TEST_F(PulseAudioOutputTest, TenSecondsOfPlayStartTheStreamOnce) {
  PulseAudioOutput out(server.server());
  const auto opened = out.open_running();
  ASSERT_TRUE(std::holds_alternative<AudioFormat>(opened)) << std::get<std::string>(opened);
  Recorder rec(server, "ci_sink.monitor", {48000, 2});
  {
    Feeder feeder(out, {48000, 2});
    const auto played = rec.read(480000);
    EXPECT_NEAR(loudest_rms(played), 0.3535, 0.004);
    EXPECT_EQ(feeder.changes.load(), 0) << "no reopen";
  }
  EXPECT_EQ(out.stream_starts(), 1u);
  EXPECT_EQ(out.device_opens(), 1u);
  EXPECT_FALSE(out.has_failed());
}

TEST_F(PulseAudioOutputTest, TheRenderingThreadAllocatesNothing) {
  PulseAudioOutput out(server.server());
  out.set_render_hook([] { render_allocations::count_on_this_thread(); });
  ASSERT_TRUE(std::holds_alternative<AudioFormat>(out.open_running()));
  Recorder rec(server, "ci_sink.monitor", {48000, 2});
  Feeder feeder(out, {48000, 2});
  rec.read(2400);
  const uint64_t before = render_allocations::counted();
  rec.read(9600);
  EXPECT_EQ(render_allocations::counted(), before) << "200 ms of renders";
}

TEST_F(PulseAudioOutputTest, ServerEndIsAFailureToldOnce) {
  const auto retry = std::make_shared<ManualPacingClock>();
  PulseAudioOutput out(PulseAudioOutput::Options{server.server(), retry});
  const auto opened = out.open_running();
  ASSERT_TRUE(std::holds_alternative<AudioFormat>(opened)) << std::get<std::string>(opened);
  server.kill();
  ASSERT_TRUE(out.wait_failed(30s));
  EXPECT_TRUE(out.has_failed());
  const auto check = out.reopen_if_device_changed();
  ASSERT_TRUE(std::holds_alternative<DeviceError>(check));
  EXPECT_EQ(std::get<DeviceError>(check).message, kUnavailable);
  EXPECT_TRUE(std::holds_alternative<DeviceUnchanged>(out.reopen_if_device_changed()));
  std::vector<float> block(960, 0.1f);
  EXPECT_EQ(out.write(block.data(), block.size(), 0, 1), block.size()) << "dropped as if played";
  EXPECT_FALSE(out.clock_handle()->is_running());
  retry->advance(1s);
  EXPECT_TRUE(std::holds_alternative<DeviceUnchanged>(out.reopen_if_device_changed())) << "a later failure is silent";

  // The server back on its socket: the next retry plays again.
  server.start();
  ASSERT_TRUE(server.waitReady());
  retry->advance(1s);
  const auto back = out.reopen_if_device_changed();
  ASSERT_TRUE(std::holds_alternative<DeviceChanged>(back));
  EXPECT_EQ(std::get<DeviceChanged>(back).format, (AudioFormat{48000, 2}));
  Recorder rec(server, "ci_sink.monitor", {48000, 2});
  Feeder feeder(out, {48000, 2});
  EXPECT_NEAR(loudest_rms(rec.read(4800, 2400)), 0.3535, 0.004);
}

// A server that takes the connection and never answers: the open gives up after its wait for
// the format and ends the loop that is still connecting.
TEST(PulseAudioOutputNoServer, AServerThatNeverAnswersIsUnavailable) {
  ts::TempDir dir("velmora-mute-pulse");
  const std::string path = (dir / "pulse.sock").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  {
    PulseAudioOutput out("unix:" + path);
    EXPECT_EQ(std::get<std::string>(out.open_running()), kUnavailable);
    EXPECT_EQ(threads_named_once_settled("zandrel-wasapi", 0), 0) << "the loop ended with the open";
  }
  ::close(listener);
}

// No server: a playing start fails; a paused one succeeds at the last format and retries once a
// second, silently, until a server is there.
TEST(PulseAudioOutputNoServer, StartFailsAndAPausedStartWaitsForAServer) {
  ts::PulseServer server({{"late_sink", 44100, 1}}, false);
  const auto retry = std::make_shared<ManualPacingClock>();
  PulseAudioOutput out(PulseAudioOutput::Options{server.server(), retry});
  EXPECT_EQ(std::get<std::string>(out.open_running()), kUnavailable);
  EXPECT_FALSE(out.clock_handle()->is_running());

  const auto paused = out.open_paused();
  ASSERT_TRUE(std::holds_alternative<AudioFormat>(paused)) << std::get<std::string>(paused);
  EXPECT_EQ(std::get<AudioFormat>(paused), (AudioFormat{48000, 2}));
  EXPECT_TRUE(out.paused());
  EXPECT_TRUE(std::holds_alternative<DeviceUnchanged>(out.reopen_if_device_changed())) << "not yet due";
  retry->advance(1s);
  EXPECT_TRUE(std::holds_alternative<DeviceUnchanged>(out.reopen_if_device_changed())) << "a later failure is silent";

  server.start();
  ASSERT_TRUE(server.waitReady());
  retry->advance(999ms);
  EXPECT_TRUE(std::holds_alternative<DeviceUnchanged>(out.reopen_if_device_changed())) << "not yet due";
  retry->advance(1ms);
  const auto check = out.reopen_if_device_changed();
  ASSERT_TRUE(std::holds_alternative<DeviceChanged>(check));
  EXPECT_EQ(std::get<DeviceChanged>(check).format, (AudioFormat{44100, 1}));

  out.set_paused(false);
  Recorder rec(server, "late_sink.monitor", {44100, 1});
  Feeder feeder(out, {44100, 1});
  const auto played = rec.read(4410, 4410);
  EXPECT_NEAR(loudest_rms(played), 0.3535, 0.01);
}

TEST_F(PulseAudioOutputTest, TeardownWithWorkPendingEndsItsThread) {
  enum class Then { Nothing, Pause, NewStream, PausedNewStream, StopTwice };
  for (Then then : {Then::Nothing, Then::Pause, Then::NewStream, Then::PausedNewStream, Then::StopTwice}) {
    {
      PulseAudioOutput out(server.server());
      ASSERT_TRUE(std::holds_alternative<AudioFormat>(out.open_running()));
      EXPECT_EQ(threads_named("zandrel-wasapi"), 1);
      std::vector<float> block(9600 * 2, 0.2f);
      EXPECT_EQ(out.write(block.data(), block.size(), 0, 1), block.size()) << "200 ms queued";
      if (then == Then::Pause || then == Then::PausedNewStream) out.set_paused(true);
      if (then == Then::NewStream || then == Then::PausedNewStream) out.reset(500, 2);
      if (then == Then::StopTwice) {
        out.stop();
        out.stop();
      }
    }
    EXPECT_EQ(threads_named_once_settled("zandrel-wasapi", 0), 0) << static_cast<int>(then);
  }
}

}  // namespace
