#include "send_rate_estimator.h"

#include <algorithm>
#include <cmath>

namespace m1 {

double SendRateEstimator::floor() const { return std::min(start_bps_, max_bps_); }

double SendRateEstimator::clamp(double bps) const { return std::clamp(bps, floor(), static_cast<double>(max_bps_)); }

void SendRateEstimator::set_limits(uint32_t start_bps, uint32_t max_bps) {
  if (start_bps > 0) start_bps_ = start_bps;
  if (max_bps > 0) max_bps_ = max_bps;
  estimate_ = clamp(has_data_ ? estimate_ : start_bps_);
}

uint32_t SendRateEstimator::estimate_bps() const {
  return static_cast<uint32_t>(std::lround(has_data_ ? estimate_ : clamp(start_bps_)));
}

void SendRateEstimator::update(const CongestionSample& s) {
  const bool has_loss = s.loss && std::isfinite(*s.loss);
  const bool has_delay = s.delay_gradient_ms && std::isfinite(*s.delay_gradient_ms);
  if (!has_loss && !has_delay) return;
  const int64_t step_ms = has_data_ ? std::clamp<int64_t>(s.now_ms - last_ms_, 0, kMaxStepMs) : 0;
  if (!has_data_ || s.now_ms > last_ms_) last_ms_ = s.now_ms;
  if (!has_data_) estimate_ = clamp(start_bps_);
  has_data_ = true;

  // A sample without a loss figure keeps the last one for holding, not for another cut.
  if (has_loss) last_loss_ = std::clamp(*s.loss, 0.0, 1.0);
  const double loss = last_loss_;
  const bool lossy = has_loss && loss > kDecreaseLoss;
  const bool rising = has_delay && *s.delay_gradient_ms > kRisingDelayMs;
  const bool may_decrease = !last_decrease_ms_ || s.now_ms - *last_decrease_ms_ >= kDecreaseIntervalMs;
  if (lossy || rising) {
    if (!may_decrease) return;
    double next = estimate_;
    if (lossy) next = estimate_ * (1.0 - 0.5 * loss);
    if (rising) {
      const double sent = s.send_bps && *s.send_bps > 0 ? std::min(*s.send_bps, estimate_) : estimate_;
      next = std::min(next, sent * kDelayBackoff);
    }
    estimate_ = clamp(next);
    last_decrease_ms_ = s.now_ms;
    return;
  }
  if (loss > kHoldLoss) return;
  estimate_ = clamp(estimate_ * std::pow(kIncreasePerSecond, static_cast<double>(step_ms) / 1000.0));
}

}  // namespace m1
