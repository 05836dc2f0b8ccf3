// The PulseAudio output on a private server with null sinks, recorded from their monitors.
#include "zandrel/platform_linux/pulse_audio_output.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>

#include "common/pulse_server.h"
#include "common/signal_analysis.h"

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
    const size_t frame_bytes = sizeof(float) * format_.channels;
    const std::string command =
        "/usr/bin/parec --raw --latency-msec=20 --format=float32le --rate=" + std::to_string(format_.sample_rate) +
        " --channels=" + std::to_string(format_.channels) + " -d " + source_ + " | head -c " +
        std::to_string((frames + skip) * frame_bytes);
    ts::ChildProcess::Options o;
    o.pipeStdin = false;
    o.env = server_.environment();
    ts::ChildProcess parec({"/bin/sh", "-c", command}, o);
    const std::string bytes = parec.readAll(std::chrono::seconds(60));
    parec.wait(std::chrono::seconds(10));
    std::vector<float> out(frames * format_.channels);
    if (bytes.size() >= (frames + skip) * frame_bytes)
      std::memcpy(out.data(), bytes.data() + skip * frame_bytes, frames * frame_bytes);
    else
      ADD_FAILURE() << "parec gave " << bytes.size() << " bytes";
    return out;
  }

 private:
  ts::PulseServer& server_;
  std::string source_;
  AudioFormat format_;
};

// Plays a 1 kHz sine at amplitude 0.5 in whatever format the output has, the way the audio
// worker does: writes what fits, asks about device changes, waits a little when full.
class Feeder {
 public:
  Feeder(PulseAudioOutput& out, AudioFormat format, uint64_t generation = 1, int64_t time_ms = 0)
      : out_(out), format_(format), generation_(generation), time_ms_(time_ms) {
    thread_ = std::thread([this] { run(); });
  }
  ~Feeder() {
    stop_.store(true);
    thread_.join();
  }
  std::atomic<int> changes{0};

 private:
  void run() {
    uint64_t n = 0;
    std::vector<float> block;
    size_t at = 0;
    while (!stop_.load()) {
      if (auto* c = std::get_if<DeviceChanged>(&(check_ = out_.reopen_if_device_changed()))) {
        format_ = c->format;
        block.clear();
        ++changes;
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
      if (took == 0) std::this_thread::sleep_for(2ms);  // the worker's own pause when the queue is full
    }
  }
  PulseAudioOutput& out_;
  AudioFormat format_;
  uint64_t generation_;
  int64_t time_ms_;
  DeviceCheck check_;
  std::atomic<bool> stop_{false};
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
  Feeder feeder(out, {48000, 2});
  stereo.read(4800);
  ASSERT_EQ(server.pactl({"set-default-sink", "mono_sink"}), 0);
  const auto samples = mono.read(15435, 11025);
  EXPECT_EQ(feeder.changes.load(), 1);
  EXPECT_EQ(out.sink_name(), "mono_sink");
  const std::vector<float>& tail = samples;
  const auto peak = ts::fftPeak(tail, 44100);
  EXPECT_NEAR(peak.hz(), 1000.0, peak.binHz);
  EXPECT_NEAR(loudest_rms(tail), 0.3535, 0.01);
}

TEST_F(PulseAudioOutputTest, ServerEndIsAFailureToldOnce) {
  PulseAudioOutput out(server.server());
  const auto opened = out.open_running();
  ASSERT_TRUE(std::holds_alternative<AudioFormat>(opened)) << std::get<std::string>(opened);
  server.kill();
  ASSERT_TRUE(out.wait_failed(10s));
  EXPECT_TRUE(out.has_failed());
  const auto check = out.reopen_if_device_changed();
  ASSERT_TRUE(std::holds_alternative<DeviceError>(check));
  EXPECT_NE(std::get<DeviceError>(check).message.find("the audio server connection failed"), std::string::npos);
  EXPECT_TRUE(std::holds_alternative<DeviceUnchanged>(out.reopen_if_device_changed()));
  std::vector<float> block(960, 0.1f);
  out.write(block.data(), block.size(), 0, 1);
  out.stop();
}

TEST(PulseAudioOutputNoServer, OpeningFailsWithTheServersError) {
  ts::TempDir dir("velmora-nopulse");
  PulseAudioOutput out("unix:" + (dir / "missing.sock").string());
  const auto opened = out.open_paused();
  ASSERT_TRUE(std::holds_alternative<std::string>(opened));
  EXPECT_EQ(std::get<std::string>(opened), "could not connect to the audio server: Connection refused");
}

}  // namespace
