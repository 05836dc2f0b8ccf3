// The audio output's cost and its clock's read time.
// - CPU time of 60 s of 48 kHz stereo (a 1 kHz sine) through PulseAudioOutput, written the way
//   a writer would (what fits, a pause when full), against pacat playing the same samples as float32le, once at the
//   same 20 ms target latency and once at pacat's own; both into a null sink of a private server, one after the other.
//   The null sink plays in real time, so each run takes the whole minute (ZANDREL_AUDIO_BENCH_SECONDS shortens it).
//   Target: ours <= 1.5 x pacat.
// - p99 of one clock read while the rendering side publishes clock samples as fast as it can,
//   against a relaxed atomic load of a word another thread stores to as fast as it can; each read
//   timed on its own (fenced time-stamp counter), and as the mean of batches of 16 unfenced reads.
//   Target: <= 5 x.
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <x86intrin.h>

#include "common/pulse_server.h"
#include "zandrel/platform_linux/pulse_audio_output.h"

extern char** environ;

namespace {

namespace pl = zandrel::platform_linux;
namespace ts = testing_support;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

double seconds_to_play() {
  const char* s = std::getenv("ZANDREL_AUDIO_BENCH_SECONDS");
  const double v = s ? std::atof(s) : 60.0;
  return v > 0 ? v : 60.0;
}

// How long the writer waits when the output is full (ZANDREL_AUDIO_BENCH_WRITER_PAUSE_MS, 10 by
// default: half the device's target latency, with 200 ms queued).
std::chrono::milliseconds writer_pause() {
  const char* s = std::getenv("ZANDREL_AUDIO_BENCH_WRITER_PAUSE_MS");
  const int v = s ? std::atoi(s) : 10;
  return std::chrono::milliseconds(v > 0 ? v : 10);
}

double cpu_ms(const rusage& u) {
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

double process_cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return cpu_ms(u);
}

std::vector<float> sine(size_t frames) {
  std::vector<float> s(frames * 2);
  for (size_t f = 0; f < frames; ++f)
    s[2 * f] = s[2 * f + 1] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * static_cast<double>(f) / 48000));
  return s;
}

// CPU time of this process's threads of that name so far.
double threads_cpu_ms(const std::string& name) {
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    total += static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return total;
}

// Our output: writes what fits in blocks of 20 ms, pauses when full, then waits until the clock
// has reached the end. The process's CPU time over the whole run, and
// the rendering thread's alone.
double ours_cpu_ms(ts::PulseServer& server, const std::vector<float>& samples, double& wall_s, double& loop_ms) {
  const double before = process_cpu_ms();
  const auto t0 = Steady::now();
  {
    pl::PulseAudioOutput out(server.server());
    if (!std::holds_alternative<pl::AudioFormat>(out.open_running())) return -1;
    out.reset(0, 1);
    size_t at = 0;
    while (at < samples.size()) {
      const size_t n = std::min<size_t>(1920, samples.size() - at);
      const size_t took = out.write(samples.data() + at, n, static_cast<int64_t>(at / 96), 1);
      at += took;
      if (took == 0) std::this_thread::sleep_for(writer_pause());
    }
    const int64_t end_ms = static_cast<int64_t>(samples.size() / 96);
    const auto clock = out.clock_handle();
    while (clock->position_ms(Steady::now(), 1).value_or(end_ms) < end_ms - 30) std::this_thread::sleep_for(10ms);
    loop_ms = threads_cpu_ms("zandrel-wasapi");
  }
  wall_s = std::chrono::duration<double>(Steady::now() - t0).count();
  return process_cpu_ms() - before;
}

// pacat reading the same samples from a file; its own CPU time.
double pacat_cpu_ms(ts::PulseServer& server, const std::string& file, const std::vector<std::string>& extra,
                    double& wall_s) {
  std::vector<std::string> argv = {"/usr/bin/pacat", "--format=float32le", "--rate=48000", "--channels=2", "-d",
                                   "bench_sink"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  for (const auto& [k, v] : server.environment()) env_text.push_back(k + "=" + v);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const auto t0 = Steady::now();
  const int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return -1;
  int status = 0;
  rusage u{};
  ::wait4(pid, &status, 0, &u);
  wall_s = std::chrono::duration<double>(Steady::now() - t0).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? cpu_ms(u) : -1;
}

void BM_OutputCpuAgainstPacat(benchmark::State& state) {
  ts::PulseServer server{{{"bench_sink", 48000, 2}}};
  if (!server.waitReady()) {
    state.SkipWithError("no private sound server");
    return;
  }
  const auto frames = static_cast<size_t>(seconds_to_play() * 48000);
  const auto samples = sine(frames);
  const std::string file = "/dev/shm/velmora-audio-output-bench-" + std::to_string(::getpid()) + ".raw";
  {
    std::ofstream f(file, std::ios::binary);
    f.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
  }
  for (auto _ : state) {
    double ours_wall = 0, pacat20_wall = 0, pacat_wall = 0, loop = 0;
    const double ours = ours_cpu_ms(server, samples, ours_wall, loop);
    const double pacat20 = pacat_cpu_ms(server, file, {"--latency-msec=20"}, pacat20_wall);
    const double pacat = pacat_cpu_ms(server, file, {}, pacat_wall);
    if (ours < 0 || pacat20 < 0 || pacat < 0) {
      state.SkipWithError("a run failed");
      break;
    }
    state.counters["ours_cpu_ms"] = ours;
    state.counters["ours_loop_thread_cpu_ms"] = loop;
    state.counters["loop_thread_ratio_to_pacat20"] = loop / std::max(pacat20, 0.001);
    state.counters["writer_pause_ms"] = static_cast<double>(writer_pause().count());
    state.counters["pacat20_cpu_ms"] = pacat20;
    state.counters["pacat_cpu_ms"] = pacat;
    state.counters["ratio_to_pacat20"] = ours / std::max(pacat20, 0.001);
    state.counters["ratio_to_pacat"] = ours / std::max(pacat, 0.001);
    state.counters["ours_wall_s"] = ours_wall;
    state.counters["pacat20_wall_s"] = pacat20_wall;
  }
  std::remove(file.c_str());
}
BENCHMARK(BM_OutputCpuAgainstPacat)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

constexpr int kReads = 2'000'000;

double percentile(std::vector<double>& v, size_t per_mille) {
  std::sort(v.begin(), v.end());
  return v[v.size() * per_mille / 1000];
}

// Each read timed on its own by the time-stamp counter (fenced on both sides), in nanoseconds
// by the counter's rate measured over the whole run; the fences' own cost is in both loops alike.
template <class Read>
std::vector<double> time_each_read(Read read) {
  std::vector<uint64_t> ticks(kReads);
  const auto t0 = Steady::now();
  const uint64_t c0 = __rdtsc();
  for (int i = 0; i < kReads; ++i) {
    _mm_lfence();
    const uint64_t a = __rdtsc();
    _mm_lfence();
    read();
    _mm_lfence();
    const uint64_t b = __rdtsc();
    ticks[static_cast<size_t>(i)] = b - a;
  }
  const uint64_t c1 = __rdtsc();
  const double ns_per_tick = std::chrono::duration<double, std::nano>(Steady::now() - t0).count() /
                             static_cast<double>(std::max<uint64_t>(c1 - c0, 1));
  std::vector<double> out(ticks.size());
  for (size_t i = 0; i < ticks.size(); ++i) out[i] = static_cast<double>(ticks[i]) * ns_per_tick;
  return out;
}

// Nanoseconds per read over batches of 16 reads timed by the steady clock: no fences between the
// reads, so a loop of plain loads mostly hits its cache line.
template <class Read>
std::vector<double> time_batches(Read read) {
  constexpr int kBatch = 16;
  std::vector<double> out;
  out.reserve(kReads / kBatch);
  for (int b = 0; b < kReads / kBatch; ++b) {
    const auto t0 = Steady::now();
    for (int i = 0; i < kBatch; ++i) read();
    out.push_back(std::chrono::duration<double, std::nano>(Steady::now() - t0).count() / kBatch);
  }
  return out;
}

struct Reads {
  std::vector<double> each;
  std::vector<double> batched;
  double writes_per_s = 0;
};

// `read` timed both ways while `write` runs as fast as it can on a thread of its own.
template <class Read, class Write>
Reads under_writer(Read read, Write write) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> writes{0};
  const auto t0 = Steady::now();
  std::thread writer([&] {
    uint64_t n = 0;
    while (!stop.load(std::memory_order_relaxed)) write(n++);
    writes.store(n);
  });
  Reads r;
  r.each = time_each_read(read);
  r.batched = time_batches(read);
  stop.store(true);
  writer.join();
  r.writes_per_s = static_cast<double>(writes.load()) / std::chrono::duration<double>(Steady::now() - t0).count();
  return r;
}

void BM_ClockReadUnderAWriter(benchmark::State& state) {
  for (auto _ : state) {
    // The render side publishing a clock sample for every one-frame buffer.
    auto shared = std::make_shared<pl::AudioShared>();
    auto [tx, rx] = zandrel::bounded_channel<pl::AudioFormat>(1);
    pl::AudioRenderer renderer(shared, pl::AudioRingConsumer(std::make_shared<pl::AudioSampleRing>()), std::move(tx));
    renderer.on_format(48000, 2);
    shared->playing.store(true);
    const pl::AudioOutputClock clock(shared);
    const auto now = Steady::now();
    int64_t sink = 0;
    float buffer[2];
    auto clock_reads = under_writer([&] { sink += clock.position_ms(now, 1).value_or(-1); },
                                    [&](uint64_t n) { renderer.render(buffer, 1, 1'000'000'000 + n * 20833); });

    std::atomic<uint64_t> word{0};
    auto loads = under_writer([&] { sink += static_cast<int64_t>(word.load(std::memory_order_relaxed)); },
                              [&](uint64_t n) { word.store(n, std::memory_order_relaxed); });
    benchmark::DoNotOptimize(sink);

    const double each = percentile(clock_reads.each, 990);
    const double each_load = percentile(loads.each, 990);
    const double batched = percentile(clock_reads.batched, 990);
    const double batched_load = percentile(loads.batched, 990);
    state.counters["clock_p99_ns"] = each;
    state.counters["clock_p50_ns"] = percentile(clock_reads.each, 500);
    state.counters["load_p99_ns"] = each_load;
    state.counters["load_p50_ns"] = percentile(loads.each, 500);
    state.counters["ratio_p99"] = each / std::max(each_load, 0.001);
    state.counters["batched_clock_p99_ns"] = batched;
    state.counters["batched_load_p99_ns"] = batched_load;
    state.counters["batched_ratio_p99"] = batched / std::max(batched_load, 0.001);
    state.counters["samples_published_per_s"] = clock_reads.writes_per_s;
  }
}
BENCHMARK(BM_ClockReadUnderAWriter)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
