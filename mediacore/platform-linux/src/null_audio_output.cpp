#include "zandrel/platform_linux/null_audio_output.h"

#include <algorithm>

#include "zandrel/shared/thread_names.h"

namespace zandrel::platform_linux {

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

NullAudioOutput::NullAudioOutput(Options options)
    : options_(std::move(options)),
      clock_(std::make_shared<AudioOutputClock>()),
      queue_(clock_),
      pacing_(options_.clock ? options_.clock : std::make_shared<SteadyPacingClock>()) {}

NullAudioOutput::~NullAudioOutput() { stop(); }

AudioOpenResult NullAudioOutput::open_running() { return open(false); }
AudioOpenResult NullAudioOutput::open_paused() { return open(true); }

AudioOpenResult NullAudioOutput::open(bool paused) {
  if (!options_.open_error.empty()) return options_.open_error;
  if (thread_.joinable()) return queue_.format();
  queue_.configure(options_.format);
  paused_.store(paused);
  clock_->set_paused(paused, pacing_->now());
  queue_.set_running(true);
  const Instant start = pacing_->now();
  {
    std::lock_guard lock(m_);
    rendered_until_ = start;
  }
  thread_ = start_named_thread("zandrel-null-audio", [this, start] { render_loop(start); });
  return options_.format;
}

void NullAudioOutput::render_loop(Instant start) {
  const auto period = options_.period;
  Instant next = start;
  std::vector<float> block;
  while (!stop_.load()) {
    const AudioFormat format = queue_.format();
    // Unpaced, everything queued is consumed at once.
    const size_t frames =
        options_.clock
            ? std::max<size_t>(1, static_cast<size_t>(format.sample_rate) * static_cast<size_t>(period.count()) / 1000)
            : std::max<size_t>(1, queue_.queued_frames());
    if (options_.clock) {
      next += period;
      pacing_->wait_until(next, [this] { return stop_.load(); });
      if (stop_.load()) break;
    }
    const Instant now = options_.clock ? next : pacing_->now();
    if (!paused_.load()) {
      block.resize(frames * std::max<uint16_t>(format.channels, 1));
      const size_t n = queue_.pull(block.data(), frames);
      if (n > 0) {
        // The device's timestamp: where the frames it took end, good for as long as the queue
        // still holds sound (at most one period, when the next timestamp comes).
        const auto rate = static_cast<double>(std::max<uint32_t>(format.sample_rate, 1));
        auto frames_time = [&](size_t k) {
          return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(k / rate));
        };
        const Instant at = n < frames ? now - period + frames_time(n) : now;
        const auto ahead = std::min<std::chrono::nanoseconds>(frames_time(queue_.queued_frames()), period);
        clock_->report(at, static_cast<double>(queue_.pulled_since_rebase()) * 1e6 / rate, at + ahead);
      }
    }
    {
      std::lock_guard lock(m_);
      rendered_until_ = now;
    }
    rendered_cv_.notify_all();
    if (!options_.clock) {
      // Unpaced: sleep until a write brings more (or a millisecond passes, for the clock).
      pacing_->wait_until(pacing_->now() + std::chrono::milliseconds(1),
                          [this] { return stop_.load() || queue_.queued_frames() > 0; });
    }
  }
}

void NullAudioOutput::wait_rendered(Instant t) {
  std::unique_lock lock(m_);
  rendered_cv_.wait(lock, [&] { return rendered_until_ >= t || stop_.load(); });
}

size_t NullAudioOutput::write(const float* samples, size_t count, int64_t time_ms, uint64_t generation) {
  if (stop_.load()) return count;
  const size_t taken = queue_.write(samples, count, time_ms, generation, pacing_->now());
  if (!options_.clock && taken > 0) pacing_->notify();
  if (options_.keep && queue_.running() && taken > 0) {
    std::lock_guard lock(m_);
    kept_.insert(kept_.end(), samples, samples + taken);
  }
  if (on_activity_) on_activity_();
  return taken;
}

void NullAudioOutput::reset(int64_t time_ms, uint64_t generation) {
  queue_.reset(time_ms, generation, std::nullopt, pacing_->now());
  if (on_activity_) on_activity_();
}

void NullAudioOutput::reset_with_speed(int64_t time_ms, uint64_t generation, uint32_t speed) {
  queue_.reset(time_ms, generation, speed, pacing_->now());
  if (on_activity_) on_activity_();
}

void NullAudioOutput::set_paused(bool paused) {
  paused_.store(paused);
  clock_->set_paused(paused, pacing_->now());
}

void NullAudioOutput::set_volume(float volume, bool muted) {
  queue_.set_volume(volume, muted);
  std::lock_guard lock(m_);
  volume_ = volume;
  muted_ = muted;
}

float NullAudioOutput::gain() const {
  std::lock_guard lock(m_);
  return output_gain(volume_, muted_);
}

DeviceCheck NullAudioOutput::reopen_if_device_changed() {
  std::optional<AudioFormat> next;
  {
    std::lock_guard lock(m_);
    next.swap(pending_format_);
  }
  if (!next) return DeviceUnchanged{};
  // Same generation and position; what was queued in the old format is dropped.
  const Instant now = pacing_->now();
  const uint64_t generation = clock_->generation();
  const auto position = clock_->position_ms(now, generation).value_or(0);
  queue_.configure(*next);
  queue_.reset(position, generation, std::nullopt, now);
  options_.format = *next;
  return DeviceChanged{*next};
}

void NullAudioOutput::switch_format(AudioFormat format) {
  std::lock_guard lock(m_);
  pending_format_ = format;
}

std::vector<float> NullAudioOutput::kept() const {
  std::lock_guard lock(m_);
  return kept_;
}

void NullAudioOutput::stop() {
  stop_.store(true);
  pacing_->notify();
  {
    std::lock_guard lock(m_);
    rendered_cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  queue_.set_running(false);
}

}  // namespace zandrel::platform_linux
