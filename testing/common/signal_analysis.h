#pragma once
// Measurements of sampled sound for tests: RMS, peak, a Goertzel probe and an FFT peak.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <vector>

namespace testing_support {

// Every `stride`-th sample from `first` (one channel of interleaved samples).
inline std::vector<float> channelOf(const std::vector<float>& interleaved, size_t stride, size_t first = 0) {
  std::vector<float> out;
  for (size_t i = first; i < interleaved.size(); i += stride) out.push_back(interleaved[i]);
  return out;
}

inline double rms(const float* x, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
  return n ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
}
inline double rms(const std::vector<float>& x) { return rms(x.data(), x.size()); }

inline double peakAbs(const std::vector<float>& x) {
  double p = 0;
  for (float v : x) p = std::max(p, static_cast<double>(std::fabs(v)));
  return p;
}

// Amplitude of the component at `hz` (a sine of amplitude a reads a).
inline double goertzel(const float* x, size_t n, double hz, double rate) {
  const double w = 2 * std::numbers::pi * hz / rate;
  const double c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = 0; i < n; ++i) {
    const double s = x[i] + c * s1 - s2;
    s2 = s1, s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return n ? 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(n) : 0.0;
}

// Index of the strongest bin of a Hann-windowed FFT over the first power-of-two samples.
struct FftPeak {
  size_t bin = 0;
  double binHz = 0;
  double hz() const { return static_cast<double>(bin) * binHz; }
};
inline FftPeak fftPeak(const std::vector<float>& x, double rate) {
  size_t n = 1;
  while (n * 2 <= x.size()) n *= 2;
  std::vector<std::complex<double>> a(n);
  for (size_t i = 0; i < n; ++i)
    a[i] = x[i] * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n)));
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> wl = std::polar(1.0, -2 * std::numbers::pi / static_cast<double>(len));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w = 1;
      for (size_t j = 0; j < len / 2; ++j, w *= wl) {
        const auto u = a[i + j], v = a[i + j + len / 2] * w;
        a[i + j] = u + v, a[i + j + len / 2] = u - v;
      }
    }
  }
  FftPeak peak;
  peak.binHz = rate / static_cast<double>(n);
  double best = -1;
  for (size_t i = 1; i < n / 2; ++i)
    if (std::abs(a[i]) > best) best = std::abs(a[i]), peak.bin = i;
  return peak;
}

}  // namespace testing_support
