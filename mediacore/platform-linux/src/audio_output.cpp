#include "zandrel/platform_linux/audio_output.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include "zandrel/shared/thread_names.h"

namespace zandrel::platform_linux {

namespace {
namespace audio_output_detail {

constexpr auto kAcquire = std::memory_order_acquire;
constexpr auto kRelease = std::memory_order_release;
constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr auto kFormatWait = std::chrono::seconds(3);
constexpr auto kRetryDelay = std::chrono::seconds(1);

int64_t saturate_i64(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

uint64_t saturate_u64(unsigned __int128 v) {
  return v > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(v);
}

int64_t floor_ms(int64_t ns) {
  int64_t q = ns / 1'000'000;
  if (ns % 1'000'000 < 0) --q;
  return q;
}

uint32_t clamp_speed(uint32_t percent) { return std::clamp(percent, kAudioMinSpeedPercent, kAudioMaxSpeedPercent); }

}  // namespace audio_output_detail
}  // namespace

using namespace audio_output_detail;

float output_gain(float volume, bool muted) {
  if (muted) return 0.0f;
  if (!std::isfinite(volume)) return 1.0f;
  return std::clamp(volume, 0.0f, 2.0f);
}

std::string audio_error_text(const PlatformError& error) { return platform_error_text(error); }

// --- pacing clocks -----------------------------------------------------------------------------

void SteadyPacingClock::wait_until(Instant t, const std::function<bool()>& stop) {
  std::unique_lock lock(m_);
  cv_.wait_until(lock, t, [&] { return stop(); });
}

void SteadyPacingClock::notify() {
  std::lock_guard lock(m_);
  cv_.notify_all();
}

Instant ManualPacingClock::now() {
  std::lock_guard lock(m_);
  return now_;
}

void ManualPacingClock::wait_until(Instant t, const std::function<bool()>& stop) {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return now_ >= t || stop(); });
}

void ManualPacingClock::notify() {
  std::lock_guard lock(m_);
  cv_.notify_all();
}

void ManualPacingClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(m_);
  now_ += d;
  cv_.notify_all();
}

// --- clock -------------------------------------------------------------------------------------

std::optional<int64_t> read_clock_sample(const AudioShared& s, uint64_t time_ns, bool* unpublished) {
  const uint64_t sequence = s.sequence.load(kAcquire);
  const uint64_t generation = s.generation.load(kRelaxed);
  const uint64_t published = s.published_generation.load(kRelaxed);
  const uint64_t start = s.anchor_start_ns.load(kRelaxed);
  const uint64_t end = s.anchor_end_ns.load(kRelaxed);
  const int64_t media = s.anchor_media_ns.load(kRelaxed);
  const int64_t speed = s.speed_percent.load(kRelaxed);
  const int64_t base = s.base_ms.load(kRelaxed);
  std::atomic_thread_fence(kAcquire);
  if ((sequence & 1) != 0 || s.sequence.load(kRelaxed) != sequence || s.generation.load(kRelaxed) != generation)
    return std::nullopt;
  if (published != generation) {
    if (unpublished) *unpublished = true;
    return std::nullopt;
  }
  // Plain 64-bit arithmetic, saturating: this runs for every picture on the presenter's thread.
  const uint64_t t = std::min(time_ns, end);
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t elapsed =
      t >= start ? static_cast<int64_t>(std::min(t - start, kMax)) : -static_cast<int64_t>(std::min(start - t, kMax));
  int64_t scaled = 0;
  if (__builtin_mul_overflow(elapsed, speed, &scaled))
    scaled = elapsed > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  scaled /= 100;
  int64_t position_ns = 0;
  if (__builtin_add_overflow(media, scaled, &position_ns))
    position_ns = scaled > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return std::max(floor_ms(position_ns), base);
}

std::optional<int64_t> AudioOutputClock::position_ms(Instant now, uint64_t stream_id) const {
  const AudioShared& s = *shared_;
  if (!s.running.load(kAcquire) || s.stream_id.load(kAcquire) != stream_id) return std::nullopt;
  if (!s.playing.load(kAcquire)) return s.frozen_ms.load(kRelaxed);
  bool unpublished = false;
  const auto position = read_clock_sample(s, device_time_ns(now), &unpublished);
  // Until the device has the stream's first buffer the stream stands at its start.
  if (unpublished) return s.base_ms.load(kRelaxed);
  return position;
}

bool AudioOutputClock::is_stale(Instant now) const {
  const AudioShared& s = *shared_;
  if (!s.running.load(kAcquire)) return true;
  if (s.published_generation.load(kAcquire) != s.generation.load(kAcquire)) return true;
  return device_time_ns(now) > s.anchor_end_ns.load(kAcquire);
}

bool AudioOutputClock::is_running() const { return shared_->running.load(kAcquire); }

uint64_t AudioOutputClock::generation() const { return shared_->stream_id.load(kAcquire); }

uint32_t AudioOutputClock::speed() const { return shared_->speed_percent.load(kRelaxed); }

// --- ring --------------------------------------------------------------------------------------

size_t AudioRingProducer::queued() {
  cached_read_ = ring_->read_.load(kAcquire);
  return static_cast<size_t>(written_ - cached_read_);
}

size_t AudioRingProducer::queued_since(uint64_t from) {
  queued();
  return static_cast<size_t>(written_ - std::max(from, cached_read_));
}

void AudioRingProducer::push(const float* samples, size_t n, uint64_t generation) {
  AudioRingEntry* entries = ring_->entries_.get();
  for (size_t i = 0; i < n; ++i) {
    AudioRingEntry& e = entries[(written_ + i) % AudioSampleRing::kCapacity];
    e.generation = generation;
    e.sample = samples[i];
  }
  written_ += n;
  ring_->written_.store(written_, kRelease);
}

size_t AudioRingConsumer::available() {
  cached_written_ = ring_->written_.load(kAcquire);
  return static_cast<size_t>(cached_written_ - read_);
}

void AudioRingConsumer::take(size_t n) {
  if (n == 0) return;
  read_ += n;
  ring_->read_.store(read_, kRelease);
}

// --- render side -------------------------------------------------------------------------------

AudioRenderer::AudioRenderer(std::shared_ptr<AudioShared> shared, AudioRingConsumer ring, Sender<AudioFormat> format,
                             const std::function<void()>* hook)
    : shared_(std::move(shared)), ring_(std::move(ring)), format_sender_(std::move(format)), hook_(hook) {}

void AudioRenderer::on_format(uint32_t sample_rate, uint32_t channels) {
  // A rate of 0 would divide every duration by zero; no device reports one.
  rate_ = sample_rate == 0 ? 48000 : sample_rate;
  channels_ = channels == 0 || channels > 0xFFFF ? 2 : static_cast<uint16_t>(channels);
  shared_->running.store(true, kRelease);
  if (format_sender_) {
    format_sender_->try_send(AudioFormat{rate_, channels_});
    format_sender_.reset();
  }
}

void AudioRenderer::render(float* buffer, uint32_t frames, uint64_t device_time_ns) {
  AudioShared& s = *shared_;
  const size_t channels = channels_;
  const size_t total = static_cast<size_t>(frames) * channels;
  std::fill(buffer, buffer + total, 0.0f);

  const uint64_t generation = s.generation.load(kAcquire);
  if (generation != last_generation_) {
    last_generation_ = generation;
    frames_rendered_ = 0;
    fade_remaining_ = rate_ / 200;
  }
  if (hook_ && *hook_) (*hook_)();

  // Samples of older streams are skipped; a newer stream (begun since the generation was read)
  // stops the filling, so that it starts whole in the next buffer.
  const float gain = s.gain.load(kRelaxed);
  const size_t available = ring_.available();
  size_t looked = 0;
  size_t stored = 0;
  while (stored < total && looked < available) {
    const AudioRingEntry& e = ring_.peek(looked);
    if (e.generation > generation) break;
    ++looked;
    if (e.generation < generation) continue;
    float v = e.sample * gain;
    v = v > 1.0f ? 1.0f : (v < -1.0f ? -1.0f : v);
    buffer[stored++] = v == v ? v : 0.0f;
  }
  ring_.take(looked);
  const uint64_t filled = stored / channels;

  // The first frame of a stream is silent; the gain reaches 1 after 5 ms.
  const uint32_t span = rate_ / 200 >= 2 ? rate_ / 200 : 1;
  for (uint64_t f = 0; f < filled && fade_remaining_ > 0; ++f, --fade_remaining_) {
    const float g = 1.0f - static_cast<float>(fade_remaining_) / static_cast<float>(span);
    for (size_t c = 0; c < channels; ++c) buffer[f * channels + c] *= g;
  }

  const uint64_t speed = s.speed_percent.load(kRelaxed);
  uint64_t product = 0;
  const uint64_t offset =
      __builtin_mul_overflow(frames_rendered_, speed * 10'000'000ULL, &product)
          ? saturate_u64(static_cast<unsigned __int128>(frames_rendered_) * speed * 10'000'000ULL / rate_)
          : product / rate_;
  const int64_t media_offset = static_cast<int64_t>(std::min<uint64_t>(offset, std::numeric_limits<int64_t>::max()));
  frames_rendered_ += filled;

  if (s.generation.load(kAcquire) != generation) return;
  const int64_t media = saturate_i64(static_cast<__int128>(s.base_ms.load(kRelaxed)) * 1'000'000 + media_offset);
  uint64_t end = 0;
  if (__builtin_add_overflow(device_time_ns, filled * 1'000'000'000ULL / rate_, &end))
    end = std::numeric_limits<uint64_t>::max();
  const uint64_t sequence = s.sequence.load(kRelaxed);
  s.sequence.store(sequence + 1, kRelaxed);
  std::atomic_thread_fence(kRelease);
  s.anchor_media_ns.store(media, kRelaxed);
  s.anchor_start_ns.store(device_time_ns, kRelaxed);
  s.anchor_end_ns.store(end, kRelaxed);
  s.published_generation.store(generation, kRelaxed);
  s.sequence.store(sequence + 2, kRelease);
}

// --- writer side -------------------------------------------------------------------------------

RingAudioOutput::RingAudioOutput(std::shared_ptr<PacingClock> device_clock, std::shared_ptr<PacingClock> retry_clock,
                                 std::string thread_name)
    : device_clock_(std::move(device_clock)),
      retry_clock_(retry_clock ? std::move(retry_clock) : device_clock_),
      thread_name_(std::move(thread_name)),
      starter_([](std::string name, std::function<void()> body) {
        return start_named_thread(std::move(name), std::move(body));
      }) {}

RingAudioOutput::~RingAudioOutput() {
  // The derived output has stopped; a thread still here would outlive its loop.
  if (thread_.joinable()) thread_.join();
}

std::variant<AudioFormat, PlatformError> RingAudioOutput::open_device(bool paused) {
  stop();
  if (auto error = create_native()) return *error;
  auto ring = std::make_shared<AudioSampleRing>();
  auto [format_tx, format_rx] = bounded_channel<AudioFormat>(1);
  // The renderer (holding the only sender) lives on the thread: its end tells the wait below.
  auto renderer = std::make_shared<AudioRenderer>(shared_, AudioRingConsumer(ring), std::move(format_tx),
                                                  render_hook_ ? &render_hook_ : nullptr);
  try {
    thread_ = starter_(thread_name_, [this, renderer = std::move(renderer), paused]() mutable {
      run_native(*renderer, paused);
      shared_->running.store(false, kRelease);
      renderer.reset();
    });
  } catch (const std::system_error& e) {
    destroy_native();
    return PlatformError{PlatformErrorKind::Configuration, e.code().message()};
  }
  const auto format = format_rx.recv_timeout(kFormatWait);
  if (!format) {
    stop();
    return PlatformError{PlatformErrorKind::Unavailable, kAudioOutputUnavailable};
  }
  paused_ = paused;
  shared_->playing.store(!paused, kRelease);
  producer_ = AudioRingProducer(ring);
  stream_start_ = 0;
  {
    std::lock_guard lock(observed_m_);
    observed_ = {std::move(ring), 0, std::max<uint16_t>(format->channels, 1)};
  }
  sample_rate_ = format->sample_rate;
  channels_ = format->channels;
  base_set_ = false;
  retry_at_.reset();
  return *format;
}

std::variant<AudioFormat, PlatformError> RingAudioOutput::start() { return open_device(false); }

std::variant<AudioFormat, PlatformError> RingAudioOutput::start_paused() {
  auto opened = open_device(true);
  const auto* error = std::get_if<PlatformError>(&opened);
  if (!error || error->kind != PlatformErrorKind::Unavailable) return opened;
  paused_ = true;
  shared_->playing.store(false, kRelease);
  retry_at_ = retry_clock_->now() + kRetryDelay;
  return format();
}

int64_t RingAudioOutput::resume_position_ms() const {
  const AudioShared& s = *shared_;
  // Paused, the position shown is the frozen one; a stream the device never had stands at its
  // start; otherwise the first frame of the last buffer the device was given.
  if (!s.playing.load(kAcquire)) return s.frozen_ms.load(kRelaxed);
  if (s.published_generation.load(kAcquire) != s.generation.load(kAcquire)) return s.base_ms.load(kRelaxed);
  return floor_ms(s.anchor_media_ns.load(kAcquire));
}

std::variant<std::monostate, AudioFormat, PlatformError> RingAudioOutput::poll() {
  const bool invalid = has_native() && native_device_invalid();
  if (!invalid && (!retry_at_ || retry_clock_->now() < *retry_at_)) return std::monostate{};
  const uint64_t stream_id = shared_->stream_id.load(kRelaxed);
  const int64_t position = resume_position_ms();
  auto opened = open_device(paused_);
  if (const auto* format = std::get_if<AudioFormat>(&opened)) {
    begin_stream(position, stream_id, std::nullopt);
    return *format;
  }
  const bool first = !retry_at_;
  retry_at_ = retry_clock_->now() + kRetryDelay;
  if (first) return std::get<PlatformError>(opened);
  return std::monostate{};
}

AudioOpenResult RingAudioOutput::open_running() {
  auto opened = start();
  if (const auto* error = std::get_if<PlatformError>(&opened)) return audio_error_text(*error);
  return std::get<AudioFormat>(opened);
}

AudioOpenResult RingAudioOutput::open_paused() {
  auto opened = start_paused();
  if (const auto* error = std::get_if<PlatformError>(&opened)) return audio_error_text(*error);
  return std::get<AudioFormat>(opened);
}

DeviceCheck RingAudioOutput::reopen_if_device_changed() {
  auto polled = poll();
  if (const auto* format = std::get_if<AudioFormat>(&polled)) return DeviceChanged{*format};
  if (const auto* error = std::get_if<PlatformError>(&polled)) return DeviceError{audio_error_text(*error)};
  return DeviceUnchanged{};
}

void RingAudioOutput::begin_stream(int64_t position_ms, uint64_t stream_id, std::optional<uint32_t> speed) {
  AudioShared& s = *shared_;
  s.published_generation.store(0, kRelease);
  s.base_ms.store(position_ms, kRelease);
  s.frozen_ms.store(position_ms, kRelease);
  s.speed_percent.store(clamp_speed(speed.value_or(s.speed_percent.load(kRelaxed))), kRelease);
  s.generation.fetch_add(1, std::memory_order_acq_rel);
  // Last: a reader that sees the new stream sees its start and its generation too.
  s.stream_id.store(stream_id, kRelease);
  base_set_ = false;
  stream_start_ = producer_ ? producer_.position() : 0;
  {
    std::lock_guard lock(observed_m_);
    observed_.stream_start = stream_start_;
  }
  if (has_native()) native_flush();
  after_begin_stream();
}

void RingAudioOutput::reset(int64_t time_ms, uint64_t generation) { begin_stream(time_ms, generation, std::nullopt); }

void RingAudioOutput::reset_with_speed(int64_t time_ms, uint64_t generation, uint32_t speed) {
  begin_stream(time_ms, generation, speed);
}

size_t RingAudioOutput::write(const float* samples, size_t count, int64_t time_ms, uint64_t generation) {
  AudioShared& s = *shared_;
  if (generation != s.stream_id.load(kRelaxed)) begin_stream(time_ms, generation, std::nullopt);
  if (!s.running.load(kAcquire)) {
    after_write(samples, 0);
    return count;
  }
  if (!base_set_) {
    s.base_ms.store(time_ms, kRelease);
    base_set_ = true;
  }
  if (!producer_) {
    after_write(samples, 0);
    return 0;
  }
  // 200 ms of the stream being played; what older streams left in the ring is never played
  // and does not hold the new one back.
  const size_t channels = std::max<uint16_t>(channels_, 1);
  const size_t limit = channels * (sample_rate_ / 5);
  const size_t queued = producer_.queued_since(stream_start_);
  size_t room = queued < limit ? limit - queued : 0;
  room = std::min(room, producer_.free_entries());
  const size_t n = std::min(count, room) / channels * channels;
  producer_.push(samples, n, s.generation.load(kRelaxed));
  after_write(samples, n);
  return n;
}

void RingAudioOutput::set_paused(bool paused) {
  AudioShared& s = *shared_;
  if (paused && !paused_ && s.running.load(kAcquire)) {
    const uint64_t stream_id = s.stream_id.load(kRelaxed);
    const uint64_t generation = s.generation.load(kRelaxed);
    const auto position = read_clock_sample(s, device_time_ns(device_now()));
    if (position && s.stream_id.load(kRelaxed) == stream_id && s.generation.load(kRelaxed) == generation)
      s.frozen_ms.store(*position, kRelease);
  }
  paused_ = paused;
  s.playing.store(!paused, kRelease);
  if (has_native()) native_set_paused(paused);
}

void RingAudioOutput::set_volume(float volume, bool muted) {
  shared_->gain.store(output_gain(volume, muted), kRelaxed);
}

bool RingAudioOutput::has_failed() { return has_native() && native_device_invalid(); }

std::shared_ptr<AudioOutputClock> RingAudioOutput::clock_handle() {
  return std::make_shared<AudioOutputClock>(shared_);
}

size_t RingAudioOutput::queued_frames() {
  std::lock_guard lock(observed_m_);
  if (!observed_.ring || !shared_->running.load(kAcquire)) return 0;
  const uint64_t written = observed_.ring->written();
  return static_cast<size_t>(written - std::min(written, std::max(observed_.ring->read(), observed_.stream_start))) /
         observed_.channels;
}

void RingAudioOutput::stop() {
  if (has_native()) request_native_stop();
  if (thread_.joinable()) thread_.join();
  destroy_native();
  producer_ = AudioRingProducer();
  {
    std::lock_guard lock(observed_m_);
    observed_ = {};
  }
  shared_->running.store(false, kRelease);
  shared_->published_generation.store(0, kRelease);
}

}  // namespace zandrel::platform_linux
