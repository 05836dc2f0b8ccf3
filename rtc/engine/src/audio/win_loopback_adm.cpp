#include "audio/win_loopback_adm.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <regex>

#include "engine_log.h"
#include "platform/pulse_audio.h"

namespace m1::audio {

namespace pulse = velmora::platform::pulse;

namespace {

constexpr auto kLoopbackConnectTimeout = std::chrono::milliseconds(3000);
constexpr int64_t kPollUs = 5000;
constexpr pa_usec_t kFragmentUs = 10000;
constexpr int64_t kDeviceCheckMs = 1000;
constexpr int64_t kFillerAfterMs = 50;
constexpr int64_t kFillerEveryMs = 10;
constexpr int64_t kDebugEveryMs = 5000;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool audio_debug() {
  static const bool on = std::getenv("M1_AUDIO_DEBUG") != nullptr;
  return on;
}

// Little-endian formats only: the conversion reads samples in the machine's order.
CaptureFormat format_of(const pa_sample_spec& spec) {
  CaptureFormat f;
  f.rate = spec.rate;
  f.channels = spec.channels;
  f.is_float = spec.format == PA_SAMPLE_FLOAT32LE;
  switch (spec.format) {
    case PA_SAMPLE_S16LE:
      f.bits = 16;
      break;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_S32LE:
      f.bits = 32;
      break;
    case PA_SAMPLE_S24LE:
      f.bits = 24;
      break;
    default:
      f.bits = static_cast<uint16_t>(pa_sample_size(&spec) * 8 + 1);  // never a width taken
  }
  return f;
}

}  // namespace

// ---- conversion ---------------------------------------------------------------------------------

void LoopbackConverter::reset(const CaptureFormat& format) {
  format_ = format;
  staging_.clear();
  output_.clear();
  position_ = 0;
}

bool LoopbackConverter::convert(const uint8_t* bytes, size_t frames, bool silent) {
  const unsigned width = format_.bits / 8;
  if ((width != 2 && width != 4) || format_.bits % 8 != 0 || format_.rate == 0) return false;
  const unsigned channels = format_.channels == 0 ? 1 : format_.channels;
  const size_t frame_bytes = static_cast<size_t>(width) * channels;
  auto sample = [&](size_t frame, unsigned channel) -> float {
    if (silent || !bytes) return 0.0f;
    const uint8_t* p = bytes + frame * frame_bytes + static_cast<size_t>(channel) * width;
    if (width == 2) {
      int16_t v;
      std::memcpy(&v, p, 2);
      return static_cast<float>(v) * (1.0f / 32768.0f);
    }
    if (format_.is_float) {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
    int32_t v;
    std::memcpy(&v, p, 4);
    return static_cast<float>(static_cast<double>(v) * (1.0 / 2147483648.0));
  };
  staging_.reserve(staging_.size() + frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    staging_.push_back(sample(i, 0));
    staging_.push_back(sample(i, channels > 1 ? 1 : 0));
  }
  const double step = static_cast<double>(format_.rate) / kRate;
  const size_t staged = staging_.size() / 2;
  while (static_cast<double>(staged) > position_ + 1) {
    const size_t i = static_cast<size_t>(position_);
    const double f = position_ - static_cast<double>(i);
    for (unsigned c = 0; c < 2; ++c) {
      const double a = staging_[i * 2 + c], b = staging_[(i + 1) * 2 + c];
      const double v = std::clamp(a + (b - a) * f, -1.0, 1.0);
      output_.push_back(static_cast<int16_t>(std::nearbyint(v * 32767.0)));
    }
    position_ += step;
  }
  const size_t consumed = std::min(static_cast<size_t>(position_), staged);
  staging_.erase(staging_.begin(), staging_.begin() + static_cast<std::ptrdiff_t>(consumed * 2));
  position_ -= static_cast<double>(consumed);
  if (output_.size() > kMaxOutputFrames * 2)
    output_.erase(output_.begin(), output_.end() - static_cast<std::ptrdiff_t>(kMaxOutputFrames * 2));
  return true;
}

// 10 ms at the capture rate: 480 capture frames would be 10.9 ms at 44.1 kHz, and the filler
// would then send more audio than time passes.
size_t LoopbackConverter::fill_silence() {
  const size_t frames = std::max<uint32_t>(format_.rate / 100, 1);
  convert(nullptr, frames, true);
  return frames;
}

bool LoopbackConverter::take_block(int16_t* out) {
  if (output_frames() < kBlockFrames) return false;
  std::memcpy(out, output_.data(), kBlockFrames * 2 * sizeof(int16_t));
  output_.erase(output_.begin(), output_.begin() + kBlockFrames * 2);
  return true;
}

std::string without_addresses(const std::string& text) {
  static const std::regex address(
      R"((\d{1,3}\.){3}\d{1,3}(:\d+)?|\[?[0-9A-Fa-f]{0,4}(:[0-9A-Fa-f]{0,4}){2,7}\]?(:\d+)?)");
  return std::regex_replace(text, address, "*");
}

// ---- capture streams ----------------------------------------------------------------------------

struct WinLoopbackAdm::Capture {
  Capture(const PulseOptions& options, const std::atomic<bool>& stop)
      : options(options), loop(), context(loop, "velmora-loopback", [&stop] { return stop.load(); }) {}

  bool open() {
    close();
    const auto sink = context.default_sink(kLoopbackConnectTimeout);
    if (!sink) return false;
    device_id = sink->name;
    device_name = sink->description;
    sink_index = sink->index;
    pulse::StreamSpec rec;
    rec.name = "loopback";
    rec.flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (options.server_conversion) {
      rec.spec = {PA_SAMPLE_S16LE, 48000, 2};
      rec.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUs, &rec.spec));
      record = pulse::Stream::record(context, sink->monitor_source, rec, kLoopbackConnectTimeout);
    }
    if (!record && !context.failed() && !context.cancelled()) {
      // The sink's own format; the FIX flags keep the server from converting.
      rec.spec = sink->spec;
      rec.map = sink->map;
      rec.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUs, &rec.spec));
      rec.flags = static_cast<pa_stream_flags_t>(rec.flags | PA_STREAM_FIX_FORMAT | PA_STREAM_FIX_RATE |
                                                 PA_STREAM_FIX_CHANNELS);
      record = pulse::Stream::record(context, sink->monitor_source, rec, kLoopbackConnectTimeout);
    }
    if (!record) return false;
    converter.reset(format_of(record->spec()));
    if (options.keep_alive) open_keep_alive(*sink);
    return true;
  }

  void open_keep_alive(const pulse::SinkInfo& sink) {
    pulse::StreamSpec play;
    play.name = "loopback-keepalive";
    play.spec = sink.spec;
    play.map = sink.map;
    play.tlength = static_cast<uint32_t>(pa_usec_to_bytes(10000, &play.spec));
    play.flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    keep_alive = pulse::Stream::playback(context, sink.name, play, kLoopbackConnectTimeout);
    if (!keep_alive) engine_log.warning("rtc_audio_loopback render_keepalive_unavailable");
  }

  // The free room of the keep-alive stream, as silence.
  void feed_keep_alive() {
    if (!keep_alive || keep_alive->failed()) return;
    const size_t writable = pa_stream_writable_size(keep_alive->get());
    if (writable == static_cast<size_t>(-1) || writable == 0) return;
    const pa_sample_spec spec = keep_alive->spec();
    const size_t frame = pa_frame_size(&spec);
    // The sink's own silence: zero bytes are full scale in the unsigned and companded formats.
    const uint8_t quiet = spec.format == PA_SAMPLE_U8     ? 0x80
                          : spec.format == PA_SAMPLE_ALAW ? 0xd5
                          : spec.format == PA_SAMPLE_ULAW ? 0xff
                                                          : 0;
    silence.assign(writable / frame * frame, quiet);
    if (silence.empty()) return;
    pa_stream_write(keep_alive->get(), silence.data(), silence.size(), nullptr, 0, PA_SEEK_RELATIVE);
  }

  void close() {
    keep_alive.reset();
    record.reset();
  }

  // The record stream or the connection went: the device is gone for this open.
  bool invalidated() const { return context.failed() || !record || record->failed(); }

  // The default sink changed: writes the line and answers true.
  bool device_changed() {
    const auto name = context.default_sink_name(kLoopbackConnectTimeout);
    if (!name || *name == device_id) return false;
    const auto sink = context.sink_info(*name, kLoopbackConnectTimeout);
    engine_log.info("rtc_audio_loopback device_changed old=%s new=%s name=%s", without_addresses(device_id).c_str(),
                    without_addresses(*name).c_str(), sink ? without_addresses(sink->description).c_str() : "");
    return true;
  }

  // Every packet waiting; false when reading failed.
  bool read_packets(bool& accepted_any) {
    const pa_sample_spec spec = record->spec();
    const size_t frame = pa_frame_size(&spec);
    for (;;) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(record->get(), &data, &bytes) < 0) return false;
      if (bytes == 0) return true;
      const size_t frames = bytes / frame;
      // A hole in the stream is silence of its length.
      if (converter.convert(static_cast<const uint8_t*>(data), frames, data == nullptr)) {
        captured_frames += frames;
        accepted_any = true;
      }
      if (pa_stream_drop(record->get()) < 0) return false;
    }
  }

  const PulseOptions& options;
  pulse::MainLoop loop;
  pulse::Context context;
  std::unique_ptr<pulse::Stream> record;
  std::unique_ptr<pulse::Stream> keep_alive;
  std::vector<uint8_t> silence;
  LoopbackConverter converter;
  std::string device_id, device_name;
  uint32_t sink_index = PA_INVALID_INDEX;
  uint64_t captured_frames = 0, callback_frames = 0;
  uint32_t peak = 0;
  int32_t last_ret = 0;
  int64_t last_debug_ms = 0;
  bool server_changed = false;
};

// ---- module -------------------------------------------------------------------------------------

WinLoopbackAdm::WinLoopbackAdm(PulseOptions options) : options_(std::move(options)) {}

WinLoopbackAdm::~WinLoopbackAdm() {
  StopRecording();
  std::lock_guard lock(control_);
  if (thread_.joinable()) {
    stop_ = true;
    thread_.join();
  }
}

bool WinLoopbackAdm::loopback_endpoint_available() {
  pulse::MainLoop loop;
  pulse::Context context(loop, "velmora-loopback-probe");
  return context.connect(options_.server, kLoopbackConnectTimeout) &&
         context.default_sink(kLoopbackConnectTimeout).has_value();
}

int32_t WinLoopbackAdm::RegisterAudioCallback(AudioTransport* transport) {
  transport_.store(transport);
  return 0;
}

int32_t WinLoopbackAdm::RecordingIsAvailable(bool* available) {
  *available = true;
  return 0;
}

int32_t WinLoopbackAdm::StereoRecordingIsAvailable(bool* available) const {
  *available = true;
  return 0;
}

int32_t WinLoopbackAdm::StereoRecording(bool* enabled) const {
  *enabled = true;
  return 0;
}

int32_t WinLoopbackAdm::StartRecording() {
  std::lock_guard lock(control_);
  if (recording_.load()) return 0;
  if (thread_.joinable()) {
    stop_ = true;
    thread_.join();
  }
  stop_ = false;
  recording_ = true;
  try {
    thread_ = std::thread([this] { capture_thread(); });
  } catch (...) {
    recording_ = false;
    throw;
  }
  return 0;
}

int32_t WinLoopbackAdm::StopRecording() {
  std::lock_guard lock(control_);
  if (!recording_.exchange(false)) return 0;
  stop_ = true;
  {
    std::lock_guard wake(wake_lock_);
    if (capture_) capture_->loop.wake();
  }
  if (thread_.joinable()) thread_.join();
  capturing_ = false;
  return 0;
}

void WinLoopbackAdm::capture_thread() {
  Capture c(options_, stop_);
  {
    std::lock_guard wake(wake_lock_);
    capture_ = &c;
  }
  struct Unpublish {
    WinLoopbackAdm& adm;
    ~Unpublish() {
      std::lock_guard wake(adm.wake_lock_);
      adm.capture_ = nullptr;
    }
  } unpublish{*this};
  if (!c.context.connect(options_.server, kLoopbackConnectTimeout) || !c.open()) {
    if (!stop_) engine_log.warning("rtc_audio_loopback init_failed");
    return;
  }
  c.context.subscribe(PA_SUBSCRIPTION_MASK_SERVER, [&c](pa_subscription_event_type_t t, uint32_t) {
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER) c.server_changed = true;
  });
  capturing_ = true;
  auto started = [&c] {
    const auto& f = c.converter.format();
    engine_log.info("rtc_audio_loopback started device=%s id=%s rate=%u channels=%u bits=%u float=%d",
                    without_addresses(c.device_name).c_str(), without_addresses(c.device_id).c_str(), f.rate,
                    f.channels, f.bits, f.is_float ? 1 : 0);
  };
  started();
  int64_t next_check = now_ms() + kDeviceCheckMs;
  int64_t filler_due = now_ms() + kFillerAfterMs;
  int16_t block[LoopbackConverter::kBlockFrames * 2];
  while (recording_.load() && !stop_.load()) {
    if (!c.loop.iterate(kPollUs)) break;
    if (stop_.load()) break;
    const int64_t now = now_ms();
    // A server event makes the once-a-second look come at once.
    if (now >= next_check || c.server_changed) {
      c.server_changed = false;
      next_check = now + kDeviceCheckMs;
      if (c.device_changed()) {
        if (!c.open()) break;
        started();
        continue;
      }
    }
    if (c.invalidated()) {
      if (c.context.failed() || !c.open()) break;
      started();
      continue;
    }
    bool accepted = false;
    const uint64_t before = c.captured_frames;
    if (!c.read_packets(accepted)) break;
    captured_frames_.fetch_add(c.captured_frames - before);
    if (accepted) {
      filler_due = now + kFillerAfterMs;
    } else if (now >= filler_due) {
      filled_frames_.fetch_add(c.converter.fill_silence());
      filler_due = now + kFillerEveryMs;
    }
    c.feed_keep_alive();
    AudioTransport* transport = transport_.load();
    // Without a transport the blocks wait for one.
    while (transport && c.converter.take_block(block)) {
      if (muted_.load()) std::memset(block, 0, sizeof block);
      for (int16_t s : block) c.peak = std::max<uint32_t>(c.peak, static_cast<uint32_t>(std::abs(int32_t{s})));
      uint32_t level = 0;
      c.last_ret = transport->RecordedDataIsAvailable(block, LoopbackConverter::kBlockFrames, 4, 2, 48000, 0, 0, 0,
                                                      false, level);
      callbacks_.fetch_add(1);
      c.callback_frames += LoopbackConverter::kBlockFrames;
      if (audio_debug() && (c.last_debug_ms == 0 || now - c.last_debug_ms >= kDebugEveryMs)) {
        engine_log.info(
            "rtc_audio_loopback_emit callbacks=%llu captured_frames=%llu callback_frames=%llu peak=%u "
            "last_ret=%ld",
            static_cast<unsigned long long>(callbacks_.load()), static_cast<unsigned long long>(c.captured_frames),
            static_cast<unsigned long long>(c.callback_frames), c.peak, static_cast<long>(c.last_ret));
        c.last_debug_ms = now;
        c.peak = 0;
      }
    }
  }
  capturing_ = false;
  c.close();
}

}  // namespace m1::audio
