// The engine's sound from sink to sink: 200 clicks played into the host's sink, timed from where
// both pipelines take them (the host's sink monitor) to where they leave the viewer's sink (its
// monitor), against a plain Opus-over-RTP pipeline between the same two PulseAudio servers in the
// same run. Prints the clicks heard, p50 and p95 of both and the ratios.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <gst/gst.h>
#include <mutex>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "common/pulse_server.h"
#include "engine_test_support.h"
#include "platform/pulse_audio.h"

namespace {

using namespace std::chrono_literals;
namespace ts = testing_support;
namespace pulse = velmora::platform::pulse;
using Clock = std::chrono::steady_clock;

constexpr int kClicks = 200;
constexpr uint32_t kRate = 48000;
constexpr uint64_t kSpacingFrames = kRate * 150 / 1000;
constexpr uint64_t kFirstClickFrame = kRate;  // 1 s in
constexpr uint64_t kClickFrames = kRate * 5 / 1000;
// Clicks are 5 ms tone bursts of 1, 2, 3 and 4 kHz in turn, so a sound heard is matched only to a
// click of its own tone: a lost click cannot hand its neighbour's sound to the next one.
constexpr int kTones = 4;
// A click is matched within this time: a later click of the same tone comes kTones spacings on.
constexpr auto kMatchWindow = std::chrono::milliseconds(150 * kTones);
constexpr float kOnsetLevel = 0.3f;
constexpr uint64_t kQuietFrames = kRate * 60 / 1000;  // no new onset this soon after one
constexpr uint64_t kToneFrames = kRate * 4 / 1000;    // zero crossings counted over these

int tone_of(int click) { return click % kTones; }
double tone_hz(int tone) { return 1000.0 * (tone + 1); }

enum class Direction { kPlay, kRecord };

// A float stereo stream at the benchmark's rate asking the server for `buffer_us` of buffering:
// the target length of what is played, or the fragment of what is recorded.
pulse::StreamSpec low_latency_stream(const char* name, pa_usec_t buffer_us, Direction direction) {
  pulse::StreamSpec stream;
  stream.name = name;
  stream.spec = {PA_SAMPLE_FLOAT32LE, kRate, 2};
  const auto bytes = static_cast<uint32_t>(pa_usec_to_bytes(buffer_us, &stream.spec));
  (direction == Direction::kPlay ? stream.tlength : stream.fragsize) = bytes;
  stream.flags = PA_STREAM_ADJUST_LATENCY;
  return stream;
}

// Plays silence with the clicks at exact frame positions into `sink`.
class Clicker {
 public:
  Clicker(std::string server, std::string sink) : server_(std::move(server)), sink_(std::move(sink)) {}
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stop_ = true;
    loop_.wake();
    if (thread_.joinable()) thread_.join();
  }
  ~Clicker() { stop(); }
  // Whether every click was written within `timeout`.
  bool wait_written(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return written_; });
  }

 private:
  void run() {
    pulse::Context context(loop_, "clicks", [this] { return stop_.load(); });
    if (!context.connect(server_, 10s)) return;
    auto stream = pulse::Stream::playback(context, sink_, low_latency_stream("clicks", 10000, Direction::kPlay), 10s);
    if (!stream) return;
    uint64_t frame = 0;
    auto write = [&](size_t bytes) {
      std::vector<float> s(bytes / sizeof(float) / 2 * 2, 0.0f);
      for (size_t i = 0; i < s.size(); i += 2, ++frame) {
        if (frame < kFirstClickFrame) continue;
        const uint64_t click = (frame - kFirstClickFrame) / kSpacingFrames;
        const uint64_t at = (frame - kFirstClickFrame) % kSpacingFrames;
        if (click >= kClicks || at >= kClickFrames) continue;
        const double hz = tone_hz(tone_of(static_cast<int>(click)));
        s[i] = s[i + 1] =
            static_cast<float>(0.8 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(at) / kRate));
      }
      pa_stream_write(stream->get(), s.data(), s.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
      if (frame >= kFirstClickFrame + kClicks * kSpacingFrames) {
        {
          std::lock_guard lock(mutex_);
          written_ = true;
        }
        cv_.notify_all();
      }
    };
    stream->on_write(write);
    write(pa_stream_writable_size(stream->get()));
    while (!stop_ && !stream->failed() && loop_.iterate()) {
    }
  }
  std::string server_, sink_;
  pulse::MainLoop loop_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool written_ = false;
  std::thread thread_;
};

struct Onset {
  Clock::time_point at;
  int tone;  // -1: not one of the click tones
};

// Records `source` and finds the click onsets in it. An onset is placed by its frame position in
// the stream, and the stream's frames are placed in time by the earliest arrival seen for them
// (data never arrives before it was rendered): the time of the chunk a sample came in would be
// off by up to a chunk, and chunks come in the sink's render blocks.
class Listener {
 public:
  Listener(std::string server, std::string source) : server_(std::move(server)), source_(std::move(source)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Listener() { stop(); }
  void stop() {
    stop_ = true;
    loop_.wake();
    if (thread_.joinable()) thread_.join();
  }
  // After stop().
  std::vector<Onset> onsets() const {
    std::vector<Onset> out;
    for (const auto& o : onsets_) {
      auto c = std::lower_bound(chunks_.begin(), chunks_.end(), o.frame + 1,
                                [](const Chunk& chunk, uint64_t f) { return chunk.end < f; });
      if (c == chunks_.end()) continue;
      const auto until = c->arrival + 1s;
      auto best = Clock::time_point::max();
      // Within a second of frames: a suspended source would restart the positions' clock.
      for (; c != chunks_.end() && c->arrival <= until; ++c)
        best = std::min(best, c->arrival - frames_to_time(c->end - o.frame));
      out.push_back({best, o.tone});
    }
    return out;
  }

 private:
  struct Chunk {
    uint64_t end;  // frame position after the chunk
    Clock::time_point arrival;
  };
  struct RawOnset {
    uint64_t frame;
    int tone;
  };
  static Clock::duration frames_to_time(uint64_t frames) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(frames) / kRate));
  }

  void sample(float v) {
    if (tone_left_ > 0) {
      if ((v >= 0) != (last_ >= 0)) ++crossings_;
      last_ = v;
      if (--tone_left_ == 0) {
        // Zero crossings over kToneFrames give the burst's frequency.
        const double hz = crossings_ / 2.0 * kRate / static_cast<double>(kToneFrames);
        const int tone = static_cast<int>(std::lround(hz / 1000.0)) - 1;
        onsets_.back().tone = tone >= 0 && tone < kTones ? tone : -1;
      }
    } else if (position_ >= quiet_until_ && std::fabs(v) > kOnsetLevel) {
      onsets_.push_back({position_, -1});
      quiet_until_ = position_ + kQuietFrames;
      tone_left_ = kToneFrames;
      crossings_ = 0;
      last_ = v;
    }
    ++position_;
  }

  void run() {
    pulse::Context context(loop_, "listen", [this] { return stop_.load(); });
    if (!context.connect(server_, 10s)) return;
    auto stream = pulse::Stream::record(context, source_, low_latency_stream("listen", 5000, Direction::kRecord), 10s);
    if (!stream) return;
    while (!stop_ && !stream->failed() && loop_.iterate(5000)) {
      const void* data = nullptr;
      size_t n = 0;
      while (pa_stream_peek(stream->get(), &data, &n) == 0 && n > 0) {
        const auto now = Clock::now();
        const auto* f = static_cast<const float*>(data);
        const size_t frames = n / 8;
        for (size_t i = 0; i < frames; ++i) sample(f ? f[i * 2] : 0.0f);
        chunks_.push_back({position_, now});
        pa_stream_drop(stream->get());
      }
    }
  }
  std::string server_, source_;
  pulse::MainLoop loop_;
  std::atomic<bool> stop_{false};
  std::vector<Chunk> chunks_;
  std::vector<RawOnset> onsets_;
  uint64_t position_ = 0, quiet_until_ = 0, tone_left_ = 0;
  int crossings_ = 0;
  float last_ = 0;
  std::thread thread_;
};

struct Result {
  bool written = true;            // every click was written in every round
  size_t sent_unknown = 0;        // onsets at the host's monitor of no click tone
  size_t sent = 0;                // clicks found where both pipelines take them (the host's sink monitor)
  size_t unknown = 0;             // onsets at the viewer of no click tone
  size_t unused = 0;              // click-tone onsets at the viewer matched to no click
  std::vector<double> latencies;  // ms, one per click heard
};

// Each click taken at the host's monitor matched with the first onset of its tone at the viewer
// within kMatchWindow after it; every onset is used once. A click without one is lost.
Result match(const std::vector<Onset>& sent, const std::vector<Onset>& heard) {
  Result r;
  std::vector<bool> used(heard.size(), false);
  size_t from = 0;
  for (const auto& s : sent) {
    if (s.tone < 0) {
      ++r.sent_unknown;
      continue;
    }
    ++r.sent;
    while (from < heard.size() && (used[from] || heard[from].at < s.at)) ++from;
    for (size_t h = from; h < heard.size() && heard[h].at - s.at < kMatchWindow; ++h)
      if (!used[h] && heard[h].tone == s.tone) {
        used[h] = true;
        r.latencies.push_back(std::chrono::duration<double, std::milli>(heard[h].at - s.at).count());
        break;
      }
  }
  for (size_t h = 0; h < heard.size(); ++h)
    if (heard[h].tone < 0)
      ++r.unknown;
    else if (!used[h])
      ++r.unused;
  return r;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

Result measure(ts::PulseServer& host, ts::PulseServer& viewer) {
  Listener at_host(host.server(), "host_sink.monitor");
  Listener at_viewer(viewer.server(), "viewer_sink.monitor");
  Clicker clicker(host.server(), "host_sink");
  clicker.start();
  const bool written = clicker.wait_written(120s);
  // The last clicks still on their way.
  std::this_thread::sleep_for(kMatchWindow + 400ms);
  clicker.stop();
  at_host.stop();
  at_viewer.stop();
  Result r = match(at_host.onsets(), at_viewer.onsets());
  r.written = written;
  return r;
}

void add(Result& total, const Result& round) {
  total.written = total.written && round.written;
  total.sent_unknown += round.sent_unknown;
  total.sent += round.sent;
  total.unknown += round.unknown;
  total.unused += round.unused;
  total.latencies.insert(total.latencies.end(), round.latencies.begin(), round.latencies.end());
}

void print(const char* name, const Result& r) {
  const auto& l = r.latencies;
  std::printf(
      "%-9s heard %zu/%zu (lost %zu; %d written, %zu unknown at the host)  p50 %.1f ms  p95 %.1f ms  min %.1f  "
      "max %.1f  unmatched at the viewer %zu, unknown %zu\n",
      name, l.size(), r.sent, r.sent - l.size(), r.written ? kClicks : -1, r.sent_unknown, percentile(l, 0.5),
      percentile(l, 0.95), percentile(l, 0), percentile(l, 1), r.unused, r.unknown);
}

ts::ChildProcess::Options options(const ts::PulseServer& sound) {
  ts::ChildProcess::Options o;
  o.captureStderr = true;
  o.env = sound.environment();
  o.unsetEnv = {"M1_VIDEO_CODEC", "M1_COLOR_DEPTH", "M1_REMOTE_PLATFORM", "M1_TEST_LOOPBACK_ICE"};
  return o;
}

// Two engine processes, each on its own server, with our device modules and Opus branches.
std::optional<Result> run_ours(ts::PulseServer& host, ts::PulseServer& viewer) {
  ts::ChildProcess v({M1_ENGINE_TEST_HOST, "--role=viewer", "--loopback", "--log-stdout"}, options(viewer));
  ts::ChildProcess h({M1_ENGINE_TEST_HOST, "--role=host", "--loopback", "--log-stdout"}, options(host));
  v.write("ready 0 0 - -\n");
  std::atomic<bool> stop{false}, connected{false};
  std::thread relay([&] {
    while (!stop) {
      for (bool from_host : {false, true}) {
        auto line = (from_host ? h : v).readLine(5ms);
        if (!line) continue;
        auto f = m1::test_support::split(*line, '\t');
        if (f.size() == 6 && f[0] == "rtc") {
          for (size_t i = 4; i < 6; ++i)
            if (f[i].empty()) f[i] = "-";
          (from_host ? v : h).write(f[1] + " " + f[2] + " " + f[3] + " " + f[4] + " " + f[5] + "\n");
        } else if (!from_host && line->rfind("rtc_media_connected", 0) == 0) {
          connected = true;
        }
      }
    }
  });
  for (int i = 0; i < 3000 && !connected; ++i) std::this_thread::sleep_for(10ms);
  std::optional<Result> r;
  if (connected) r = measure(host, viewer);
  stop = true;
  relay.join();
  h.write("bye 0 0 - -\n");
  v.write("bye 0 0 - -\n");
  h.wait(10s);
  v.wait(10s);
  return r;
}

std::optional<Result> run_reference(ts::PulseServer& host, ts::PulseServer& viewer) {
  const std::string port = "47311";
  // Buffered as ours: 10 ms capture fragments, a 20 ms playback buffer filled in 10 ms pieces,
  // 10 ms low-delay Opus frames, the engine's 30 ms jitter buffer, and neither end waiting on
  // timestamps (ours sends and plays blocks as they come).
  const std::string rx = "udpsrc address=127.0.0.1 port=" + port +
                         " caps=application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=96"
                         " ! rtpjitterbuffer latency=30 ! rtpopusdepay ! opusdec ! audioconvert"
                         " ! pulsesink buffer-time=20000 latency-time=10000 sync=false server=" +
                         viewer.server() + " device=viewer_sink";
  const std::string tx = "pulsesrc buffer-time=20000 latency-time=10000 server=" + host.server() +
                         " device=host_sink.monitor ! audio/x-raw,format=S16LE,rate=48000,channels=2"
                         " ! opusenc frame-size=10 audio-type=restricted-lowdelay bitrate=128000 ! rtpopuspay"
                         " ! udpsink sync=false async=false host=127.0.0.1 port=" +
                         port;
  GError* error = nullptr;
  GstElement* receiver = gst_parse_launch(rx.c_str(), &error);
  GstElement* sender = receiver ? gst_parse_launch(tx.c_str(), &error) : nullptr;
  if (!receiver || !sender) {
    std::fprintf(stderr, "reference pipeline: %s\n", error ? error->message : "?");
    return std::nullopt;
  }
  gst_element_set_state(receiver, GST_STATE_PLAYING);
  gst_element_set_state(sender, GST_STATE_PLAYING);
  gst_element_get_state(sender, nullptr, nullptr, 10 * GST_SECOND);
  const Result r = measure(host, viewer);
  gst_element_set_state(sender, GST_STATE_NULL);
  gst_element_set_state(receiver, GST_STATE_NULL);
  gst_object_unref(sender);
  gst_object_unref(receiver);
  return r;
}

void print_round(int round, const Result& ours, const Result& reference) {
  std::printf("round %d   ours p50 %.1f p95 %.1f (%zu/%zu)  reference p50 %.1f p95 %.1f (%zu/%zu)\n", round,
              percentile(ours.latencies, 0.5), percentile(ours.latencies, 0.95), ours.latencies.size(), ours.sent,
              percentile(reference.latencies, 0.5), percentile(reference.latencies, 0.95), reference.latencies.size(),
              reference.sent);
}

}  // namespace

// Within one round the latency hardly moves: both sinks render in fixed ticks of the same clock,
// and their phase sets where a click lands. Rounds (the argument, 3 by default) start new phases.
int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  ts::PulseServer host({{"host_sink", 48000, 2}});
  ts::PulseServer viewer({{"viewer_sink", 48000, 2}});
  if (!host.waitReady() || !viewer.waitReady()) return 1;
  Result ours, reference;
  for (int round = 1; round <= rounds; ++round) {
    const auto o = run_ours(host, viewer);
    if (!o) {
      std::fprintf(stderr, "the engines did not connect\n");
      return 1;
    }
    const auto r = run_reference(host, viewer);
    if (!r) return 1;
    print_round(round, *o, *r);
    add(ours, *o);
    add(reference, *r);
  }
  print("ours", ours);
  print("reference", reference);
  const double op50 = percentile(ours.latencies, 0.5), op95 = percentile(ours.latencies, 0.95);
  const double rp50 = percentile(reference.latencies, 0.5), rp95 = percentile(reference.latencies, 0.95);
  std::printf("ratio     p50 %.2f  p95 %.2f (goal <= 1.2, <= 1.3)\n", rp50 > 0 ? op50 / rp50 : 0,
              rp95 > 0 ? op95 / rp95 : 0);
  return 0;
}
