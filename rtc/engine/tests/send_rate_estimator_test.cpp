// The available-outgoing-bitrate estimate over feedback samples, on a clock the test drives.

#include "send_rate_estimator.h"

#include <cmath>
#include <gtest/gtest.h>
#include <vector>

namespace m1 {
namespace {

struct Step {
  int64_t at_ms;
  std::optional<double> loss;
  std::optional<double> delay_ms;
  std::optional<double> send_bps;
  double expect_bps;  // estimate after the sample
};

struct Case {
  const char* name;
  uint32_t start, max;
  std::vector<Step> steps;
};

class SendRateEstimatorTable : public ::testing::TestWithParam<Case> {};

TEST_P(SendRateEstimatorTable, FollowsTheFeedback) {
  const Case& c = GetParam();
  SendRateEstimator e;
  e.set_limits(c.start, c.max);
  EXPECT_FALSE(e.has_data());
  EXPECT_EQ(e.estimate_bps(), std::min(c.start, c.max));
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    e.update({s.at_ms, s.loss, s.delay_ms, s.send_bps});
    EXPECT_NEAR(e.estimate_bps(), s.expect_bps, 2) << c.name << " step " << i;
  }
}

const double k8 = 1.08;
INSTANTIATE_TEST_SUITE_P(
    Cases, SendRateEstimatorTable,
    ::testing::Values(
        // Clean feedback: about 8 % a second, whatever the look interval.
        Case{"clean",
             1000000,
             10000000,
             {{0, 0.0, 0.0, {}, 1000000},
              {1000, 0.0, 0.0, {}, 1000000 * k8},
              {1250, 0.0, {}, {}, 1000000 * std::pow(k8, 1.25)},
              {2250, 0.0, 0.1, {}, 1000000 * std::pow(k8, 2.25)}}},
        // A long gap counts as one second only.
        Case{"gap", 1000000, 10000000, {{0, 0.0, {}, {}, 1000000}, {60000, 0.0, {}, {}, 1080000}}},
        // Moderate loss holds; heavy loss cuts by half the loss, at most every 300 ms.
        Case{"loss",
             1000000,
             10000000,
             {{0, 0.0, {}, {}, 1000000},
              {1000, 0.0, {}, {}, 1080000},
              {2000, 0.05, {}, {}, 1080000},
              {2500, 0.20, {}, {}, 1000000},  // the cut stops at the floor, the start rate
              {3000, 0.0, {}, {}, 1000000 * std::pow(k8, 0.5)}}},
        Case{"cut above floor",
             500000,
             10000000,
             {{0, 0.0, {}, {}, 500000},
              {1000, 0.0, {}, {}, 540000},
              {2000, 0.0, {}, {}, 583200},
              {2100, 0.20, {}, {}, 583200 * 0.9},
              {2200, 0.20, {}, {}, 583200 * 0.9},  // too soon for another cut
              {2400, 0.20, {}, {}, 500000}}},      // not below the floor
        // A queue building: back off to 85 % of what was actually sent.
        Case{"rising delay",
             100000,
             10000000,
             {{0, 0.0, 0.0, {}, 100000},
              {1000, 0.0, 0.5, {}, 108000},
              {2000, 0.0, 0.0, {}, 116640},
              {3000, 0.0, 0.0, {}, 125971.2},
              {4000, 0.0, 0.0, {}, 136048.9},
              {5000, 0.0, 0.0, {}, 146932.8},
              {6000, 0.0, 5.0, 130000, 110500},
              {6100, 0.0, 5.0, 130000, 110500},    // too soon for another cut
              {6400, 0.0, 5.0, 200000, 100000}}},  // the rate sent was the estimate: to the floor
        // Path loss near 8 %: held; a sample without a loss figure keeps holding and makes no
        // second cut after a heavy one; clean feedback climbs again.
        Case{"moderate loss holds",
             500000,
             10000000,
             {{0, 0.0, {}, {}, 500000},
              {1000, 0.0, {}, {}, 540000},
              {2000, 0.08, {}, {}, 540000},
              {2250, {}, 0.0, {}, 540000},
              {3000, 0.12, {}, {}, 507600},
              {3250, {}, 0.0, {}, 507600},
              {4000, 0.01, {}, {}, 507600 * std::pow(k8, 0.75)}}},
        // Clamped to the maximum; a maximum under the start is both floor and ceiling.
        Case{"ceiling", 1000000, 1050000, {{0, 0.0, {}, {}, 1000000}, {1000, 0.0, {}, {}, 1050000}}},
        Case{"max under start", 2000000, 800000, {{0, 0.0, {}, {}, 800000}, {1000, 0.5, {}, {}, 800000}}},
        // Samples without a loss or delay figure are no data.
        Case{"no figures", 1000000, 10000000, {{0, {}, {}, 900000, 1000000}, {1000, {}, {}, 900000, 1000000}}}),
    [](const ::testing::TestParamInfo<Case>& info) {
      std::string name = info.param.name;
      for (char& ch : name)
        if (ch == ' ') ch = '_';
      return name;
    });

TEST(SendRateEstimator, LimitsMoveTheEstimateAndClockGoingBackDoesNotRamp) {
  SendRateEstimator e;
  e.set_limits(1000000, 10000000);
  e.update({5000, 0.0, {}, {}});
  EXPECT_TRUE(e.has_data());
  e.update({4000, 0.0, {}, {}});  // an older sample adds no time
  EXPECT_EQ(e.estimate_bps(), 1000000u);
  e.set_limits(0, 700000);  // a lower maximum pulls the estimate down at once
  EXPECT_EQ(e.estimate_bps(), 700000u);
  e.set_limits(0, 20000000);  // a higher one leaves it at the floor
  EXPECT_EQ(e.estimate_bps(), 1000000u);
  e.set_limits(3000000, 0);  // nor does the start, except as the floor
  EXPECT_EQ(e.estimate_bps(), 3000000u);
}

}  // namespace
}  // namespace m1
