#include "zandrel/platform_linux/pulse_audio_output.h"

#include <cstring>
#include <pulse/pulseaudio.h>

namespace zandrel::platform_linux {

namespace {

constexpr auto kTimestampValidity = std::chrono::milliseconds(250);

void context_state_cb(pa_context*, void* self) { static_cast<PulseAudioOutput*>(self)->on_context_state(); }
void stream_state_cb(pa_stream*, void* self) { static_cast<PulseAudioOutput*>(self)->on_stream_state(); }
void stream_write_cb(pa_stream*, size_t bytes, void* self) {
  static_cast<PulseAudioOutput*>(self)->on_stream_write(bytes);
}
void stream_timing_cb(pa_stream*, void* self) { static_cast<PulseAudioOutput*>(self)->on_timing(); }
void stream_moved_cb(pa_stream*, void* self) { static_cast<PulseAudioOutput*>(self)->on_stream_moved(); }
void subscribe_cb(pa_context*, pa_subscription_event_type_t type, uint32_t, void* self) {
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER)
    static_cast<PulseAudioOutput*>(self)->on_server_event();
}

}  // namespace

PulseAudioOutput::PulseAudioOutput(std::optional<std::string> server)
    : server_(std::move(server)), clock_(std::make_shared<AudioOutputClock>()), queue_(clock_) {}

PulseAudioOutput::~PulseAudioOutput() { stop(); }

AudioOpenResult PulseAudioOutput::open_running() { return open(false); }
AudioOpenResult PulseAudioOutput::open_paused() { return open(true); }

std::string PulseAudioOutput::error_text_locked(const char* what) {
  return std::string(what) + ": " + pa_strerror(context_ ? pa_context_errno(context_) : PA_ERR_UNKNOWN);
}

void PulseAudioOutput::wait_locked(std::atomic<bool>& done) {
  while (!done.load()) pa_threaded_mainloop_wait(loop_);
}

std::optional<std::string> PulseAudioOutput::connect_locked() {
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "zandrel");
  if (!context_) return std::string("could not connect to the audio server: out of memory");
  pa_context_set_state_callback(context_, context_state_cb, this);
  if (pa_context_connect(context_, server_ ? server_->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return error_text_locked("could not connect to the audio server");
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) return error_text_locked("could not connect to the audio server");
    pa_threaded_mainloop_wait(loop_);
  }
  pa_context_set_subscribe_callback(context_, subscribe_cb, this);
  if (pa_operation* op = pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr))
    pa_operation_unref(op);
  return std::nullopt;
}

namespace {

struct SinkQuery {
  PulseAudioOutput* self = nullptr;
  pa_threaded_mainloop* loop = nullptr;
  std::atomic<bool> done{false};
  std::string name;
  AudioFormat format;
  bool found = false;
};

}  // namespace

std::variant<std::pair<std::string, AudioFormat>, std::string> PulseAudioOutput::default_sink_locked() {
  SinkQuery q;
  q.self = this;
  q.loop = loop_;
  pa_operation* op = pa_context_get_server_info(
      context_,
      [](pa_context*, const pa_server_info* info, void* data) {
        auto* q = static_cast<SinkQuery*>(data);
        if (info && info->default_sink_name) q->name = info->default_sink_name;
        q->done.store(true);
        pa_threaded_mainloop_signal(q->loop, 0);
      },
      &q);
  if (!op) return error_text_locked("could not read the audio server's default output");
  while (!q.done.load() && pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
  pa_operation_unref(op);
  if (q.name.empty()) return std::string("the audio server has no default output");
  q.done.store(false);
  op = pa_context_get_sink_info_by_name(
      context_, q.name.c_str(),
      [](pa_context*, const pa_sink_info* info, int eol, void* data) {
        auto* q = static_cast<SinkQuery*>(data);
        if (info && eol == 0) {
          q->format = {info->sample_spec.rate, info->sample_spec.channels};
          q->found = true;
        }
        if (eol != 0) {
          q->done.store(true);
          pa_threaded_mainloop_signal(q->loop, 0);
        }
      },
      &q);
  if (!op) return error_text_locked("could not read the audio server's default output");
  while (!q.done.load() && pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
  pa_operation_unref(op);
  if (!q.found) return std::string("the audio server's default output is gone");
  return std::pair<std::string, AudioFormat>(q.name, q.format);
}

std::optional<std::string> PulseAudioOutput::create_stream_locked(const std::string& sink, AudioFormat format,
                                                                  bool corked) {
  pa_sample_spec sample_format{PA_SAMPLE_FLOAT32LE, format.sample_rate, static_cast<uint8_t>(format.channels)};
  if (!pa_sample_spec_valid(&sample_format))
    return std::string("the audio server's default output has an unusable format");
  stream_ = pa_stream_new(context_, "playback", &sample_format, nullptr);
  if (!stream_) return error_text_locked("could not create the playback stream");
  pa_stream_set_state_callback(stream_, stream_state_cb, this);
  pa_stream_set_write_callback(stream_, stream_write_cb, this);
  pa_stream_set_latency_update_callback(stream_, stream_timing_cb, this);
  pa_stream_set_moved_callback(stream_, stream_moved_cb, this);
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(60000, &sample_format));
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(pa_usec_to_bytes(10000, &sample_format));
  attr.fragsize = static_cast<uint32_t>(-1);
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
                                                    PA_STREAM_ADJUST_LATENCY | (corked ? PA_STREAM_START_CORKED : 0));
  if (pa_stream_connect_playback(stream_, sink.c_str(), &attr, flags, nullptr, nullptr) < 0)
    return error_text_locked("could not start the playback stream");
  for (;;) {
    const pa_stream_state_t state = pa_stream_get_state(stream_);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state)) return error_text_locked("could not start the playback stream");
    pa_threaded_mainloop_wait(loop_);
  }
  sink_ = sink;
  pa_usec_t t = 0;
  origin_us_ = pa_stream_get_time(stream_, &t) == 0 ? static_cast<double>(t) : 0.0;
  return std::nullopt;
}

void PulseAudioOutput::destroy_stream_locked() {
  if (!stream_) return;
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_write_callback(stream_, nullptr, nullptr);
  pa_stream_set_latency_update_callback(stream_, nullptr, nullptr);
  pa_stream_set_moved_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

AudioOpenResult PulseAudioOutput::open(bool paused) {
  if (loop_) return queue_.format();
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) return std::string("could not connect to the audio server: out of memory");
  pa_threaded_mainloop_set_name(loop_, "zandrel-pulse");
  if (pa_threaded_mainloop_start(loop_) < 0) return std::string("could not start the audio server connection");
  pa_threaded_mainloop_lock(loop_);
  std::optional<std::string> error = connect_locked();
  AudioFormat format;
  if (!error) {
    auto sink = default_sink_locked();
    if (auto* text = std::get_if<std::string>(&sink)) {
      error = *text;
    } else {
      auto& [name, f] = std::get<0>(sink);
      format = f;
      queue_.configure(format);
      error = create_stream_locked(name, format, paused);
    }
  }
  if (!error) {
    paused_.store(paused);
    queue_.set_running(true);
    clock_->set_paused(paused, std::chrono::steady_clock::now());
  }
  pa_threaded_mainloop_unlock(loop_);
  if (error) {
    stop();
    return *error;
  }
  return format;
}

void PulseAudioOutput::report_timing_locked() {
  if (!stream_) return;
  pa_usec_t t = 0;
  if (pa_stream_get_time(stream_, &t) != 0) return;
  const auto now = std::chrono::steady_clock::now();
  clock_->report(now, std::max(static_cast<double>(t) - origin_us_, 0.0), now + kTimestampValidity);
}

void PulseAudioOutput::on_stream_write(size_t bytes) {
  if (!stream_) return;
  const AudioFormat format = queue_.format();
  const size_t frame_bytes = sizeof(float) * std::max<uint16_t>(format.channels, 1);
  const size_t frames = bytes / frame_bytes;
  if (frames == 0) return;
  scratch_.resize(frames * std::max<uint16_t>(format.channels, 1));
  const size_t n = queue_.pull(scratch_.data(), frames);
  if (n > 0) pa_stream_write(stream_, scratch_.data(), n * frame_bytes, nullptr, 0, PA_SEEK_RELATIVE);
  report_timing_locked();
}

void PulseAudioOutput::on_timing() { report_timing_locked(); }

void PulseAudioOutput::on_context_state() {
  const pa_context_state_t state = pa_context_get_state(context_);
  if (!PA_CONTEXT_IS_GOOD(state) && !stopped_.load() && !failed_.load()) {
    failure_ = error_text_locked("the audio server connection failed");
    std::lock_guard lock(failed_m_);
    failed_.store(true);
    failed_cv_.notify_all();
  }
  pa_threaded_mainloop_signal(loop_, 0);
}

void PulseAudioOutput::on_stream_state() {
  if (stream_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) && !stopped_.load()) device_changed_.store(true);
  pa_threaded_mainloop_signal(loop_, 0);
}

void PulseAudioOutput::on_stream_moved() { device_changed_.store(true); }

void PulseAudioOutput::on_server_event() {
  pa_operation* op = pa_context_get_server_info(
      context_,
      [](pa_context*, const pa_server_info* info, void* data) {
        auto* self = static_cast<PulseAudioOutput*>(data);
        if (info && info->default_sink_name && self->sink_name() != info->default_sink_name)
          self->device_changed_.store(true);
      },
      this);
  if (op) pa_operation_unref(op);
}

std::string PulseAudioOutput::sink_name() const { return sink_; }

bool PulseAudioOutput::wait_failed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(failed_m_);
  return failed_cv_.wait_for(lock, timeout, [this] { return failed_.load(); });
}

size_t PulseAudioOutput::write(const float* samples, size_t count, int64_t time_ms, uint64_t generation) {
  if (!loop_ || stopped_.load()) return count;
  if (generation != clock_->generation()) reset(time_ms, generation);
  const size_t taken = queue_.write(samples, count, time_ms, generation, std::chrono::steady_clock::now());
  if (taken > 0 && !paused_.load()) {
    // The server asks for data only after its last request was answered: answer it now.
    pa_threaded_mainloop_lock(loop_);
    if (stream_) {
      const size_t writable = pa_stream_writable_size(stream_);
      if (writable != static_cast<size_t>(-1) && writable > 0) on_stream_write(writable);
    }
    pa_threaded_mainloop_unlock(loop_);
  }
  return taken;
}

void PulseAudioOutput::reset(int64_t time_ms, uint64_t generation) {
  reset_with_speed(time_ms, generation, clock_->speed());
}

void PulseAudioOutput::reset_with_speed(int64_t time_ms, uint64_t generation, uint32_t speed) {
  if (!loop_) {
    queue_.reset(time_ms, generation, speed, std::chrono::steady_clock::now());
    return;
  }
  pa_threaded_mainloop_lock(loop_);
  queue_.reset(time_ms, generation, speed, std::chrono::steady_clock::now());
  if (stream_) {
    if (pa_operation* op = pa_stream_flush(stream_, nullptr, nullptr)) pa_operation_unref(op);
    pa_usec_t t = 0;
    if (pa_stream_get_time(stream_, &t) == 0) origin_us_ = static_cast<double>(t);
  }
  pa_threaded_mainloop_unlock(loop_);
}

void PulseAudioOutput::set_paused(bool paused) {
  paused_.store(paused);
  clock_->set_paused(paused, std::chrono::steady_clock::now());
  if (!loop_) return;
  pa_threaded_mainloop_lock(loop_);
  if (stream_) {
    if (pa_operation* op = pa_stream_cork(stream_, paused ? 1 : 0, nullptr, nullptr)) pa_operation_unref(op);
    if (!paused) {
      const size_t writable = pa_stream_writable_size(stream_);
      if (writable != static_cast<size_t>(-1) && writable > 0) on_stream_write(writable);
    }
  }
  pa_threaded_mainloop_unlock(loop_);
}

void PulseAudioOutput::set_volume(float volume, bool muted) { queue_.set_volume(volume, muted); }

DeviceCheck PulseAudioOutput::reopen_if_device_changed() {
  if (!loop_) return DeviceUnchanged{};
  if (failed_.load()) {
    // Told once: the worker reports it as one error event.
    if (failure_.empty()) return DeviceUnchanged{};
    std::string text;
    pa_threaded_mainloop_lock(loop_);
    text.swap(failure_);
    pa_threaded_mainloop_unlock(loop_);
    return DeviceError{text};
  }
  if (!device_changed_.exchange(false)) return DeviceUnchanged{};
  pa_threaded_mainloop_lock(loop_);
  DeviceCheck result = DeviceUnchanged{};
  auto sink = default_sink_locked();
  if (auto* text = std::get_if<std::string>(&sink)) {
    result = DeviceError{*text};
  } else {
    auto& [name, format] = std::get<0>(sink);
    const bool stream_ok = stream_ && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_));
    if (name != sink_ || !stream_ok || !(format == queue_.format())) {
      // Same generation, paused state and position on the new sink.
      const auto now = std::chrono::steady_clock::now();
      const uint64_t generation = clock_->generation();
      const int64_t position = clock_->position_ms(now, generation).value_or(0);
      destroy_stream_locked();
      queue_.configure(format);
      if (auto error = create_stream_locked(name, format, paused_.load())) {
        result = DeviceError{*error};
      } else {
        queue_.reset(position, generation, std::nullopt, now);
        result = DeviceChanged{format};
      }
    }
  }
  pa_threaded_mainloop_unlock(loop_);
  return result;
}

void PulseAudioOutput::stop() {
  if (stopped_.exchange(true)) return;
  queue_.set_running(false);
  if (!loop_) return;
  pa_threaded_mainloop_lock(loop_);
  destroy_stream_locked();
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  pa_threaded_mainloop_unlock(loop_);
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
  loop_ = nullptr;
}

}  // namespace zandrel::platform_linux
