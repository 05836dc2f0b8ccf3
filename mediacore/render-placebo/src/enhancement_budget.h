#pragma once
// The GPU-time watch of the Ultra upscalers: a warm-up while shaders compile and caches fill,
// then a run of frames over their time budget drops the upscaler to its Balanced variant.

#include <cstdint>

namespace zandrel::render_placebo {

class UltraBudget {
 public:
  static constexpr uint32_t kWarmupFrames = 24;
  static constexpr uint32_t kOverBudgetLimit = 11;  // exceeded by the 12th frame in a row

  // One frame an Ultra upscaler ran in; `budget_s` 0 (a repeated picture) and an unmeasured
  // frame count for nothing. True when this frame ends the run of tolerance.
  bool observe(double budget_s, uint64_t gpu_ns) {
    if (!(budget_s > 0) || gpu_ns == 0) return false;
    if (observed_ < kWarmupFrames) {
      ++observed_;
      return false;
    }
    if (budget_s * 1e9 > static_cast<double>(gpu_ns)) {
      over_ = 0;
      return false;
    }
    return ++over_ > kOverBudgetLimit;
  }
  void reset() { observed_ = over_ = 0; }

 private:
  uint32_t observed_ = 0;
  uint32_t over_ = 0;
};

}  // namespace zandrel::render_placebo
