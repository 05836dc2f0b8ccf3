#pragma once

#include <cstdint>
#include <optional>

namespace m1 {

// One look at the send path: what the peer's feedback says about the packets sent since the last
// look. Figures the path gave no measure of are empty.
struct CongestionSample {
  int64_t now_ms = 0;
  std::optional<double> loss;               // fraction 0..1 of sent packets the peer did not get
  std::optional<double> delay_gradient_ms;  // mean growth of one-way delay from packet to packet
  std::optional<double> send_bps;           // rate actually sent
};

// The connection's available outgoing bit rate, from transport-wide feedback (or, without it,
// receiver reports): it drops on heavy loss or a queue building up, holds on moderate loss and
// climbs about 8 % a second while the path is clean, always between the floor and the maximum.
// No clock of its own: time comes with the samples.
class SendRateEstimator {
 public:
  static constexpr double kDecreaseLoss = 0.10;  // above: the path is overloaded
  static constexpr double kHoldLoss = 0.02;      // above (up to kDecreaseLoss): hold
  static constexpr double kRisingDelayMs = 1.0;  // mean delay growth per packet that means a queue
  static constexpr double kIncreasePerSecond = 1.08;
  static constexpr double kDelayBackoff = 0.85;        // of the rate sent when a queue builds
  static constexpr int64_t kDecreaseIntervalMs = 300;  // the peer needs a round trip to see a cut
  static constexpr int64_t kMaxStepMs = 1000;          // a long gap does not ramp the rate at once

  // The floor is the start rate (or the maximum when that is lower). Zero leaves a limit as it was.
  void set_limits(uint32_t start_bps, uint32_t max_bps);
  void update(const CongestionSample& sample);
  // Whether a sample with a loss or delay figure has been seen.
  bool has_data() const { return has_data_; }
  // The start rate until there is data.
  uint32_t estimate_bps() const;
  uint32_t start_bps() const { return start_bps_; }
  uint32_t max_bps() const { return max_bps_; }

 private:
  double floor() const;
  double clamp(double bps) const;

  uint32_t start_bps_ = 300000;
  uint32_t max_bps_ = 45000000;
  double estimate_ = 300000;
  bool has_data_ = false;
  double last_loss_ = 0;
  int64_t last_ms_ = 0;
  std::optional<int64_t> last_decrease_ms_;
};

}  // namespace m1
