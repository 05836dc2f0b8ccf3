#pragma once
// Pitch-keeping speed change by waveform-similarity overlap-add: each output window is taken
// from the input position whose samples best continue the previous window, and cross-faded in.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zandrel::player_core {

class TempoStretcher {
 public:
  // `speed` in percent; the pipeline clamps it to 25..=400 before building one.
  TempoStretcher(uint32_t rate, uint16_t channels, uint32_t speed);

  // Takes whole frames of interleaved samples and appends what they produce to `out`. With
  // `flush` every frame still owed for the input so far is produced, missing input read as 0.
  void process(const float* samples, size_t count, bool flush, std::vector<float>& out);

  size_t window() const { return window_; }
  size_t search_radius() const { return radius_; }
  uint64_t input_frames() const { return input_frames_; }
  uint64_t output_frames() const { return output_frames_; }

 private:
  float input_at(uint64_t frame, size_t k) const;
  double score(uint64_t x) const;

  std::vector<float> input_;  // frames from consumed_ on
  std::vector<float> template_;
  size_t channels_;
  size_t window_;
  size_t radius_;
  uint64_t consumed_ = 0;
  uint64_t input_frames_ = 0;
  uint64_t output_frames_ = 0;
  uint32_t speed_;
};

}  // namespace zandrel::player_core
