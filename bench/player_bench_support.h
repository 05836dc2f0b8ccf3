#pragma once
// What the player's benchmarks share: medians kept by name and reported with their p90, and the
// 1080p movie they play.

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "player_host.h"

namespace player_bench {

using Steady = std::chrono::steady_clock;

inline std::map<std::string, double>& medians() {
  static std::map<std::string, double> m;
  return m;
}

// Records one benchmark's median (µs) under `name` and reports it.
inline void report(benchmark::State& state, const std::string& name, std::vector<double> samples_us) {
  if (samples_us.empty()) return;
  std::sort(samples_us.begin(), samples_us.end());
  const double p50 = samples_us[samples_us.size() / 2];
  medians()[name] = p50;
  state.counters["p50_us"] = p50;
  state.counters["p90_us"] = samples_us[samples_us.size() * 9 / 10];
}

inline double micros(Steady::time_point a, Steady::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

// 4 s of 1920x1080 25 fps H.264 (a keyframe a second) with AAC.
inline const std::filesystem::path& movie() {
  static const std::filesystem::path p = player_host::mp4_fixture("bench-1080p.mp4", "4", "1920x1080");
  return p;
}

// Prints the ratio of two medians against its target, `what` padded to `width` columns.
inline void print_ratio(const char* what, const char* a, const char* b, double target, int width) {
  const auto& m = medians();
  if (!m.count(a) || !m.count(b) || m.at(b) <= 0) {
    std::printf("%-*s not measured\n", width, what);
    return;
  }
  const double r = m.at(a) / m.at(b);
  std::printf("%-*s %9.1f us / %9.1f us = %5.2fx (target <= %.1fx) %s\n", width, what, m.at(a), m.at(b), r, target,
              r <= target ? "ok" : "OVER");
}

}  // namespace player_bench
