#include "zandrel/platform_linux/null_audio_output.h"

#include <algorithm>

namespace zandrel::platform_linux {

NullAudioOutput::NullAudioOutput(Options options)
    : RingAudioOutput(options.clock ? options.clock : std::make_shared<SteadyPacingClock>(), nullptr,
                      "zandrel-null-audio"),
      options_(std::move(options)) {}

NullAudioOutput::~NullAudioOutput() { stop(); }

AudioOpenResult NullAudioOutput::open_running() {
  if (!options_.open_error.empty()) return options_.open_error;
  return RingAudioOutput::open_running();
}

AudioOpenResult NullAudioOutput::open_paused() {
  if (!options_.open_error.empty()) return options_.open_error;
  return RingAudioOutput::open_paused();
}

std::optional<PlatformError> NullAudioOutput::create_native() {
  std::lock_guard lock(m_);
  if (pending_format_) options_.format = *pending_format_;
  pending_format_.reset();
  failed_.store(false);
  control_ = std::make_unique<Control>();
  loop_ended_ = false;
  rendered_until_ = device_now();
  return std::nullopt;
}

void NullAudioOutput::rendered_until(Instant t) {
  {
    std::lock_guard lock(m_);
    rendered_until_ = t;
  }
  rendered_cv_.notify_all();
}

void NullAudioOutput::run_native(AudioRenderer& renderer, bool paused) {
  Control& control = *control_;
  control.paused.store(paused);
  Instant start;
  {
    std::lock_guard lock(m_);
    start = rendered_until_;
  }
  renderer.on_format(options_.format.sample_rate, options_.format.channels);
  const AudioFormat format = renderer.format();
  const size_t channels = format.channels;
  const auto keep = [&](const std::vector<float>& block, size_t frames) {
    if (!options_.keep_rendered) return;
    std::lock_guard lock(m_);
    rendered_.insert(rendered_.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(frames * channels));
  };
  PacingClock& pacing = device_clock();
  if (options_.clock) {
    // Each period's buffer is heard during the period that ends at the tick that takes it.
    const size_t frames = std::max<size_t>(
        1, static_cast<size_t>(format.sample_rate) * static_cast<size_t>(options_.period.count()) / 1000);
    std::vector<float> block(frames * channels);
    Instant next = start;
    while (!control.stop.load()) {
      next += options_.period;
      pacing.wait_until(next, [&] { return control.stop.load(); });
      if (control.stop.load()) break;
      if (!control.paused.load()) {
        renderer.render(block.data(), static_cast<uint32_t>(frames), device_time_ns(next - options_.period));
        keep(block, frames);
      }
      rendered_until(next);
    }
  } else {
    // Unpaced: whatever is queued is taken at once.
    std::vector<float> block(AudioSampleRing::kCapacity);
    while (!control.stop.load()) {
      const Instant now = pacing.now();
      const size_t frames = renderer.available() / channels;
      if (!control.paused.load() && frames > 0) {
        renderer.render(block.data(), static_cast<uint32_t>(frames), device_time_ns(now));
        keep(block, frames);
      }
      rendered_until(now);
      pacing.wait_until(pacing.now() + std::chrono::milliseconds(1),
                        [&] { return control.stop.load() || (!control.paused.load() && renderer.available() > 0); });
    }
  }
  {
    std::lock_guard lock(m_);
    loop_ended_ = true;
  }
  rendered_cv_.notify_all();
}

void NullAudioOutput::request_native_stop() {
  control_->stop.store(true);
  device_clock().notify();
}

void NullAudioOutput::native_set_paused(bool paused) {
  control_->paused.store(paused);
  device_clock().notify();
  if (on_activity_) on_activity_();
}

bool NullAudioOutput::native_device_invalid() const {
  if (failed_.load()) return true;
  std::lock_guard lock(m_);
  return pending_format_.has_value();
}

void NullAudioOutput::wait_rendered(Instant t) {
  std::unique_lock lock(m_);
  rendered_cv_.wait(lock, [&] { return rendered_until_ >= t || loop_ended_; });
}

void NullAudioOutput::after_write(const float* samples, size_t taken) {
  if (taken > 0) {
    if (options_.keep) {
      std::lock_guard lock(m_);
      kept_.insert(kept_.end(), samples, samples + taken);
    }
    if (!options_.clock) device_clock().notify();
  }
  if (on_activity_) on_activity_();
}

void NullAudioOutput::after_begin_stream() {
  if (on_activity_) on_activity_();
}

void NullAudioOutput::switch_format(AudioFormat format) {
  std::lock_guard lock(m_);
  pending_format_ = format;
}

std::vector<float> NullAudioOutput::kept() const {
  std::lock_guard lock(m_);
  return kept_;
}

std::vector<float> NullAudioOutput::rendered() const {
  std::lock_guard lock(m_);
  return rendered_;
}

}  // namespace zandrel::platform_linux
