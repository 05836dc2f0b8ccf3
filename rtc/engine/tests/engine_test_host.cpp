// Test program: one engine over standard input and output, created from the M1_ environment.
//   m1_engine_test_host --role=host|viewer|data-host|data-viewer [--transport=gst|fake] [--loopback]
//     [--stop-file=PATH] [--send-burst] [--burst-each-ready] [--report-stdout] [--log-stdout] [--hevc-first]
//     [--input-detail]
// --send-burst: the viewer sends input records when control is ready, and again once the host has
// answered a text sent after the input handshake. --hevc-first: the viewer lists H.265 Main before
// H.264 among the formats it receives. --burst-each-ready: the viewer sends an input burst each
// time control becomes ready (a rebuilt transport's channels too), its records numbered from
// 1000 times the count. --log-stdout: the engine's diagnostics go to standard output, in order
// with the other lines. --m1-create: the engine is made by m1_create, as the programs make it
// (GStreamer, M1_ environment; --loopback and --transport do not apply). --all-frames: every decoded picture is
// reported, not only the first ones. The host role sends a synthetic picture sequence through the H.264 encoder.
// Observations for the tests go to standard error as "test_..." lines (the host's remote-audio
// switch as "test_audio_mute value=1|0"). SIGUSR1 calls m1_request_stop from another thread. A
// data host that receives the text "test\tfinal" sends 200 records and "test\tlast", then stops.
// --input-detail: each received input record is also reported whole, as "test_record side=...
// kind= flags= seq= a= b= tail=" (a and b unsigned 16-bit, tail the bytes after the twelfth in hex).
// --input-fifo=PATH: the engine sends one 20-byte input record per line read from the named pipe
// PATH, "kind a b" in decimal, numbered from 1 in order of the lines; other lines are skipped.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "command_line.h"
#include "engine_log.h"
#include "fake_peer_transport.h"
#include "m1/engine.h"

namespace {

std::atomic<M1Engine*> g_engine{nullptr};
std::mutex g_err;
bool g_report_stdout = false;

void report(const std::string& line) {
  std::lock_guard lock(g_err);
  std::FILE* f = g_report_stdout ? stdout : stderr;
  std::fprintf(f, "%s\n", line.c_str());
  std::fflush(f);
}

// Moving gradient pictures at the configured rate, pushed from its own thread.
class SyntheticSource final : public m1::VideoTrackSource {
 public:
  SyntheticSource() : thread_([this] { loop(); }) {}
  ~SyntheticSource() override {
    stop_ = true;
    thread_.join();
  }
  void set_sink(std::function<void(const m1::VideoFrame&)> sink) override {
    const bool set = static_cast<bool>(sink);
    {
      std::lock_guard lock(mutex_);
      sink_ = std::move(sink);
      delivered_ = 0;
    }
    report(std::string("test_source_sink set=") + (set ? "1" : "0"));
  }
  int32_t width() const override { return 320; }
  int32_t height() const override { return 240; }
  int32_t fps() const override { return 30; }

 private:
  void loop() {
    std::vector<uint8_t> picture(320 * 240 * 3 / 2);
    int n = 0;
    while (!stop_) {
      for (size_t i = 0; i < 320 * 240; ++i) picture[i] = static_cast<uint8_t>((i % 320) + n);
      std::memset(picture.data() + 320 * 240, 128, 320 * 240 / 2);
      bool first = false;
      {
        std::lock_guard lock(mutex_);
        if (sink_) {
          sink_(m1::VideoFrame{320, 240, 0, picture.data(), picture.size(), nullptr, 0});
          first = ++delivered_ == 1;
        }
      }
      if (first) report("test_source_first_frame");
      ++n;
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
  }
  std::mutex mutex_;
  std::function<void(const m1::VideoFrame&)> sink_;
  uint64_t delivered_ = 0;  // frames given to the current sink
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class Formats final : public m1::VideoEncoderFactory {
 public:
  std::vector<m1::SdpVideoFormat> supported_formats() const override {
    return m1::desktop_video_formats(false, m1::video_codec_from_env(), false, m1::color_depth_from_env(), false);
  }
};

bool g_all_frames = false;

class CountingSink final : public m1::VideoFrameSink {
 public:
  void on_frame(const m1::VideoFrame& frame) override {
    const int n = ++count_;
    if (n <= 3 || n % 30 == 0 || g_all_frames)
      report("test_frame n=" + std::to_string(n) + " width=" + std::to_string(frame.width) +
             " height=" + std::to_string(frame.height));
  }

 private:
  std::atomic<int> count_{0};
};

class Decoders final : public m1::VideoDecoderFactory {
 public:
  explicit Decoders(bool hevc_first) : hevc_first_(hevc_first) {}
  std::vector<m1::SdpVideoFormat> supported_formats() const override {
    if (getenv("M1_TEST_NO_DECODERS")) return {};
    std::vector<m1::SdpVideoFormat> formats;
    if (hevc_first_) formats.push_back(m1::make_hevc_format(false, false));
    formats.push_back(m1::SdpVideoFormat{
        "H264", {{"profile-level-id", "42e01f"}, {"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}}});
    return formats;
  }
  std::shared_ptr<m1::VideoFrameSink> frame_sink() override { return sink_; }

 private:
  bool hevc_first_;
  std::shared_ptr<CountingSink> sink_ = std::make_shared<CountingSink>();
};

std::string record_line(const char* side, const uint8_t* d, size_t n) {
  const unsigned magic = d[0] | (d[1] << 8);
  const unsigned seq = d[4] | (d[5] << 8) | (d[6] << 16) | (static_cast<unsigned>(d[7]) << 24);
  return std::string("test_input side=") + side + " magic=" + std::to_string(magic) + " kind=" + std::to_string(d[2]) +
         " seq=" + std::to_string(seq) + " size=" + std::to_string(n);
}

std::string record_detail(const char* side, const uint8_t* d, size_t n) {
  if (n < 12) return std::string("test_record side=") + side + " short=" + std::to_string(n);
  const unsigned seq = d[4] | (d[5] << 8) | (d[6] << 16) | (static_cast<unsigned>(d[7]) << 24);
  std::string tail;
  static const char* digits = "0123456789abcdef";
  for (size_t i = 12; i < n; ++i) {
    tail += digits[d[i] >> 4];
    tail += digits[d[i] & 15];
  }
  return std::string("test_record side=") + side + " kind=" + std::to_string(d[2]) + " flags=" + std::to_string(d[3]) +
         " seq=" + std::to_string(seq) + " a=" + std::to_string(d[8] | (d[9] << 8)) +
         " b=" + std::to_string(d[10] | (d[11] << 8)) + " tail=" + tail;
}

std::vector<uint8_t> make_record(uint8_t kind, uint32_t seq, size_t size) {
  std::vector<uint8_t> r(size, 0);
  r[0] = 0x4E;
  r[1] = 0x49;
  r[2] = kind;
  for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<uint8_t>(seq >> (8 * i));
  r[8] = 0x34;
  r[9] = 0x12;
  return r;
}

// The viewer's input burst: a move, a left click, a key press; the host reports what arrives.
void send_burst(M1Engine* engine, uint32_t seq) {
  const std::pair<uint8_t, size_t> records[] = {{1, 12}, {2, 20}, {3, 20}, {7, 20}, {8, 20}, {8, 20}};
  for (auto [kind, size] : records) {
    auto r = make_record(kind, seq++, size);
    report("test_sent_input kind=" + std::to_string(kind) +
           " ok=" + std::to_string(m1_send_input(engine, r.data(), r.size())));
  }
}

// Sends a record per line of the pipe until `stop`. Opened read-write, the pipe neither blocks the
// open nor ends when its writer closes; the short poll lets the teardown join this thread before
// the engine goes.
void feed_input(const std::string& path, const std::atomic<bool>& stop) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    report("test_input_fifo_failed path=" + path);
    return;
  }
  std::string pending;
  uint32_t seq = 1;
  char chunk[4096];
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) continue;
    pending.append(chunk, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      unsigned kind = 0, a = 0, b = 0;
      char extra = 0;
      const std::string line = pending.substr(0, end);
      if (std::sscanf(line.c_str(), "%u %u %u %c", &kind, &a, &b, &extra) != 3 || kind > 255 || a > 65535 || b > 65535)
        continue;
      auto r = make_record(static_cast<uint8_t>(kind), seq++, 20);
      r[8] = static_cast<uint8_t>(a);
      r[9] = static_cast<uint8_t>(a >> 8);
      r[10] = static_cast<uint8_t>(b);
      r[11] = static_cast<uint8_t>(b >> 8);
      if (M1Engine* e = g_engine.load()) m1_send_input(e, r.data(), r.size());
    }
    // A line longer than any record's text is noise.
    if (pending.size() > sizeof chunk) pending.clear();
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string role = "viewer", transport = "gst", stop_file;
  std::string input_fifo;
  bool loopback = false, burst = false, hevc_first = false, burst_each_ready = false, log_stdout = false,
       program_create = false, input_detail = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--role=", 0) == 0)
      role = a.substr(7);
    else if (a.rfind("--transport=", 0) == 0)
      transport = a.substr(12);
    else if (a == "--loopback")
      loopback = true;
    else if (a.rfind("--stop-file=", 0) == 0)
      stop_file = a.substr(12);
    else if (a == "--send-burst")
      burst = true;
    else if (a == "--report-stdout")
      g_report_stdout = true;
    else if (a == "--hevc-first")
      hevc_first = true;
    else if (a == "--burst-each-ready")
      burst_each_ready = true;
    else if (a == "--log-stdout")
      log_stdout = true;
    else if (a == "--all-frames")
      g_all_frames = true;
    else if (a == "--m1-create")
      program_create = true;
    else if (a == "--input-detail")
      input_detail = true;
    else if (a.rfind("--input-fifo=", 0) == 0)
      input_fifo = a.substr(13);
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 64;
    }
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread stopper([set] {
    int sig = 0;
    while (sigwait(&set, &sig) == 0) {
      if (sig != SIGUSR1) continue;
      if (M1Engine* e = g_engine.load())
        m1_request_stop(e);
      else
        return;
    }
  });
  stopper.detach();

  M1EngineConfig config;
  config.data_only = role.rfind("data-", 0) == 0;
  config.role = role == "data-host";
  const bool host = role == "host" || role == "data-host";
  if (role == "host") {
    config.video_source = std::make_shared<SyntheticSource>();
    config.encoder_factory = std::make_unique<Formats>();
    config.high_tier = true;
    config.audio_mute_callback = [](bool muted) {
      report(std::string("test_audio_mute value=") + (muted ? "1" : "0"));
    };
  } else if (role == "viewer") {
    config.decoder_factory = std::make_unique<Decoders>(hevc_first);
  }
  const char* side = host ? "host" : "viewer";
  auto on_record = [side, input_detail](const uint8_t* d, size_t n) {
    report(record_line(side, d, n));
    if (input_detail) report(record_detail(side, d, n));
  };
  if (host)
    config.input_callback = on_record;
  else
    config.binary_callback = on_record;
  config.text_callback = [side, host](std::string_view t) {
    report(std::string("test_text side=") + side + " hex=" + m1::encode_hex(t));
    M1Engine* e = g_engine.load();
    if (!e) return;
    // Each side answers only after the peer's earlier ctrl texts, so the input handshake has
    // completed on both sides when the second burst is sent.
    auto send = [e](std::string_view text) { m1_send_control(e, text.data(), text.size()); };
    if (!host && t == "test\thello from host") send("test\tafter hello");
    if (host && t == "test\tafter hello") send("test\tburst");
    if (!host && t == "test\tburst") send_burst(e, 100);
    // A lending side's last words: records and a text, then the stop and at once the teardown.
    if (host && t == "test\tfinal") {
      std::thread([e] {
        for (uint32_t i = 0; i < 200; ++i) {
          uint8_t r[20] = {0x4E, 0x49, 7};
          std::memcpy(r + 4, &i, 4);
          m1_send_input(e, r, 20);
        }
        m1_send_control(e, "test\tlast", 9);
        m1_request_stop(e);
      }).detach();
    }
  };
  std::atomic<bool> burst_sent{false};
  std::atomic<uint32_t> ready_count{0};
  config.control_ready_callback = [side, host, burst, burst_each_ready, &burst_sent, &ready_count] {
    report(std::string("test_control_ready side=") + side);
    M1Engine* e = g_engine.load();
    if (!e) return;
    const std::string text = std::string("test\thello from ") + side;
    m1_send_control(e, text.data(), text.size());
    if (!host && burst && !burst_sent.exchange(true)) send_burst(e, 1);
    if (!host && burst_each_ready) send_burst(e, 1000 * ++ready_count);
  };
  config.state_callback = [side](void*, int32_t s) {
    report(std::string("test_state side=") + side + " value=" + std::to_string(s));
  };
  if (!stop_file.empty())
    config.stop_predicate = [stop_file] {
      struct stat st;
      return ::stat(stop_file.c_str(), &st) == 0;
    };

  if (log_stdout) {
    g_report_stdout = true;
    m1::set_log_capture([](const m1::LogRecord& r) {
      const std::string line = std::string(r.text) + "\n";  // one write: lines of other threads stay whole
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    });
  }
  m1::EngineOptions options;
  options.loopback_candidates = loopback;
  if (transport == "fake")
    options.transport_factory = std::make_unique<m1::testing::FakeTransportFactory>();
  else
    options.transport_factory = m1::make_gst_transport_factory();

  M1Engine* engine =
      program_create ? m1_create(std::move(config)) : m1::create_engine(std::move(config), std::move(options));
  if (!engine) {
    report("test_create_failed");
    return 3;
  }
  g_engine = engine;
  report("test_engine_created side=" + std::string(side));
  std::atomic<bool> stop_feeding{false};
  std::thread feeder;
  if (!input_fifo.empty()) feeder = std::thread([&] { feed_input(input_fifo, stop_feeding); });
  const int code = m1_run(engine);
  report("test_run_result code=" + std::to_string(code));
  stop_feeding = true;
  if (feeder.joinable()) feeder.join();
  g_engine = nullptr;
  m1_destroy(engine);
  return code;
}
