// The PulseAudio client against private servers: connection, the default sink, server events,
// streams both ways, time-outs and stop requests from another thread.

#include "platform/pulse_audio.h"

#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "common/pulse_server.h"
#include "common/temp_dir.h"

namespace pulse = velmora::platform::pulse;
namespace ts = testing_support;
using namespace std::chrono_literals;

namespace {

// A socket that accepts connections and never says a word.
class SilentSocket {
 public:
  SilentSocket() : dir_("velmora-silent-pulse") {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path().c_str());
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
  }
  ~SilentSocket() { ::close(fd_); }
  bool ok() const { return ok_; }
  std::string path() const { return (dir_ / "pulse.sock").string(); }

 private:
  ts::TempDir dir_;
  int fd_ = -1;
  bool ok_ = false;
};

TEST(PulseContext, DefaultSinkNameDescriptionAndFormat) {
  ts::PulseServer server({{"first_sink", 44100, 6}, {"second_sink", 48000, 1}});
  ASSERT_TRUE(server.waitReady());
  pulse::MainLoop loop;
  pulse::Context context(loop, "test");
  ASSERT_TRUE(context.connect(server.server(), 10s));
  const auto sink = context.default_sink(10s);
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->name, "first_sink");
  EXPECT_EQ(sink->monitor_source, "first_sink.monitor");
  EXPECT_FALSE(sink->description.empty());
  EXPECT_EQ(sink->spec.rate, 44100u);
  EXPECT_EQ(sink->spec.channels, 6u);
  const auto other = context.sink_info("second_sink", 10s);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->spec.channels, 1u);
  EXPECT_FALSE(context.sink_info("no_such_sink", 10s));
}

TEST(PulseContext, ServerEndIsAFailure) {
  ts::PulseServer server({{"only_sink", 48000, 2}});
  ASSERT_TRUE(server.waitReady());
  pulse::MainLoop loop;
  pulse::Context context(loop, "test");
  ASSERT_TRUE(context.connect(server.server(), 10s));
  server.kill();
  EXPECT_FALSE(context.run_until([] { return false; }, 30s));
  EXPECT_TRUE(context.failed());
  EXPECT_FALSE(context.default_sink(1s));
}

// Without a server, or with one that never answers, a connection fails: at once, or at its time-out.
TEST(PulseContext, NoServerOrASilentOneFails) {
  ts::TempDir dir("velmora-no-pulse");
  pulse::MainLoop loop;
  {
    pulse::Context context(loop, "test");
    EXPECT_FALSE(context.connect("unix:" + (dir / "missing.sock").string(), 10s));
  }
  SilentSocket silent;
  ASSERT_TRUE(silent.ok());
  pulse::Context context(loop, "test");
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(context.connect("unix:" + silent.path(), 300ms));
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);
}

// A stop request from another thread ends a wait that nothing else would end.
TEST(PulseContext, AWakeWithAStopRequestEndsAWait) {
  ts::PulseServer server({{"only_sink", 48000, 2}});
  ASSERT_TRUE(server.waitReady());
  pulse::MainLoop loop;
  std::atomic<bool> stop{false};
  pulse::Context context(loop, "test", [&] { return stop.load(); });
  ASSERT_TRUE(context.connect(server.server(), 10s));
  std::thread stopper([&] {
    stop = true;
    loop.wake();
  });
  EXPECT_FALSE(context.run_until([] { return false; }));
  stopper.join();
}

TEST(PulseContext, ADefaultSinkChangeIsAServerEvent) {
  ts::PulseServer server({{"first_sink", 48000, 2}, {"second_sink", 48000, 2}});
  ASSERT_TRUE(server.waitReady());
  pulse::MainLoop loop;
  pulse::Context context(loop, "test");
  ASSERT_TRUE(context.connect(server.server(), 10s));
  int server_events = 0;
  ASSERT_TRUE(context.subscribe(PA_SUBSCRIPTION_MASK_SERVER, [&](pa_subscription_event_type_t t, uint32_t) {
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER) ++server_events;
  }));
  ASSERT_EQ(context.default_sink_name(10s).value_or(""), "first_sink");  // the subscription is in place
  std::thread changer([&] { server.pactl({"set-default-sink", "second_sink"}); });
  EXPECT_TRUE(context.run_until([&] { return server_events > 0; }, 30s));
  changer.join();
  EXPECT_EQ(context.default_sink_name(10s).value_or(""), "second_sink");
}

// What a playback stream plays comes back on the sink's monitor through a record stream, in the
// formats asked for; a FIX flag takes the device's own.
TEST(PulseStream, PlaybackReachesARecordStreamOnTheMonitor) {
  ts::PulseServer server({{"tone_sink", 44100, 2}});
  ASSERT_TRUE(server.waitReady());
  pulse::MainLoop loop;
  pulse::Context context(loop, "test");
  ASSERT_TRUE(context.connect(server.server(), 10s));

  pulse::StreamSpec rec;
  rec.name = "record";
  rec.spec = {PA_SAMPLE_FLOAT32LE, 48000, 2};
  rec.fragsize = 48000 * 8 / 100;
  rec.flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_FIX_RATE);
  auto record = pulse::Stream::record(context, "tone_sink.monitor", rec, 10s);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->spec().rate, 44100u) << "the device's rate";
  EXPECT_EQ(record->spec().format, PA_SAMPLE_FLOAT32LE);
  EXPECT_EQ(record->device_name(), "tone_sink.monitor");

  pulse::StreamSpec play;
  play.name = "tone";
  play.spec = {PA_SAMPLE_S16LE, 48000, 2};
  play.tlength = 48000 * 4 / 50;
  auto playback = pulse::Stream::playback(context, "tone_sink", play, 10s);
  ASSERT_TRUE(playback);
  EXPECT_EQ(playback->device_name(), "tone_sink");
  uint64_t phase = 0;
  auto write = [&](size_t bytes) {
    std::vector<int16_t> samples(bytes / 2);
    for (size_t i = 0; i + 1 < samples.size(); i += 2, ++phase)
      samples[i] = samples[i + 1] = static_cast<int16_t>(16384 * std::sin(2 * M_PI * 1000.0 * phase / 48000));
    pa_stream_write(playback->get(), samples.data(), samples.size() * 2, nullptr, 0, PA_SEEK_RELATIVE);
  };
  playback->on_write(write);
  write(pa_stream_writable_size(playback->get()));  // the request made while it connected

  std::vector<float> got;
  const size_t want = 44100 / 2 * 2;
  ASSERT_TRUE(context.run_until(
      [&] {
        const void* data = nullptr;
        size_t n = 0;
        while (pa_stream_peek(record->get(), &data, &n) == 0 && n > 0) {
          if (data) {
            const float* f = static_cast<const float*>(data);
            got.insert(got.end(), f, f + n / sizeof(float));
          }
          pa_stream_drop(record->get());
        }
        return got.size() >= want;
      },
      30s));
  // The tone's level in 10 ms blocks of the second half; an underrun of a loaded machine leaves
  // silent blocks, which are not the stream's level and are left out (at most half of them).
  const size_t block = 441;
  double sum = 0;
  size_t counted = 0, blocks = 0, silent = 0;
  for (size_t at = got.size() / 2; at + block <= got.size(); at += block, ++blocks) {
    double block_sum = 0;
    for (size_t i = at; i < at + block; ++i) block_sum += got[i] * got[i];
    if (std::sqrt(block_sum / block) < 0.05) {
      ++silent;
      continue;
    }
    sum += block_sum;
    counted += block;
  }
  EXPECT_LE(silent * 2, blocks) << "the tone reached the monitor";
  ASSERT_GT(counted, 0u);
  EXPECT_NEAR(std::sqrt(sum / counted), 0.5 / std::sqrt(2.0), 0.02);
}

}  // namespace
