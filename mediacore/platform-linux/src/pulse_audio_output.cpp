#include "zandrel/platform_linux/pulse_audio_output.h"

#include <algorithm>
#include <poll.h>
#include <pulse/pulseaudio.h>

namespace zandrel::platform_linux {

struct PulseAudioOutput::Control {
  pa_mainloop* loop = nullptr;
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> paused{true};
  std::atomic<bool> device_invalid{false};
  std::atomic<int32_t> flush_count{0};
  // Set by every request: the loop's wake-up pipe is emptied when an iteration begins, so a
  // request made between the loop's look at the flags and its wait would otherwise be lost.
  std::atomic<bool> woken{false};

  Control() : loop(pa_mainloop_new()) {
    if (loop) pa_mainloop_set_poll_func(loop, &Control::poll, this);
  }
  ~Control() {
    if (loop) pa_mainloop_free(loop);
  }
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;
  void wake() {
    woken.store(true);
    pa_mainloop_wakeup(loop);
  }
  static int poll(pollfd* fds, unsigned long count, int timeout_ms, void* p) {
    if (static_cast<Control*>(p)->woken.exchange(false)) timeout_ms = 0;
    return ::poll(fds, count, timeout_ms);
  }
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
      : control_(control), status_(status), renderer_(renderer), server_(server) {}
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
  // Runs the loop until `done` holds; false when the run failed or a stop came first.
  template <class Done>
  bool iterate_until(Done done) {
    while (!done()) {
      if (failed_ || control_.stop_requested.load()) return false;
      if (pa_mainloop_iterate(control_.loop, 1, nullptr) < 0) return false;
    }
    return true;
  }

  bool connect() {
    context_ = pa_context_new(pa_mainloop_get_api(control_.loop), "zandrel");
    if (!context_) return false;
    pa_context_set_state_callback(context_, &PulseRun::on_context_state, this);
    if (pa_context_connect(context_, server_ ? server_->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return false;
    return iterate_until([&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; });
  }

  bool wait_operation(pa_operation* op) {
    if (!op) return false;
    query_done_ = false;
    const bool ok = iterate_until([&] { return query_done_; });
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
  }

  bool find_default_sink() {
    if (!wait_operation(pa_context_get_server_info(context_, &PulseRun::on_setup_server_info, this))) return false;
    if (default_sink_.empty()) return false;
    sink_found_ = false;
    if (!wait_operation(
            pa_context_get_sink_info_by_name(context_, default_sink_.c_str(), &PulseRun::on_setup_sink_info, this)))
      return false;
    return sink_found_;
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
    stream_ = pa_stream_new(context_, "playback", &spec_, &map_);
    if (!stream_) return false;
    pa_stream_set_state_callback(stream_, &PulseRun::on_stream_state, this);
    pa_stream_set_write_callback(stream_, &PulseRun::on_stream_write, this);
    pa_stream_set_moved_callback(stream_, &PulseRun::on_stream_moved, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(kTargetLatencyUs, &spec_));
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    // The server may not move the stream: a new default is reopened at its own format, where a
    // stream moved there would have the server switch that sink to the stream's rate.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_INTERPOLATE_TIMING |
                                       PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_playback(stream_, default_sink_.c_str(), &attr, flags, nullptr, nullptr) < 0) return false;
    if (!iterate_until([&] { return pa_stream_get_state(stream_) == PA_STREAM_READY; })) return false;
    sink_index_ = pa_stream_get_device_index(stream_);
    if (const char* name = pa_stream_get_device_name(stream_)) sink_name_ = name;
    return true;
  }

  // Server events from now on; the default may already have moved while the stream opened.
  void watch_server() {
    pa_context_set_subscribe_callback(context_, &PulseRun::on_subscription, this);
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK);
    if (pa_operation* op = pa_context_subscribe(context_, mask, nullptr, nullptr)) pa_operation_unref(op);
    check_default();
  }

  void check_default() {
    if (pa_operation* op = pa_context_get_server_info(context_, &PulseRun::on_check_server_info, this))
      pa_operation_unref(op);
  }

  bool cork(bool corked) {
    pa_operation* op = pa_stream_cork(stream_, corked ? 1 : 0, nullptr, nullptr);
    if (!op) return false;
    pa_operation_unref(op);
    return true;
  }

  bool flush() {
    pa_operation* op = pa_stream_flush(stream_, nullptr, nullptr);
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
      if (failed || failed_) break;
      // A start (or a reset) leaves the server's request open: answer it now.
      if (started_) {
        const size_t writable = pa_stream_writable_size(stream_);
        if (writable != static_cast<size_t>(-1) && writable > 0) fill(writable);
      }
      if (failed_ || pa_mainloop_iterate(control_.loop, 1, nullptr) < 0) {
        failed = true;
        break;
      }
    }
    if (failed || failed_) mark_invalid();
  }

  // Exactly the requested bytes, through the render side, into the server's own buffers.
  void fill(size_t bytes) {
    size_t left = bytes / frame_bytes_ * frame_bytes_;
    while (left > 0 && !failed_) {
      void* data = nullptr;
      size_t n = left;
      if (pa_stream_begin_write(stream_, &data, &n) < 0 || !data) {
        failed_ = true;
        return;
      }
      n = std::min(n, left) / frame_bytes_ * frame_bytes_;
      if (n == 0) {
        pa_stream_cancel_write(stream_);
        return;
      }
      renderer_.render(static_cast<float*>(data), static_cast<uint32_t>(n / frame_bytes_), device_time());
      if (pa_stream_write(stream_, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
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
    if (pa_stream_get_latency(stream_, &latency, &negative) == 0 && negative == 0) return now + latency * 1000;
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

  void close() {
    if (stream_) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_set_moved_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
  }

  static PulseRun& self(void* p) { return *static_cast<PulseRun*>(p); }

  static void on_context_state(pa_context* c, void* p) {
    const pa_context_state_t state = pa_context_get_state(c);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) self(p).failed_ = true;
  }
  static void on_stream_state(pa_stream* s, void* p) {
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) self(p).failed_ = true;
  }
  static void on_stream_write(pa_stream*, size_t bytes, void* p) {
    PulseRun& run = self(p);
    if (run.started_) run.fill(bytes);
  }
  static void on_stream_moved(pa_stream*, void* p) { self(p).mark_invalid(); }
  static void on_setup_server_info(pa_context*, const pa_server_info* info, void* p) {
    PulseRun& run = self(p);
    if (info && info->default_sink_name) run.default_sink_ = info->default_sink_name;
    run.query_done_ = true;
  }
  static void on_setup_sink_info(pa_context*, const pa_sink_info* info, int eol, void* p) {
    PulseRun& run = self(p);
    if (eol == 0 && info) {
      run.sink_spec_ = info->sample_spec;
      run.sink_map_ = info->channel_map;
      run.sink_found_ = true;
    }
    if (eol != 0) run.query_done_ = true;
  }
  static void on_subscription(pa_context* c, pa_subscription_event_type_t t, uint32_t index, void* p) {
    PulseRun& run = self(p);
    const unsigned facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const unsigned type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
      run.check_default();
    } else if (facility == PA_SUBSCRIPTION_EVENT_SINK && index == run.sink_index_) {
      if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
        run.mark_invalid();
      } else if (type == PA_SUBSCRIPTION_EVENT_CHANGE) {
        if (pa_operation* op = pa_context_get_sink_info_by_index(c, index, &PulseRun::on_check_sink_info, p))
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
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool failed_ = false;
  bool started_ = false;
  bool query_done_ = false;
  bool sink_found_ = false;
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
  if (!control->loop) return PlatformError{PlatformErrorKind::Unavailable, kAudioOutputUnavailable};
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
