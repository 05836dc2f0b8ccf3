#include "zandrel/platform_linux/audio_output.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zandrel::platform_linux {

float output_gain(float volume, bool muted) {
  if (muted || !std::isfinite(volume)) return muted ? 0.0f : 1.0f;
  return std::clamp(volume, 0.0f, 2.0f);
}

double AudioOutputClock::unlocked_played_us(Instant now) const {
  if (!has_report_ || report_generation_ != generation_) return offset_us_;
  // Extrapolated from the device's timestamp, but not beyond the time it vouches for.
  const Instant until = std::min(now, valid_until_);
  return report_played_us_ + std::max(std::chrono::duration<double, std::micro>(until - report_at_).count(), 0.0);
}

double AudioOutputClock::unlocked_position(Instant now) const {
  if (paused_) return frozen_ms_;
  const double played_ms = (unlocked_played_us(now) - offset_us_) / 1000.0;
  return std::max(base_ms_ + played_ms * speed_ / 100.0, floor_ms_);
}

std::optional<int64_t> AudioOutputClock::position_ms(Instant now, uint64_t generation) const {
  std::lock_guard lock(m_);
  if (!running_ || generation != generation_) return std::nullopt;
  const double p = unlocked_position(now);
  floor_ms_ = std::max(floor_ms_, p);
  return static_cast<int64_t>(std::floor(p));
}

bool AudioOutputClock::is_stale(Instant now) const {
  std::lock_guard lock(m_);
  return !running_ || !has_report_ || report_generation_ != generation_ || now > valid_until_;
}

bool AudioOutputClock::is_running() const {
  std::lock_guard lock(m_);
  return running_;
}

uint64_t AudioOutputClock::generation() const {
  std::lock_guard lock(m_);
  return generation_;
}

uint32_t AudioOutputClock::speed() const {
  std::lock_guard lock(m_);
  return speed_;
}

void AudioOutputClock::set_running(bool running) {
  std::lock_guard lock(m_);
  running_ = running;
}

void AudioOutputClock::rebase(int64_t time_ms, uint64_t generation, std::optional<uint32_t> speed, Instant now) {
  std::lock_guard lock(m_);
  generation_ = generation;
  base_ms_ = static_cast<double>(time_ms);
  if (speed) speed_ = std::clamp<uint32_t>(*speed, 25, 400);
  has_report_ = false;
  offset_us_ = 0;
  floor_ms_ = static_cast<double>(time_ms);
  frozen_ms_ = static_cast<double>(time_ms);
  report_at_ = now;
}

void AudioOutputClock::set_paused(bool paused, Instant now) {
  std::lock_guard lock(m_);
  if (paused == paused_) return;
  if (paused) {
    frozen_ms_ = unlocked_position(now);
    pause_played_us_ = unlocked_played_us(now);
    paused_ = true;
    return;
  }
  // Continue from the frozen position; the device's time resumes where it stopped.
  paused_ = false;
  base_ms_ = frozen_ms_;
  floor_ms_ = frozen_ms_;
  offset_us_ = pause_played_us_;
  if (has_report_) {
    report_at_ = now;
    report_played_us_ = pause_played_us_;
    valid_until_ = std::max(valid_until_, now);
  }
}

void AudioOutputClock::report(Instant at, double played_us, Instant valid_until) {
  std::lock_guard lock(m_);
  has_report_ = true;
  report_generation_ = generation_;
  report_at_ = at;
  report_played_us_ = played_us;
  valid_until_ = valid_until;
}

void AudioQueue::configure(AudioFormat format) {
  std::lock_guard lock(m_);
  format_ = format;
  ring_.assign(static_cast<size_t>(format.sample_rate / 5) * std::max<uint16_t>(format.channels, 1), 0.0f);
  head_ = size_ = 0;
  pulled_ = 0;
}

AudioFormat AudioQueue::format() const {
  std::lock_guard lock(m_);
  return format_;
}

void AudioQueue::set_running(bool running) {
  {
    std::lock_guard lock(m_);
    running_ = running;
    if (!running) head_ = size_ = 0;
  }
  clock_->set_running(running);
}

bool AudioQueue::running() const {
  std::lock_guard lock(m_);
  return running_;
}

size_t AudioQueue::write(const float* samples, size_t count, int64_t time_ms, uint64_t generation, Instant now) {
  std::unique_lock lock(m_);
  if (!running_) return count;
  if (generation != generation_) {
    generation_ = generation;
    head_ = size_ = 0;
    pulled_ = 0;
    lock.unlock();
    clock_->rebase(time_ms, generation, std::nullopt, now);
    lock.lock();
  }
  const size_t ch = std::max<uint16_t>(format_.channels, 1);
  const size_t room = (ring_.size() - size_) / ch * ch;
  const size_t take = std::min(count / ch * ch, room);
  for (size_t i = 0; i < take; ++i) ring_[(head_ + size_ + i) % ring_.size()] = samples[i];
  size_ += take;
  return take;
}

void AudioQueue::reset(int64_t time_ms, uint64_t generation, std::optional<uint32_t> speed, Instant now) {
  {
    std::lock_guard lock(m_);
    generation_ = generation;
    head_ = size_ = 0;
    pulled_ = 0;
  }
  clock_->rebase(time_ms, generation, speed, now);
}

void AudioQueue::set_volume(float volume, bool muted) {
  std::lock_guard lock(m_);
  gain_ = output_gain(volume, muted);
}

size_t AudioQueue::pull(float* dst, size_t frames) {
  std::lock_guard lock(m_);
  const size_t ch = std::max<uint16_t>(format_.channels, 1);
  const size_t n = std::min(frames * ch, size_) / ch * ch;
  for (size_t i = 0; i < n; ++i) dst[i] = ring_[(head_ + i) % ring_.size()] * gain_;
  head_ = ring_.empty() ? 0 : (head_ + n) % ring_.size();
  size_ -= n;
  pulled_ += n / ch;
  return n / ch;
}

size_t AudioQueue::queued_frames() const {
  std::lock_guard lock(m_);
  return size_ / std::max<uint16_t>(format_.channels, 1);
}

uint64_t AudioQueue::pulled_since_rebase() const {
  std::lock_guard lock(m_);
  return pulled_;
}

}  // namespace zandrel::platform_linux
