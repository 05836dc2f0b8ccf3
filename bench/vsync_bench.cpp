// How late the vsync thread wakes against its own deadlines at 60 Hz (a visible window, a display
// answering 60 Hz, the real clock and sleeper), beside a bare loop of absolute clock_nanosleep to
// 60 Hz, run at the same time (half a period apart) so that the machine's load meets both alike; the
// counters give each one's p50 and p99 in microseconds and the ratio of the p99s (target <= 1.2).
#include <algorithm>
#include <benchmark/benchmark.h>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <time.h>
#include <vector>

#include "zandrel/platform_linux/vsync_source.h"

namespace {

namespace pl = zandrel::platform_linux;
constexpr uint64_t kPeriod = 16'666'667;
constexpr size_t kTicks = 1200;  // 20 s

class Visible final : public pl::VsyncSurface {
 public:
  uint32_t window() const override { return 1; }
  int32_t state() override { return pl::kWindowVisible; }
};

// Each tick's wake-up time against the deadline the thread slept to, by the thread's own rule;
// meanwhile the bare loop runs on a thread of its own, half a period out of phase.
void measure(std::vector<double>& vsync_late, std::vector<double>& bare_late) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<uint64_t> woke;
  pl::VsyncEnvironment env;
  env.query_display = [](uint32_t, pl::NativeDisplayInfo& info) {
    info.refresh_hz = 60.0;
    return true;
  };
  pl::VsyncSource source(env);
  auto err = source.vsync_start(std::make_shared<Visible>(), [&](const pl::VsyncTick& t) {
    std::lock_guard lock(m);
    woke.push_back(static_cast<uint64_t>((t.target - t.period).count()));
    cv.notify_all();
  });
  if (err) return;
  std::thread bare([&] {
    uint64_t deadline = pl::monotonic_now_ns() + kPeriod / 2;
    for (size_t i = 0; i < kTicks; ++i) {
      timespec ts{static_cast<time_t>(deadline / 1'000'000'000), static_cast<long>(deadline % 1'000'000'000)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
      }
      const uint64_t now = pl::monotonic_now_ns();
      bare_late.push_back(static_cast<double>(now - std::min(now, deadline)) / 1000.0);
      deadline = pl::next_vsync_deadline(now, deadline, kPeriod);
    }
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return woke.size() > kTicks; });
  }
  source.vsync_stop();
  bare.join();
  uint64_t deadline = pl::next_vsync_deadline(woke[0], 0, kPeriod);
  for (size_t i = 1; i < woke.size(); ++i) {
    vsync_late.push_back(static_cast<double>(woke[i] - std::min(woke[i], deadline)) / 1000.0);
    deadline = pl::next_vsync_deadline(woke[i], deadline, kPeriod);
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_VsyncTickLateness60Hz(benchmark::State& state) {
  std::vector<double> vsync, bare;
  for (auto _ : state) {
    measure(vsync, bare);
  }
  const double vsync_p99 = percentile(vsync, 0.99);
  const double bare_p99 = percentile(bare, 0.99);
  state.counters["vsync_p50_us"] = percentile(vsync, 0.5);
  state.counters["vsync_p99_us"] = vsync_p99;
  state.counters["bare_p50_us"] = percentile(bare, 0.5);
  state.counters["bare_p99_us"] = bare_p99;
  state.counters["p99_ratio"] = bare_p99 > 0 ? vsync_p99 / bare_p99 : 0;
  state.counters["ticks"] = static_cast<double>(vsync.size());
}
BENCHMARK(BM_VsyncTickLateness60Hz)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
