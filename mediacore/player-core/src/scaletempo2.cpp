#include "zandrel/player_core/scaletempo2.h"

#include <algorithm>
#include <cmath>

namespace zandrel::player_core {

TempoStretcher::TempoStretcher(uint32_t rate, uint16_t channels, uint32_t speed)
    : channels_(std::max<size_t>(channels, 1)),
      window_(std::max<size_t>(rate / 50, 8)),
      radius_(static_cast<size_t>(rate) * 12 / 1000),
      speed_(speed == 0 ? 100 : speed) {}

float TempoStretcher::input_at(uint64_t frame, size_t k) const {
  const uint64_t at = (frame - consumed_) * channels_ + k;
  return at < input_.size() ? input_[at] : 0.0f;
}

double TempoStretcher::score(uint64_t x) const {
  double dot = 0;
  double energy = 0;
  for (size_t t = 0; t < window_; t += 8) {
    for (size_t k = 0; k < channels_; ++k) {
      const double s = input_at(x + t, k);
      dot += static_cast<double>(template_[t * channels_ + k]) * s;
      energy += s * s;
    }
  }
  return dot / std::sqrt(energy + 1e-12);
}

void TempoStretcher::process(const float* samples, size_t count, bool flush, std::vector<float>& out) {
  const size_t ch = channels_;
  const uint64_t frames = count / ch;
  if (speed_ == 100) {
    out.insert(out.end(), samples, samples + frames * ch);
    return;
  }
  const size_t old = input_.size();
  input_.resize(old + frames * ch);
  for (size_t i = 0; i < frames * ch; ++i) input_[old + i] = std::isfinite(samples[i]) ? samples[i] : 0.0f;
  input_frames_ += frames;

  const uint64_t p = speed_;
  const uint64_t W = window_;
  const uint64_t S = radius_;
  const uint64_t target = input_frames_ * 100 / p;
  while (output_frames_ < target) {
    const uint64_t B = output_frames_ * p / 100;
    if (!flush && (target - output_frames_ < W || input_frames_ < B + S + 2 * W)) break;
    const uint64_t lower = std::max(B > S ? B - S : 0, consumed_);
    const uint64_t upper = std::min(B + S, input_frames_ > W ? input_frames_ - W : 0);
    uint64_t best = std::clamp(B, consumed_, input_frames_);
    if (!template_.empty() && lower <= upper) {
      best = std::clamp(B, lower, upper);
      double best_score = score(best);
      for (uint64_t x = lower; x <= upper; x += 8) {
        const double s = score(x);
        if (s > best_score) best_score = s, best = x;
      }
      const uint64_t from = std::max(best > 7 ? best - 7 : 0, lower);
      const uint64_t to = std::min(best + 7, upper);
      const uint64_t coarse = best;
      for (uint64_t x = from; x <= to; ++x) {
        if (x == coarse) continue;
        const double s = score(x);
        if (s > best_score) best_score = s, best = x;
      }
    }
    const uint64_t F = std::min(W, target - output_frames_);
    const bool fade = !template_.empty();
    for (uint64_t j = 0; j < F; ++j) {
      const float w = static_cast<float>(j) / static_cast<float>(W);
      for (size_t k = 0; k < ch; ++k) {
        float s = input_at(best + j, k);
        if (fade) s = s * w + template_[j * ch + k] * (1.0f - w);
        out.push_back(std::clamp(s, -1.0f, 1.0f));
      }
    }
    template_.resize(W * ch);
    for (uint64_t j = 0; j < W; ++j)
      for (size_t k = 0; k < ch; ++k) template_[j * ch + k] = input_at(best + W + j, k);
    output_frames_ += F;
  }

  const uint64_t wanted = output_frames_ * p / 100;
  const uint64_t cut = std::clamp(wanted > S ? wanted - S : 0, consumed_, input_frames_);
  if (cut - consumed_ >= W) {
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>((cut - consumed_) * ch));
    consumed_ = cut;
  }
}

}  // namespace zandrel::player_core
