#include "zandrel/player_core/equalizer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zandrel::player_core {

AudioEqualizerSettings sanitize_equalizer_bands(AudioEqualizerSettings settings) {
  for (float& g : settings.bands_db) g = std::isfinite(g) ? std::clamp(g, -12.0f, 12.0f) : 0.0f;
  return settings;
}

AudioEqualizerSettings sanitize_equalizer_settings(AudioEqualizerSettings& settings) {
  settings = sanitize_equalizer_bands(settings);
  return settings;
}

void store_equalizer_settings(EqualizerSlot& slot, AudioEqualizerSettings settings) {
  settings = sanitize_equalizer_bands(settings);
  const auto current = slot.load();
  if (current && *current == settings) return;
  slot.store(std::make_shared<const AudioEqualizerSettings>(settings));
}

namespace {

double smoothstep(double t) { return (3.0 - 2.0 * t) * t * t; }

}  // namespace

void Equalizer::design(Bank& bank, double fs, const AudioEqualizerSettings& s) {
  bank.count = 0;
  auto add = [&](double b0, double b1, double b2, double a1, double a2) {
    Filter& f = bank.filters[bank.count++];
    f = Filter{};
    f.b0 = b0, f.b1 = b1, f.b2 = b2, f.a1 = a1, f.a2 = a2;
  };
  auto peak = [&](double f0, double q2, double A) {
    const double w0 = 2.0 * std::numbers::pi * f0 / fs;
    const double alpha = std::sin(w0) / q2;
    const double a0 = 1.0 + alpha / A;
    const double c = -2.0 * std::cos(w0) / a0;
    add((1.0 + alpha * A) / a0, c, (1.0 - alpha * A) / a0, c, (1.0 - alpha / A) / a0);
  };
  if (s.enabled) {
    for (size_t i = 0; i < kEqualizerBandsHz.size(); ++i) {
      if (!(fs * 0.5 > kEqualizerBandsHz[i]) || s.bands_db[i] == 0.0f) continue;
      peak(kEqualizerBandsHz[i], 2.8284271247461903, std::pow(10.0, s.bands_db[i] / 40.0));
    }
  }
  if (s.dialogue_boost) {
    if (fs * 0.5 > 155) {
      const double A = 0.7079457843841379;
      const double w0 = 2.0 * std::numbers::pi * 155.0 / fs;
      const double cw = std::cos(w0);
      const double sa = 1.1899124206294662 * std::sin(w0);
      const double a0 = (A + 1) + (A - 1) * cw + sa;
      add(A * ((A + 1) - (A - 1) * cw + sa) / a0, 2 * A * ((A - 1) - (A + 1) * cw) / a0,
          A * ((A + 1) - (A - 1) * cw - sa) / a0, -2 * ((A - 1) + (A + 1) * cw) / a0,
          ((A + 1) + (A - 1) * cw - sa) / a0);
    }
    if (fs * 0.5 > 1800) peak(1800, 1.7, 1.2956866975170194);
  }
}

double Equalizer::run(Bank& bank, size_t c, double x, double k) {
  double y = x;
  for (size_t i = 0; i < bank.count; ++i) {
    Filter& f = bank.filters[i];
    auto& st = f.state[c];
    double out = f.b0 * y + f.b1 * st[0] + f.b2 * st[1] - f.a1 * st[2] - f.a2 * st[3];
    if (std::fabs(out) < 1e-24) out = 0;
    st[1] = st[0], st[0] = y;
    st[3] = st[2], st[2] = out;
    y = out;
  }
  if (bank.count > 0) {
    const double e = std::fabs(y * k) - 0.85;
    if (e > 0) y = std::copysign((0.85 + 0.14 * e / (e + 0.14)) / k, y);
  }
  return y;
}

void Equalizer::process(float* samples, size_t count, uint32_t rate, uint16_t channels, float limiter_scale) {
  if (rate == 0 || channels == 0 || channels > kMaxChannels) return;
  if (rate != rate_ || channels != channels_) {
    ramp_active_ = rate_ != 0 && (active_.count > 0 || pending_.count > 0 || fade_remaining_ > 0);
    held_.fill(0.0f);
    for (size_t c = 0; c < std::min<size_t>(channels_, kMaxChannels); ++c) held_[c] = last_[c];
    ramp_counter_ = 0;
    rate_ = rate;
    channels_ = channels;
    design(active_, rate, requested_);
    active_settings_ = requested_;
    pending_.count = 0;
    fade_remaining_ = 0;
  } else if (fade_remaining_ == 0 && requested_ == active_settings_ && active_.count == 0 && !ramp_active_) {
    return;
  }
  const uint32_t g = std::max<uint32_t>(rate / 100, 1);
  const uint32_t h = std::max<uint32_t>(rate / 50, 1);
  const double k = std::max(static_cast<double>(limiter_scale), 1.0);
  const size_t frames = count / channels;
  for (size_t f = 0; f < frames; ++f) {
    if (fade_remaining_ == 0 && !(requested_ == active_settings_)) {
      active_settings_ = requested_;
      design(pending_, rate, requested_);
      fade_remaining_ = h;
    }
    const double w = fade_remaining_ > 0 ? smoothstep(1.0 - static_cast<double>(fade_remaining_) / h) : 0.0;
    float* frame = samples + f * channels;
    for (size_t c = 0; c < channels; ++c) {
      const double x = std::isfinite(frame[c]) ? frame[c] : 0.0;
      double y = run(active_, c, x, k);
      if (fade_remaining_ > 0) {
        const double z = run(pending_, c, x, k);
        y = y + (z - y) * w;
      }
      if (ramp_active_) {
        if (ramp_counter_ < g)
          y = (1.0 - smoothstep(static_cast<double>(ramp_counter_) / g)) * held_[c];
        else
          y = y * smoothstep(static_cast<double>(ramp_counter_ - g) / h);
      }
      frame[c] = static_cast<float>(y);
      last_[c] = frame[c];
    }
    if (fade_remaining_ > 0 && --fade_remaining_ == 0) {
      std::swap(active_, pending_);
      pending_.count = 0;
    }
    if (ramp_active_ && ++ramp_counter_ >= g + h) ramp_active_ = false;
  }
}

void NightModeCompressor::process(float* samples, size_t count, uint32_t rate, uint16_t channels, bool enabled) {
  if (rate == 0 || channels == 0 || count == 0) return;
  const float attack = 1.0f - std::exp(-1.0f / (static_cast<float>(rate) * 0.005f));
  const float release = 1.0f - std::exp(-1.0f / (static_cast<float>(rate) * 0.12f));
  const float step = 1.0f / (static_cast<float>(rate) * 0.02f);
  for (size_t at = 0; at < count; at += channels) {
    const size_t end = std::min(count, at + channels);
    float peak = 0;
    for (size_t i = at; i < end; ++i)
      if (std::isfinite(samples[i])) peak = std::max(peak, std::fabs(samples[i]));
    envelope_ += (peak - envelope_) * (peak > envelope_ ? attack : release);
    const float gain = envelope_ <= 0.2f ? 1.55f : 1.55f * std::pow(0.2f / envelope_, 0.7f);
    mix_ = std::clamp(mix_ + (enabled ? step : -step), 0.0f, 1.0f);
    for (size_t i = at; i < end; ++i) {
      const float x = std::isfinite(samples[i]) ? samples[i] : 0.0f;
      float y = gain * x;
      if (std::fabs(y) > 0.75f) y = std::copysign(0.75f + 0.25f * (1.0f - std::exp(-4.0f * (std::fabs(y) - 0.75f))), y);
      samples[i] = std::clamp(y * mix_ + std::clamp(x, -1.0f, 1.0f) * (1.0f - mix_), -1.0f, 1.0f);
    }
  }
}

}  // namespace zandrel::player_core
