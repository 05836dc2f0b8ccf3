#include "zandrel/platform_linux/pulse_audio_output.h"

#include <algorithm>
#include <pulse/pulseaudio.h>

#include "platform/pulse_audio.h"

namespace zandrel::platform_linux {

namespace pulse = velmora::platform::pulse;

struct PulseAudioOutput::Control {
  pulse::MainLoop loop;
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> paused{true};
  std::atomic<bool> device_invalid{false};
  std::atomic<int32_t> flush_count{0};

  void wake() { loop.wake(); }
};

namespace {
namespace pulse_output_detail {

constexpr pa_usec_t kTargetLatencyUs = 20000;

// One run of the loop on the output thread: connection, the default sink, the stream and the
// render loop, torn down in the same run.
class PulseRun {
 public:
  PulseRun(PulseAudioOutput::Control& control, PulseAudioOutput::Status& status, AudioRenderer& renderer,
           const std::optional<std::string>& server)
      : control_(control),
        status_(status),
        renderer_(renderer),
        server_(server),
        context_(control.loop, "zandrel", [&control] { return control.stop_requested.load(); }) {}
  PulseRun(const PulseRun&) = delete;
  PulseRun& operator=(const PulseRun&) = delete;
  ~PulseRun() { close(); }

  void run(bool paused) {
    control_.paused.store(paused);
    // A failure before the format is reported leaves the opener without one: it reports the
    // output unavailable.
    if (!connect() || !find_default_sink() || !open_stream()) return;
    {
      std::lock_guard lock(status_.m);
      status_.sink = sink_name_;
    }
    status_.opens.fetch_add(1);
    renderer_.on_format(spec_.rate, spec_.channels);
    watch_server();
    render_loop();
  }

 private:
  // The connection or the stream failed, or a write did.
  bool broken() const { return failed_ || context_.failed() || (stream_ && stream_->failed()); }

  bool connect() { return context_.connect(server_); }

  bool find_default_sink() {
    const auto sink = context_.default_sink();
    if (!sink) return false;
    default_sink_ = sink->name;
    sink_spec_ = sink->spec;
    sink_map_ = sink->map;
    return true;
  }

  bool open_stream() {
    spec_.format = PA_SAMPLE_FLOAT32NE;
    spec_.rate = sink_spec_.rate;
    if (sink_spec_.channels >= 1 && sink_spec_.channels <= 8 && pa_channel_map_valid(&sink_map_)) {
      spec_.channels = sink_spec_.channels;
      map_ = sink_map_;
    } else {
      spec_.channels = 2;
      pa_channel_map_init_stereo(&map_);
    }
    if (!pa_sample_spec_valid(&spec_)) return false;
    frame_bytes_ = pa_frame_size(&spec_);
    pulse::StreamSpec stream;
    stream.name = "playback";
    stream.spec = spec_;
    stream.map = map_;
    stream.tlength = static_cast<uint32_t>(pa_usec_to_bytes(kTargetLatencyUs, &spec_));
    // The server may not move the stream: a new default is reopened at its own format, where a
    // stream moved there would have the server switch that sink to the stream's rate.
    stream.flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_INTERPOLATE_TIMING |
                                       PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    stream_ = pulse::Stream::playback(context_, default_sink_, stream);
    if (!stream_) return false;
    stream_->on_write([this](size_t bytes) {
      if (started_) fill(bytes);
    });
    stream_->on_moved([this] { mark_invalid(); });
    sink_index_ = stream_->device_index();
    sink_name_ = stream_->device_name();
    return true;
  }

  // Server events from now on; the default may already have moved while the stream opened.
  void watch_server() {
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK);
    context_.subscribe(mask, [this](pa_subscription_event_type_t t, uint32_t index) { on_subscription(t, index); });
    check_default();
  }

  void check_default() {
    if (pa_operation* op = pa_context_get_server_info(context_.get(), &PulseRun::on_check_server_info, this))
      pa_operation_unref(op);
  }

  bool cork(bool corked) {
    pa_operation* op = pa_stream_cork(stream_->get(), corked ? 1 : 0, nullptr, nullptr);
    if (!op) return false;
    pa_operation_unref(op);
    return true;
  }

  bool flush() {
    pa_operation* op = pa_stream_flush(stream_->get(), nullptr, nullptr);
    if (!op) return false;
    pa_operation_unref(op);
    return true;
  }

  void render_loop() {
    int32_t seen_flush = control_.flush_count.load();
    bool failed = false;
    while (!control_.stop_requested.load()) {
      const int32_t flush_count = control_.flush_count.load();
      const bool paused = control_.paused.load();
      if (started_ && (paused || flush_count != seen_flush)) {
        failed = !cork(true);
        started_ = false;
      }
      if (flush_count != seen_flush) {
        seen_flush = flush_count;
        failed = !flush() || failed;
      }
      // A running stream is left running: starting it again is a request the server need not take.
      if (!paused && !failed && !started_) {
        failed = !cork(false);
        started_ = !failed;
        if (started_) status_.starts.fetch_add(1);
      }
      if (failed || broken()) break;
      // A start (or a reset) leaves the server's request open: answer it now.
      if (started_) {
        const size_t writable = pa_stream_writable_size(stream_->get());
        if (writable != static_cast<size_t>(-1) && writable > 0) fill(writable);
      }
      if (broken() || !control_.loop.iterate()) {
        failed = true;
        break;
      }
    }
    if (failed || broken()) mark_invalid();
  }

  // Exactly the requested bytes, through the render side, into the server's own buffers.
  void fill(size_t bytes) {
    size_t left = bytes / frame_bytes_ * frame_bytes_;
    while (left > 0 && !broken()) {
      void* data = nullptr;
      size_t n = left;
      if (pa_stream_begin_write(stream_->get(), &data, &n) < 0 || !data) {
        failed_ = true;
        return;
      }
      n = std::min(n, left) / frame_bytes_ * frame_bytes_;
      if (n == 0) {
        pa_stream_cancel_write(stream_->get());
        return;
      }
      renderer_.render(static_cast<float*>(data), static_cast<uint32_t>(n / frame_bytes_), device_time());
      if (pa_stream_write(stream_->get(), data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
        failed_ = true;
        return;
      }
      left -= n;
    }
  }

  // When the next written frame is heard: now plus what the server still has to play.
  uint64_t device_time() {
    const uint64_t now = device_time_ns(std::chrono::steady_clock::now());
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream_->get(), &latency, &negative) == 0 && negative == 0) return now + latency * 1000;
    return now;
  }

  void mark_invalid() {
    if (control_.device_invalid.exchange(true)) return;
    {
      std::lock_guard lock(status_.m);
      status_.invalid = true;
    }
    status_.invalid_cv.notify_all();
  }

  // The stream goes before its connection.
  void close() { stream_.reset(); }

  static PulseRun& self(void* p) { return *static_cast<PulseRun*>(p); }

  void on_subscription(pa_subscription_event_type_t t, uint32_t index) {
    const unsigned facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const unsigned type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
      check_default();
    } else if (facility == PA_SUBSCRIPTION_EVENT_SINK && index == sink_index_) {
      if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
        mark_invalid();
      } else if (type == PA_SUBSCRIPTION_EVENT_CHANGE) {
        if (pa_operation* op =
                pa_context_get_sink_info_by_index(context_.get(), index, &PulseRun::on_check_sink_info, this))
          pa_operation_unref(op);
      }
    }
  }
  static void on_check_server_info(pa_context*, const pa_server_info* info, void* p) {
    PulseRun& run = self(p);
    if (info && (!info->default_sink_name || run.sink_name_ != info->default_sink_name)) run.mark_invalid();
  }
  static void on_check_sink_info(pa_context*, const pa_sink_info* info, int eol, void* p) {
    PulseRun& run = self(p);
    if (eol != 0 || !info) return;
    if (!pa_sample_spec_equal(&info->sample_spec, &run.sink_spec_) ||
        !pa_channel_map_equal(&info->channel_map, &run.sink_map_))
      run.mark_invalid();
  }

  PulseAudioOutput::Control& control_;
  PulseAudioOutput::Status& status_;
  AudioRenderer& renderer_;
  const std::optional<std::string>& server_;
  pulse::Context context_;
  std::unique_ptr<pulse::Stream> stream_;
  bool failed_ = false;
  bool started_ = false;
  std::string default_sink_;
  std::string sink_name_;
  uint32_t sink_index_ = PA_INVALID_INDEX;
  pa_sample_spec sink_spec_{};
  pa_channel_map sink_map_{};
  pa_sample_spec spec_{};
  pa_channel_map map_{};
  size_t frame_bytes_ = 0;
};

}  // namespace pulse_output_detail
}  // namespace

using namespace pulse_output_detail;

PulseAudioOutput::PulseAudioOutput(std::optional<std::string> server)
    : PulseAudioOutput(Options{std::move(server), {}}) {}

PulseAudioOutput::PulseAudioOutput(Options options)
    : RingAudioOutput(std::make_shared<SteadyPacingClock>(), options.retry_clock, "zandrel-wasapi"),
      options_(std::move(options)) {}

PulseAudioOutput::~PulseAudioOutput() { stop(); }

std::optional<PlatformError> PulseAudioOutput::create_native() {
  auto control = std::make_unique<Control>();
  if (!control->loop.valid()) return PlatformError{PlatformErrorKind::Unavailable, kAudioOutputUnavailable};
  {
    std::lock_guard lock(status_->m);
    status_->invalid = false;
    status_->sink.clear();
  }
  control_ = std::move(control);
  return std::nullopt;
}

void PulseAudioOutput::run_native(AudioRenderer& renderer, bool paused) {
  PulseRun run(*control_, *status_, renderer, options_.server);
  run.run(paused);
}

void PulseAudioOutput::request_native_stop() {
  control_->stop_requested.store(true);
  control_->wake();
}

void PulseAudioOutput::destroy_native() {
  control_.reset();
  std::lock_guard lock(status_->m);
  status_->sink.clear();
}

void PulseAudioOutput::native_set_paused(bool paused) {
  control_->paused.store(paused);
  control_->wake();
}

void PulseAudioOutput::native_flush() {
  control_->flush_count.fetch_add(1);
  control_->wake();
}

bool PulseAudioOutput::native_device_invalid() const { return control_->device_invalid.load(); }

std::string PulseAudioOutput::sink_name() const {
  std::lock_guard lock(status_->m);
  return status_->sink;
}

bool PulseAudioOutput::wait_failed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(status_->m);
  return status_->invalid_cv.wait_for(lock, timeout, [&] { return status_->invalid; });
}

}  // namespace zandrel::platform_linux
