// Glass-to-ear of the engine's sound: 200 clicks played into the host's sink, timed where they
// leave the viewer's sink (its monitor), against a plain Opus-over-RTP pipeline between the same
// two PulseAudio servers in the same run. Prints p50 and p95 of both and the ratios.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <gst/gst.h>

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
constexpr auto kSpacing = 150ms;

// Plays silence with a 5 ms click every kSpacing into `sink`; notes when each click was written.
class Clicker {
 public:
  Clicker(std::string server, std::string sink) : server_(std::move(server)), sink_(std::move(sink)) {}
  void start() { thread_ = std::thread([this] { run(); }); }
  void stop() {
    stop_ = true;
    loop_.wake();
    if (thread_.joinable()) thread_.join();
  }
  ~Clicker() { stop(); }
  std::vector<Clock::time_point> written() {
    std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  void run() {
    pulse::Context context(loop_, "clicks", [this] { return stop_.load(); });
    if (!context.connect(server_, 10s)) return;
    pulse::StreamSpec spec;
    spec.name = "clicks";
    spec.spec = {PA_SAMPLE_FLOAT32LE, 48000, 2};
    spec.tlength = static_cast<uint32_t>(pa_usec_to_bytes(10000, &spec.spec));
    spec.flags = PA_STREAM_ADJUST_LATENCY;
    auto stream = pulse::Stream::playback(context, sink_, spec, 10s);
    if (!stream) return;
    const auto begin = Clock::now() + 1s;
    int next = 0;
    auto write = [&](size_t bytes) {
      std::vector<float> s(bytes / sizeof(float) / 2 * 2, 0.0f);
      const auto now = Clock::now();
      if (next < kClicks && now >= begin + next * kSpacing) {
        for (size_t i = 0; i < std::min<size_t>(s.size(), 480); i += 2)
          s[i] = s[i + 1] = (i / 2) % 48 < 24 ? 0.8f : -0.8f;
        std::lock_guard lock(mutex_);
        written_.push_back(now);
        ++next;
      }
      pa_stream_write(stream->get(), s.data(), s.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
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
  std::vector<Clock::time_point> written_;
  std::thread thread_;
};

// Records `source` and notes when each click onset arrives (a refractory 60 ms after each).
class Listener {
 public:
  Listener(std::string server, std::string source) : server_(std::move(server)), source_(std::move(source)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Listener() {
    stop_ = true;
    loop_.wake();
    thread_.join();
  }
  std::vector<Clock::time_point> heard() {
    std::lock_guard lock(mutex_);
    return heard_;
  }

 private:
  void run() {
    pulse::Context context(loop_, "listen", [this] { return stop_.load(); });
    if (!context.connect(server_, 10s)) return;
    pulse::StreamSpec spec;
    spec.name = "listen";
    spec.spec = {PA_SAMPLE_FLOAT32LE, 48000, 2};
    spec.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(5000, &spec.spec));
    spec.flags = PA_STREAM_ADJUST_LATENCY;
    auto stream = pulse::Stream::record(context, source_, spec, 10s);
    if (!stream) return;
    Clock::time_point quiet_until{};
    while (!stop_ && !stream->failed() && loop_.iterate(5000)) {
      const void* data = nullptr;
      size_t n = 0;
      while (pa_stream_peek(stream->get(), &data, &n) == 0 && n > 0) {
        const auto now = Clock::now();
        if (data) {
          const auto* f = static_cast<const float*>(data);
          const size_t frames = n / 8;
          for (size_t i = 0; i < frames; ++i)
            if (std::fabs(f[i * 2]) > 0.3f) {
              // The sample came (frames - i) frames before the chunk's end, which is now.
              const auto at = now - std::chrono::microseconds((frames - i) * 1000000 / 48000);
              if (at >= quiet_until) {
                std::lock_guard lock(mutex_);
                heard_.push_back(at);
                quiet_until = at + 60ms;
              }
            }
        }
        pa_stream_drop(stream->get());
      }
    }
  }
  std::string server_, source_;
  pulse::MainLoop loop_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Clock::time_point> heard_;
  std::thread thread_;
};

// Each written click matched with the first onset heard after it within 1 s: latencies in ms.
std::vector<double> latencies(const std::vector<Clock::time_point>& written,
                              const std::vector<Clock::time_point>& heard) {
  std::vector<double> out;
  size_t h = 0;
  for (const auto& w : written) {
    while (h < heard.size() && heard[h] < w) ++h;
    if (h < heard.size() && heard[h] - w < 1s) out.push_back(std::chrono::duration<double, std::milli>(heard[h] - w).count());
  }
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

std::vector<double> measure(ts::PulseServer& host, ts::PulseServer& viewer) {
  Listener listener(viewer.server(), "viewer_sink.monitor");
  Clicker clicker(host.server(), "host_sink");
  clicker.start();
  std::this_thread::sleep_until(Clock::now() + 1s + kClicks * kSpacing + 1s);
  clicker.stop();
  return latencies(clicker.written(), listener.heard());
}

ts::ChildProcess::Options options(const ts::PulseServer& sound) {
  ts::ChildProcess::Options o;
  o.captureStderr = true;
  o.env = sound.environment();
  o.unsetEnv = {"M1_VIDEO_CODEC", "M1_COLOR_DEPTH", "M1_REMOTE_PLATFORM", "M1_TEST_LOOPBACK_ICE"};
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  ts::PulseServer host({{"host_sink", 48000, 2}});
  ts::PulseServer viewer({{"viewer_sink", 48000, 2}});
  if (!host.waitReady() || !viewer.waitReady()) return 1;

  std::vector<double> ours;
  {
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
    if (connected) ours = measure(host, viewer);
    stop = true;
    relay.join();
    h.write("bye 0 0 - -\n");
    v.write("bye 0 0 - -\n");
    h.wait(10s);
    v.wait(10s);
  }

  std::vector<double> reference;
  {
    const std::string port = "47311";
    const std::string rx = "udpsrc address=127.0.0.1 port=" + port +
                           " caps=application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=96"
                           " ! rtpopusdepay ! opusdec ! pulsesink server=" +
                           viewer.server() + " device=viewer_sink";
    const std::string tx = "pulsesrc server=" + host.server() +
                           " device=host_sink.monitor ! audio/x-raw,rate=48000,channels=2 ! opusenc frame-size=10"
                           " bitrate=128000 ! rtpopuspay ! udpsink host=127.0.0.1 port=" +
                           port;
    GError* error = nullptr;
    GstElement* receiver = gst_parse_launch(rx.c_str(), &error);
    GstElement* sender = receiver ? gst_parse_launch(tx.c_str(), &error) : nullptr;
    if (!receiver || !sender) {
      std::fprintf(stderr, "reference pipeline: %s\n", error ? error->message : "?");
      return 1;
    }
    gst_element_set_state(receiver, GST_STATE_PLAYING);
    gst_element_set_state(sender, GST_STATE_PLAYING);
    gst_element_get_state(sender, nullptr, nullptr, 10 * GST_SECOND);
    reference = measure(host, viewer);
    gst_element_set_state(sender, GST_STATE_NULL);
    gst_element_set_state(receiver, GST_STATE_NULL);
    gst_object_unref(sender);
    gst_object_unref(receiver);
  }
  const double op50 = percentile(ours, 0.5), op95 = percentile(ours, 0.95);
  const double rp50 = percentile(reference, 0.5), rp95 = percentile(reference, 0.95);
  std::printf("clicks heard: ours %zu/%d reference %zu/%d\n", ours.size(), kClicks, reference.size(), kClicks);
  std::printf("ours      p50 %.1f ms  p95 %.1f ms\n", op50, op95);
  std::printf("reference p50 %.1f ms  p95 %.1f ms\n", rp50, rp95);
  std::printf("ratio     p50 %.2f  p95 %.2f (goal <= 1.2, <= 1.3)\n", rp50 > 0 ? op50 / rp50 : 0, rp95 > 0 ? op95 / rp95 : 0);
  return 0;
}
