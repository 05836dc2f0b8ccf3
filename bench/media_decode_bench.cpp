// Decoding a 1080p30 H.264 + AAC file of 10 s through our FFmpeg input and decoders, in the
// same run as the ffmpeg program doing the same work with the same thread count (one: our
// decoder keeps FFmpeg's default), from a file on tmpfs and over HTTP from nginx through the
// block cache. Each benchmark reports its time and "ratio" = ffmpeg's time / ours (goals:
// video local >= 0.9, video HTTP >= 0.8, audio decode + resample to 48 kHz >= 0.9).
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "http_peer/http_peer.h"
#include "zandrel/media_ffmpeg/audio_decoder.h"
#include "zandrel/media_ffmpeg/video_decoder.h"
#include "zandrel/source/local_file_source.h"
#include "zandrel/source/locator.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace zandrel;
using namespace zandrel::media;

double run_seconds(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", 0, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", 0, 0);
  const auto t0 = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) std::abort();
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct World {
  fs::path dir;
  fs::path file;
  std::unique_ptr<testing_support::NginxPeer> nginx;
  std::string url;
  World() {
    std::string pattern = "/dev/shm/zandrel-decode-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    ::chmod(dir.c_str(), 0755);
    file = dir / "movie.mp4";
    run_seconds({"/usr/bin/ffmpeg",
                 "-nostdin",
                 "-v",
                 "error",
                 "-f",
                 "lavfi",
                 "-i",
                 "testsrc2=size=1920x1080:rate=30",
                 "-f",
                 "lavfi",
                 "-i",
                 "sine=frequency=500:sample_rate=44100",
                 "-t",
                 "10",
                 "-c:v",
                 "libx264",
                 "-preset",
                 "veryfast",
                 "-pix_fmt",
                 "yuv420p",
                 "-c:a",
                 "aac",
                 "-ac",
                 "2",
                 file.string()});
    ::chmod(file.c_str(), 0644);
    // nginx's own folder beside this one on tmpfs: the movie is linked into it, not copied.
    nginx = std::make_unique<testing_support::NginxPeer>(dir, "", dir.parent_path());
    if (!nginx->error().empty()) std::abort();
    url = nginx->url("/movie.mp4");
  }
  ~World() { fs::remove_all(dir); }
};

World& world() {
  static World w;
  return w;
}

SharedSource local() { return open_local_file(world().file.string(), CancelToken()).value(); }

SharedSource http() {
  SourceCacheConfig config;
  config.max_memory_bytes = 256u << 20;
  config.block_size_bytes = 4u << 20;
  config.prefetch_blocks = 4;
  return open_media_source(config, MediaLocator{world().url, {}}, std::nullopt, nullptr, CancelToken()).value().source;
}

size_t decode_video(SharedSource source) {
  auto d = open_video_decoder_sw(std::move(source), std::string("movie.mp4"), std::nullopt);
  if (!d) std::abort();
  size_t frames = 0;
  auto drain = [&] {
    while (auto f = video_receive_frame(d->codec)) {
      if (!f.value()) break;
      ++frames;
    }
  };
  for (;;) {
    auto p = read_video_packet(d.value(), 1);
    if (!p || !p.value()) break;
    for (;;) {
      auto sent = video_send_packet(d->codec, &*p.value());
      drain();
      if (!sent || !sent.value()) break;
    }
  }
  video_send_packet(d->codec, nullptr);
  drain();
  return frames;
}

size_t decode_audio(SharedSource source) {
  auto d = open_audio_decoder_strict(std::move(source), std::string("movie.mp4"), std::nullopt);
  if (!d) std::abort();
  std::optional<AudioResampler> rs;
  std::vector<float> buf;
  size_t values = 0;
  auto drain = [&] {
    while (auto f = audio_receive_frame(d->codec)) {
      if (!f.value()) break;
      if (!rs || !resampler_matches(*rs, *f.value()->frame, d->codec))
        rs.emplace(std::move(create_resampler(*f.value()->frame, d->codec, 48000, 2).value()));
      values += resample_into(*rs, f.value()->frame.get(), buf).value();
    }
  };
  audio_flush(d->codec, 1, 0);
  for (;;) {
    auto p = read_audio_packet(d.value(), 1);
    if (!p || !p.value()) break;
    for (;;) {
      auto sent = audio_send_packet(d->codec, &*p.value());
      drain();
      if (!sent || !sent.value()) break;
    }
  }
  audio_send_packet(d->codec, nullptr);
  drain();
  if (rs) values += resample_into(*rs, nullptr, buf).value();
  return values;
}

// The program's own start and input open are measured by the same command stopped after one
// frame ("startup_s"); "ratio_net" leaves them out.
template <class F>
void compare(benchmark::State& state, F ours, std::vector<std::string> reference, const std::string& one_frame) {
  std::vector<std::string> startup = reference;
  const auto input = std::find(startup.begin(), startup.end(), "-i");
  startup.insert(input + 2, {one_frame, "1"});
  double ours_s = 0, theirs_s = 0, startup_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(ours());
    const double o = std::chrono::duration<double>(Clock::now() - t0).count();
    theirs_s += run_seconds(reference);
    startup_s += run_seconds(startup);
    ours_s += o;
    state.SetIterationTime(o);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours_s / n;
  state.counters["ffmpeg_s"] = theirs_s / n;
  state.counters["startup_s"] = startup_s / n;
  state.counters["ratio"] = theirs_s / ours_s;
  state.counters["ratio_net"] = (theirs_s - startup_s) / ours_s;
}

void BM_VideoLocal(benchmark::State& state) {
  compare(
      state, [] { return decode_video(local()); },
      {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i", world().file.string(), "-map", "0:v", "-f",
       "null", "-"},
      "-frames:v");
}
void BM_VideoHttp(benchmark::State& state) {
  compare(
      state, [] { return decode_video(http()); },
      {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i", world().url, "-map", "0:v", "-f", "null",
       "-"},
      "-frames:v");
}
void BM_AudioLocal(benchmark::State& state) {
  compare(
      state, [] { return decode_audio(local()); },
      {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", world().file.string(), "-vn", "-ar", "48000", "-ac", "2",
       "-rematrix_maxval", "1", "-f", "f32le", "-y", "/dev/null"},
      "-frames:a");
}

BENCHMARK(BM_VideoLocal)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_VideoHttp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AudioLocal)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
