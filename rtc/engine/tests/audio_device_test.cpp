// The audio device modules: the capture conversion on its own, and both modules against private
// PulseAudio servers (recording a sink's monitor, following the default sink, playing pulled
// blocks), with teardown while sound flows.

#include <gtest/gtest.h>

#include "audio/win_loopback_adm.h"
#include "audio/win_playout_adm.h"
#include "audio_test_support.h"
#include "common/pulse_server.h"
#include "common/temp_dir.h"
#include "engine_log.h"

namespace ts = testing_support;
using namespace std::chrono_literals;
using m1::audio::CaptureFormat;
using m1::audio::LoopbackConverter;
using m1::audio::PulseOptions;
using m1::audio::WinLoopbackAdm;
using m1::audio::WinPlayoutAdm;
using m1::testing::BlockTransport;

namespace {

// The engine's diagnostic lines while it lives, waited on by prefix.
class LogWatch {
 public:
  LogWatch() {
    m1::set_log_capture([this](const m1::LogRecord& r) {
      {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(r.text);
      }
      cv_.notify_all();
    });
  }
  ~LogWatch() { m1::set_log_capture(nullptr); }
  // The first line from index `from` on that begins with `prefix`, within `timeout`.
  std::optional<std::string> wait(const std::string& prefix, std::chrono::milliseconds timeout, size_t from = 0) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    cv_.wait_for(lock, timeout, [&] {
      for (size_t i = from; i < lines_.size(); ++i)
        if (lines_[i].rfind(prefix, 0) == 0) return (found = lines_[i]).has_value();
      return false;
    });
    return found;
  }
  size_t size() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

std::vector<uint8_t> frames_of(const std::vector<double>& values, unsigned bits, bool is_float) {
  std::vector<uint8_t> out;
  for (double v : values) {
    if (bits == 16) {
      const auto s = static_cast<int16_t>(std::lround(v * 32768));
      out.insert(out.end(), reinterpret_cast<const uint8_t*>(&s), reinterpret_cast<const uint8_t*>(&s) + 2);
    } else if (is_float) {
      const auto f = static_cast<float>(v);
      out.insert(out.end(), reinterpret_cast<const uint8_t*>(&f), reinterpret_cast<const uint8_t*>(&f) + 4);
    } else if (bits == 32) {
      const auto s = static_cast<int32_t>(std::llround(v * 2147483648.0));
      out.insert(out.end(), reinterpret_cast<const uint8_t*>(&s), reinterpret_cast<const uint8_t*>(&s) + 4);
    } else {
      out.insert(out.end(), bits / 8, 0x40);
    }
  }
  return out;
}

// One frame pattern repeated at 48 kHz in each capture format: left and right of the output.
TEST(LoopbackConverter, FormatsChannelsAndWidths) {
  struct Case {
    const char* name;
    CaptureFormat format;
    std::vector<double> frame;  // one capture frame
    bool accepted;
    double left, right;
  } cases[] = {
      {"s16 stereo", {48000, 2, 16, false}, {0.5, -0.25}, true, 0.5, -0.25},
      {"float stereo", {48000, 2, 32, true}, {0.75, -0.5}, true, 0.75, -0.5},
      {"s32 stereo", {48000, 2, 32, false}, {0.25, -0.75}, true, 0.25, -0.75},
      {"mono doubled", {48000, 1, 16, false}, {0.5}, true, 0.5, 0.5},
      {"no channels counts as one", {48000, 0, 16, false}, {0.5}, true, 0.5, 0.5},
      {"six channels: the first two", {48000, 6, 32, true}, {0.1, 0.2, 0.9, 0.9, 0.9, 0.9}, true, 0.1, 0.2},
      {"float clamped", {48000, 2, 32, true}, {1.5, -3.0}, true, 1.0, -1.0},
      {"24-bit dropped", {48000, 2, 24, false}, {0.5, 0.5}, false, 0, 0},
      {"8-bit dropped", {48000, 2, 8, false}, {0.5, 0.5}, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackConverter conv;
    conv.reset(c.format);
    std::vector<double> values;
    for (int i = 0; i < 1000; ++i) values.insert(values.end(), c.frame.begin(), c.frame.end());
    const auto bytes = frames_of(values, c.format.bits, c.format.is_float);
    EXPECT_EQ(conv.convert(bytes.data(), 1000, false), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(conv.output_frames(), 0u);
      continue;
    }
    EXPECT_EQ(conv.output_frames(), 999u) << "the last frame waits for its successor";
    int16_t block[960];
    ASSERT_TRUE(conv.take_block(block));
    EXPECT_NEAR(block[100], c.left * 32767, 1.0);
    EXPECT_NEAR(block[101], c.right * 32767, 1.0);
  }
}

TEST(LoopbackConverter, ASilentPacketIsZeros) {
  LoopbackConverter conv;
  conv.reset({48000, 2, 16, false});
  const auto bytes = frames_of(std::vector<double>(2000, 0.5), 16, false);
  ASSERT_TRUE(conv.convert(bytes.data(), 1000, true));
  int16_t block[960];
  ASSERT_TRUE(conv.take_block(block));
  for (int16_t s : block) ASSERT_EQ(s, 0);
}

// A second of capture at any rate is a second at 48 kHz; a 1 kHz tone keeps its frequency and level.
TEST(LoopbackConverter, ResamplesToFortyEightKilohertz) {
  for (uint32_t rate : {44100u, 48000u, 96000u, 22050u, 8000u}) {
    SCOPED_TRACE(rate);
    LoopbackConverter conv;
    conv.reset({rate, 2, 32, true});
    std::vector<double> values;
    for (uint32_t i = 0; i < rate; ++i) {
      const double v = 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * i / rate);
      values.push_back(v);
      values.push_back(v);
    }
    const auto bytes = frames_of(values, 32, true);
    // In packets of 10 ms, as a device gives them.
    for (uint32_t f = 0; f < rate; f += rate / 100)
      ASSERT_TRUE(conv.convert(bytes.data() + f * 8, std::min(rate / 100, rate - f), false));
    // The last capture frame waits for its successor.
    EXPECT_NEAR(static_cast<double>(conv.output_frames()), 48000.0, 48000.0 / rate + 1);
    std::vector<m1::testing::BlockTransport::Block> blocks;
    int16_t block[960];
    while (conv.take_block(block)) blocks.emplace_back(block, block + 960);
    const auto left = m1::testing::channel(blocks, 0);
    EXPECT_NEAR(ts::rms(left), 0.5 / std::sqrt(2.0), rate <= 8000 ? 0.02 : 0.005);
    EXPECT_NEAR(ts::fftPeak(left, 48000).hz(), 1000.0, 3 * 48000.0 / 32768);
  }
}

// The filler's 10 ms are 10 ms at every capture rate: a hundred fillers are a second of audio
// (480 capture frames each would be 1.09 s at 44.1 kHz).
TEST(LoopbackConverter, TheSilenceFillerIsTenMillisecondsAtEveryRate) {
  for (uint32_t rate : {44100u, 48000u, 96000u, 32000u}) {
    SCOPED_TRACE(rate);
    LoopbackConverter conv;
    conv.reset({rate, 2, 16, false});
    for (int i = 0; i < 100; ++i) conv.fill_silence();
    EXPECT_NEAR(static_cast<double>(conv.output_frames()), 48000.0, 2.0);
  }
}

// Without a transport the frames wait, but only the newest 2 s of them: 3 s of capture (the
// first 100000 frames loud and positive, the rest negative) keep 52001 positive frames and then
// every negative one but the last, which waits for its successor.
TEST(LoopbackConverter, WaitingFramesAreBoundedAndTheNewestStay) {
  LoopbackConverter conv;
  conv.reset({48000, 2, 16, false});
  std::vector<double> values;
  for (int i = 0; i < 144000; ++i) values.insert(values.end(), 2, i < 100000 ? 0.5 : -0.5);
  const auto bytes = frames_of(values, 16, false);
  for (size_t f = 0; f < 144000; f += 480) ASSERT_TRUE(conv.convert(bytes.data() + f * 4, 480, false));
  EXPECT_EQ(conv.output_frames(), LoopbackConverter::kMaxOutputFrames);
  size_t positive = 0, negative = 0;
  int16_t block[960];
  while (conv.take_block(block))
    for (size_t i = 0; i < 960; i += 2) ++(block[i] > 0 ? positive : negative);
  EXPECT_EQ(positive, 52001u);
  EXPECT_EQ(negative, 43999u);
}

TEST(LoopbackConverter, AddressesLeaveDeviceNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"alsa_output.pci-0000_00_1f.3.analog-stereo", "alsa_output.pci-0000_00_1f.3.analog-stereo"},
      {"tunnel-sink.192.168.1.20:4713", "tunnel-sink.*"},
      {"Tunnel to fe80::1:2/sink", "Tunnel to */sink"},
      {"Null Output", "Null Output"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(m1::audio::without_addresses(in), out) << in;
}

// ---- the loopback module on a server ------------------------------------------------------------

struct SinkCase {
  const char* name;
  ts::PulseServer::Sink sink;
  bool server_conversion;
  std::vector<double> amps;  // per channel of the sink
  // The started line's format, and the output's channel levels (RMS of the 1 kHz tone).
  const char* started;
  double left_rms, right_rms;
};

class LoopbackOnSink : public ::testing::TestWithParam<SinkCase> {};

// Records the tone played into the sink: 480-frame 48 kHz blocks at the tone's frequency and
// level, from the first two channels; a 44.1 kHz device gives about 441 capture frames a block.
TEST_P(LoopbackOnSink, RecordsTheTonePlayedIntoTheSink) {
  const SinkCase& c = GetParam();
  ts::PulseServer server({c.sink});
  ASSERT_TRUE(server.waitReady());
  LogWatch log;
  BlockTransport transport;
  WinLoopbackAdm adm(PulseOptions{server.server(), c.server_conversion, true});
  ASSERT_TRUE(adm.loopback_endpoint_available());
  adm.RegisterAudioCallback(&transport);
  m1::testing::TonePlayer tone(server.server(), c.sink.name, c.amps);
  ASSERT_TRUE(tone.playing());
  ASSERT_EQ(adm.StartRecording(), 0);
  const auto started = log.wait("rtc_audio_loopback started ", 30s);
  ASSERT_TRUE(started);
  EXPECT_NE(started->find(std::string("id=") + c.sink.name + " " + c.started), std::string::npos) << *started;
  const size_t sound = transport.wait_sound();
  ASSERT_NE(sound, std::string::npos);
  transport.wait_blocks(sound, 10);
  // A block the filler made while the server stalled stands for as many capture frames.
  auto frames = [&] { return adm.captured_frames() + adm.filled_frames(); };
  const uint64_t frames_before = frames(), calls_before = adm.callbacks();
  const auto blocks = transport.wait_steady_blocks(sound + 10, 100);
  ASSERT_EQ(blocks.size(), 100u);
  EXPECT_TRUE(transport.shapes_ok());
  // Frames read but not yet handed on as blocks make the count's error, up to a read's worth
  // (100 ms on a loaded machine): over 400 blocks that stays within the tolerance.
  const size_t calls_so_far = transport.count();
  ASSERT_GE(transport.wait_blocks(calls_so_far, 300).size(), 300u);
  const double per_block =
      static_cast<double>(frames() - frames_before) / static_cast<double>(adm.callbacks() - calls_before);
  EXPECT_NEAR(per_block, c.sink.rate / 100.0, c.sink.rate / 100.0 * 0.1);
  const auto left = m1::testing::channel(blocks, 0), right = m1::testing::channel(blocks, 1);
  EXPECT_NEAR(ts::fftPeak(left, 48000).hz(), 1000.0, 3 * 48000.0 / 4096);
  EXPECT_NEAR(ts::rms(left), c.left_rms, c.left_rms * 0.03);
  EXPECT_NEAR(ts::rms(right), c.right_rms, c.right_rms * 0.03);
  if (c.sink.channels == 1) {
    EXPECT_EQ(left, right);
  }
  // Destroyed while it records.
}

const double k05 = 0.5 / std::sqrt(2.0), k025 = 0.25 / std::sqrt(2.0);
INSTANTIATE_TEST_SUITE_P(
    Formats, LoopbackOnSink,
    ::testing::Values(
        SinkCase{"FloatAt44100",
                 {"float_sink", 44100, 2, "float32le"},
                 false,
                 {0.5, 0.25},
                 "rate=44100 channels=2 bits=32 float=1",
                 k05,
                 k025},
        SinkCase{"ServerConverts",
                 {"float_sink", 44100, 2, "float32le"},
                 true,
                 {0.5, 0.25},
                 "rate=48000 channels=2 bits=16 float=0",
                 k05,
                 k025},
        SinkCase{
            "Mono", {"mono_sink", 48000, 1, "s16le"}, false, {0.5}, "rate=48000 channels=1 bits=16 float=0", k05, k05},
        SinkCase{"SixChannels",
                 {"surround_sink", 48000, 6, "float32le"},
                 false,
                 {0.5, 0.25, 0.9},
                 "rate=48000 channels=6 bits=32 float=1",
                 k05,
                 k025},
        SinkCase{"Integer32",
                 {"s32_sink", 48000, 2, "s32le"},
                 false,
                 {0.5, 0.25},
                 "rate=48000 channels=2 bits=32 float=0",
                 k05,
                 k025}),
    [](const auto& info) { return std::string(info.param.name); });

// While muted every block is zeros and the transport is still called; unmuted, the sound is back.
TEST(LoopbackModule, MuteDeliversZerosAndKeepsCalling) {
  ts::PulseServer server({{"tone_sink", 48000, 2}});
  ASSERT_TRUE(server.waitReady());
  BlockTransport transport;
  WinLoopbackAdm adm(PulseOptions{server.server(), true, true});
  adm.RegisterAudioCallback(&transport);
  m1::testing::TonePlayer tone(server.server(), "tone_sink", {0.5});
  ASSERT_EQ(adm.StartRecording(), 0);
  EXPECT_TRUE(adm.Recording());
  ASSERT_NE(transport.wait_sound(), std::string::npos);
  adm.set_muted(true);
  size_t at = transport.count() + 2;  // a block may be on its way
  EXPECT_TRUE(m1::testing::all_zero(transport.wait_blocks(at, 50)));
  adm.set_muted(false);
  at = transport.count() + 2;
  const auto back = transport.wait_steady_blocks(at, 50);
  ASSERT_EQ(back.size(), 50u);
  EXPECT_NEAR(ts::rms(m1::testing::channel(back, 0)), k05, k05 * 0.05);
  EXPECT_EQ(adm.StopRecording(), 0);
  EXPECT_FALSE(adm.Recording());
  const size_t stopped = transport.count();
  EXPECT_EQ(adm.StartRecording(), 0) << "a stopped module starts again";
  EXPECT_GE(transport.wait_blocks(stopped, 10).size(), 10u);
}

// With nothing playing and no keep-alive the monitor gives nothing: the filler sends silent blocks.
TEST(LoopbackModule, SilenceFillsWhenNothingPlays) {
  ts::PulseServer server({{"quiet_sink", 44100, 2}});
  ASSERT_TRUE(server.waitReady());
  BlockTransport transport;
  WinLoopbackAdm adm(PulseOptions{server.server(), false, false});
  adm.RegisterAudioCallback(&transport);
  ASSERT_EQ(adm.StartRecording(), 0);
  const auto blocks = transport.wait_blocks(0, 30);
  ASSERT_GE(blocks.size(), 30u);
  EXPECT_TRUE(m1::testing::all_zero(blocks));
  EXPECT_EQ(adm.captured_frames(), 0u) << "no packet came";
  EXPECT_GE(adm.filled_frames(), blocks.size() * 441) << "each block stood for 10 ms of the sink's rate";
}

// A default-sink switch moves the capture to the new sink within a second and says so; the
// new sink's tone arrives.
TEST(LoopbackModule, FollowsTheDefaultSink) {
  ts::PulseServer server({{"first_sink", 48000, 2}, {"second_sink", 44100, 2}});
  ASSERT_TRUE(server.waitReady());
  LogWatch log;
  BlockTransport transport;
  WinLoopbackAdm adm(PulseOptions{server.server(), false, true});
  adm.RegisterAudioCallback(&transport);
  m1::testing::TonePlayer tone(server.server(), "second_sink", {0.5});
  ASSERT_EQ(adm.StartRecording(), 0);
  ASSERT_TRUE(log.wait("rtc_audio_loopback started ", 30s));
  transport.wait_blocks(0, 10);
  const size_t lines = log.size();
  ASSERT_EQ(server.pactl({"set-default-sink", "second_sink"}), 0);
  const auto changed_at = std::chrono::steady_clock::now();
  const auto changed = log.wait("rtc_audio_loopback device_changed ", 30s, lines);
  ASSERT_TRUE(changed);
  EXPECT_LT(std::chrono::steady_clock::now() - changed_at, 1200ms);
  EXPECT_EQ(changed->rfind("rtc_audio_loopback device_changed old=first_sink new=second_sink name=", 0), 0u)
      << *changed;
  const auto restarted = log.wait("rtc_audio_loopback started ", 30s, lines);
  ASSERT_TRUE(restarted);
  EXPECT_NE(restarted->find("id=second_sink rate=44100"), std::string::npos) << *restarted;
  const size_t sound = transport.wait_sound(transport.count());
  ASSERT_NE(sound, std::string::npos);
  const auto blocks = transport.wait_steady_blocks(sound + 5, 50);
  ASSERT_EQ(blocks.size(), 50u);
  EXPECT_NEAR(ts::rms(m1::testing::channel(blocks, 0)), k05, k05 * 0.05);
}

// A sink that goes away ends our record stream: capture reopens on the new default; a server
// that ends stops the capture thread, and the module still stops and goes cleanly.
TEST(LoopbackModule, AGoneSinkReopensAndAGoneServerEndsTheThread) {
  ts::PulseServer server({{"first_sink", 48000, 2}, {"second_sink", 48000, 2}});
  ASSERT_TRUE(server.waitReady());
  LogWatch log;
  BlockTransport transport;
  auto adm = std::make_unique<WinLoopbackAdm>(PulseOptions{server.server(), true, true});
  adm->RegisterAudioCallback(&transport);
  ASSERT_EQ(adm->StartRecording(), 0);
  ASSERT_TRUE(log.wait("rtc_audio_loopback started ", 30s));
  transport.wait_blocks(0, 5);
  const size_t lines = log.size();
  ASSERT_EQ(server.pactl({"unload-module", "1"}), 0);  // the first null sink's module
  const auto reopened = log.wait("rtc_audio_loopback started ", 30s, lines);
  ASSERT_TRUE(reopened);
  EXPECT_NE(reopened->find("id=second_sink "), std::string::npos) << *reopened;
  const size_t at = transport.count();
  EXPECT_GE(transport.wait_blocks(at, 10).size(), 10u);
  server.kill();
  ASSERT_TRUE(transport.wait_recording_thread_ended(30s)) << "the capture thread still runs without its server";
  EXPECT_FALSE(adm->capturing());
  EXPECT_TRUE(adm->Recording()) << "the thread ended on its own";
  EXPECT_EQ(adm->StopRecording(), 0);
  adm.reset();
}

// The keep-alive plays the sink's own silence in every sink format (zero bytes are full scale in
// an unsigned one): what the monitor gives while nothing else plays is silence.
TEST(LoopbackModule, TheKeepAliveRunsTheSinkWithItsSilence) {
  const ts::PulseServer::Sink sinks[] = {{"s16_sink", 48000, 2, "s16le"}, {"u8_sink", 48000, 2, "u8"}};
  for (const auto& sink : sinks) {
    SCOPED_TRACE(sink.name);
    ts::PulseServer server({sink});
    ASSERT_TRUE(server.waitReady());
    BlockTransport transport;
    WinLoopbackAdm adm(PulseOptions{server.server(), true, true});
    adm.RegisterAudioCallback(&transport);
    ASSERT_EQ(adm.StartRecording(), 0);
    // An idle null sink starts its monitor only after a while.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (adm.captured_frames() == 0 && std::chrono::steady_clock::now() < deadline)
      transport.wait_blocks(transport.count(), 1);
    ASSERT_GT(adm.captured_frames(), 0u) << "no packet came while the keep-alive played";
    const auto blocks = transport.wait_blocks(transport.count(), 50);
    ASSERT_GE(blocks.size(), 50u);
    EXPECT_TRUE(m1::testing::all_zero(blocks));
  }
}

TEST(LoopbackModule, NoServerNoEndpoint) {
  ts::TempDir dir("velmora-no-pulse");
  WinLoopbackAdm adm(PulseOptions{"unix:" + (dir / "none.sock").string(), true, true});
  EXPECT_FALSE(adm.loopback_endpoint_available());
  ts::PulseServer server({});
  ASSERT_TRUE(server.waitReady());
  WinLoopbackAdm sinkless(PulseOptions{server.server(), true, true});
  EXPECT_FALSE(sinkless.loopback_endpoint_available()) << "a server without a sink";
}

// ---- the playout module -------------------------------------------------------------------------

// Pulled blocks reach the sink; muted, the sink hears silence while blocks are still pulled.
TEST(PlayoutModule, PlaysPulledBlocksAndSilenceWhenMuted) {
  ts::PulseServer server({{"play_sink", 48000, 2}});
  ASSERT_TRUE(server.waitReady());
  BlockTransport transport;
  WinPlayoutAdm adm(PulseOptions{server.server(), true, true});
  EXPECT_EQ(adm.PlayoutDevices(), 1);
  bool available = false;
  EXPECT_EQ(adm.PlayoutIsAvailable(&available), 0);
  EXPECT_TRUE(available);
  adm.RegisterAudioCallback(&transport);
  ASSERT_EQ(adm.InitPlayout(), 0);
  ASSERT_EQ(adm.StartPlayout(), 0);
  EXPECT_TRUE(adm.Playing());
  EXPECT_EQ(adm.StartPlayout(), 0) << "already playing";
  const auto heard = server.record("play_sink.monitor", 48000, 2, 24000, 4800);
  ASSERT_EQ(heard.size(), 48000u);
  const auto left = ts::channelOf(heard, 2);
  EXPECT_NEAR(ts::rms(left), k05, k05 * 0.03);
  EXPECT_NEAR(ts::fftPeak(left, 48000).hz(), 1000.0, 3 * 48000.0 / 16384);

  adm.set_muted(true);
  const uint64_t pulled = transport.pulls();
  const auto quiet = server.record("play_sink.monitor", 48000, 2, 9600, 9600);
  EXPECT_LT(ts::peakAbs(quiet), 1e-4);
  EXPECT_GE(transport.pulls(), pulled + 30) << "blocks are still pulled";
  EXPECT_EQ(adm.StopPlayout(), 0);
  EXPECT_FALSE(adm.Playing());
  EXPECT_EQ(adm.StartPlayout(), 0) << "a stopped module starts again";
  EXPECT_TRUE(transport.wait_pulls(transport.pulls() + 5));
  // Destroyed while it plays.
}

// A pull that fails, or that gives no samples, plays as silence whatever the transport wrote;
// the pulls go on.
TEST(PlayoutModule, AFailedOrEmptyPullPlaysSilence) {
  for (const bool failed : {true, false}) {
    SCOPED_TRACE(failed ? "failed" : "empty");
    ts::PulseServer server({{"play_sink", 48000, 2}});
    ASSERT_TRUE(server.waitReady());
    BlockTransport transport;
    transport.play_result = failed ? -1 : 0;
    transport.play_empty = !failed;
    WinPlayoutAdm adm(PulseOptions{server.server(), true, true});
    adm.RegisterAudioCallback(&transport);
    ASSERT_EQ(adm.StartPlayout(), 0);
    ASSERT_TRUE(transport.wait_pulls(5));
    const uint64_t pulled = transport.pulls();
    const auto heard = server.record("play_sink.monitor", 48000, 2, 9600, 4800);
    ASSERT_EQ(heard.size(), 19200u);
    EXPECT_LT(ts::peakAbs(heard), 1e-4);
    EXPECT_GE(transport.pulls(), pulled + 10);
  }
}

TEST(PlayoutModule, NoServerOrSinkFailsInitAndStart) {
  ts::TempDir dir("velmora-no-pulse");
  WinPlayoutAdm none(PulseOptions{"unix:" + (dir / "none.sock").string(), true, true});
  EXPECT_EQ(none.InitPlayout(), -1);
  EXPECT_EQ(none.StartPlayout(), -1);
  EXPECT_FALSE(none.Playing());
  ts::PulseServer server({});
  ASSERT_TRUE(server.waitReady());
  WinPlayoutAdm sinkless(PulseOptions{server.server(), true, true});
  EXPECT_EQ(sinkless.InitPlayout(), -1);
  EXPECT_EQ(sinkless.StartPlayout(), -1);
}

// A server that goes away ends the render thread: Playing reads false, stop and teardown are clean.
TEST(PlayoutModule, AGoneServerEndsPlaying) {
  ts::PulseServer server({{"play_sink", 48000, 2}});
  ASSERT_TRUE(server.waitReady());
  BlockTransport transport;
  WinPlayoutAdm adm(PulseOptions{server.server(), true, true});
  adm.RegisterAudioCallback(&transport);
  ASSERT_EQ(adm.StartPlayout(), 0);
  ASSERT_TRUE(transport.wait_pulls(5));
  server.kill();
  for (int i = 0; i < 3000 && adm.Playing(); ++i) transport.wait_pulls(transport.pulls() + 1);
  EXPECT_FALSE(adm.Playing());
  EXPECT_EQ(adm.StopPlayout(), 0);
}

}  // namespace
