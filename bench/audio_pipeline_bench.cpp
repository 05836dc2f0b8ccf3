// Files made here on /dev/shm: 10 minutes of 48 kHz stereo AAC, and a 1080p script whose line
// changes every frame. The audio worker (150 %, three bands, dialogue boost) into the unpaced
// null output against `ffmpeg -af atempo=1.5,equalizer...,lowshelf...,equalizer... -f null -`;
// render_subtitle_slot against the subtitles filter's cost per frame (its run minus one without
// it), and an unchanged frame.
#include <benchmark/benchmark.h>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "zandrel/platform_linux/null_audio_output.h"
#include "zandrel/player_core/audio_pipeline/audio_worker.h"
#include "zandrel/player_core/subtitles/subtitle_slot.h"
#include "zandrel/source/local_file_source.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace zandrel::player_core;
using namespace std::chrono_literals;

const fs::path& folder() {
  static const fs::path dir = [] {
    fs::path d = fs::path("/dev/shm") / ("velmora-audio-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

bool run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

const std::string& aac10min() {
  static const std::string path = [] {
    const std::string p = (folder() / "music.m4a").string();
    run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
         "aevalsrc=0.3*sin(2*PI*220*t)+0.2*sin(2*PI*(1000+500*sin(t))*t)|0.3*sin(2*PI*330*t):s=48000:d=600", "-c:a",
         "aac", "-b:a", "160k", "-y", p});
    return p;
  }();
  return path;
}

const char* kFfmpegChain =
    "atempo=1.5,equalizer=f=62:t=q:w=1.41421356:g=4,equalizer=f=1000:t=q:w=1.41421356:g=-3,"
    "equalizer=f=8000:t=q:w=1.41421356:g=5,lowshelf=f=155:t=s:w=1:g=-6,equalizer=f=1800:t=q:w=0.85:g=4.5";

void BM_AudioWorker150(benchmark::State& state) {
  const std::string path = aac10min();
  auto slot = std::make_shared<EqualizerSlot>();
  AudioEqualizerSettings eq;
  eq.enabled = true;
  eq.dialogue_boost = true;
  eq.bands_db[1] = 4, eq.bands_db[5] = -3, eq.bands_db[8] = 5;
  store_equalizer_settings(*slot, eq);
  for (auto _ : state) {
    auto generation = std::make_shared<GenerationCounter>();
    auto out = std::make_unique<zandrel::platform_linux::NullAudioOutput>(
        zandrel::platform_linux::NullAudioOutput::Options{{48000, 2}, nullptr, 10ms, false, ""});
    AudioStartParams params;
    params.speed = 150;
    params.start_paused = true;
    auto source = zandrel::open_local_file(path, zandrel::CancelToken()).value();
    auto started = AudioWorker::start(source, std::nullopt, std::move(out), params, slot, generation);
    auto& worker = *std::get<std::unique_ptr<AudioWorker>>(started);
    const uint64_t g = generation->advance();
    worker.commands().push(WorkerCommand{WorkerCommand::Kind::Seek, true, 0, g, std::nullopt});
    worker.controls().paused.store(false);
    for (;;) {
      auto e = worker.events().recv_timeout(600s);
      if (!e || std::holds_alternative<audio_event::EndOfStream>(*e) || std::holds_alternative<audio_event::Error>(*e))
        break;
    }
    worker.stop();
  }
}
BENCHMARK(BM_AudioWorker150)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_FfmpegAtempoChain(benchmark::State& state) {
  const std::string path = aac10min();
  for (auto _ : state)
    run({"ffmpeg", "-v", "error", "-threads", "1", "-i", path, "-af", kFfmpegChain, "-f", "null", "-"});
}
BENCHMARK(BM_FfmpegAtempoChain)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// 300 frames at 30 fps, a new line on every frame.
const std::string& changing_script() {
  static const std::string script = [] {
    std::string s =
        "[Script Info]\nScriptType: v4.00+\nPlayResX: 1920\nPlayResY: 1080\n\n[V4+ Styles]\nFormat: Name, Fontname, "
        "Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, "
        "ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, "
        "Encoding\nStyle: Default,DejaVu Sans,64,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,3,"
        "1,2,40,40,60,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
    for (int i = 0; i < 300; ++i) {
      const int start = i * 100 / 3, end = (i + 1) * 100 / 3;
      char line[256];
      std::snprintf(line, sizeof line,
                    "Dialogue: 0,0:00:%02d.%02d,0:00:%02d.%02d,Default,,0,0,0,,Line number %d of the test\n",
                    start / 100, start % 100, end / 100, end % 100, i);
      s += line;
    }
    std::ofstream(folder() / "changing.ass") << s;
    return s;
  }();
  return script;
}

void BM_RenderSlotChangingLine(benchmark::State& state) {
  auto source = std::make_shared<const SubtitleRenderSource>(GeneratedScript{changing_script()});
  for (auto _ : state) {
    SubtitleRenderState slot;
    for (int i = 0; i < 300; ++i)
      benchmark::DoNotOptimize(
          render_subtitle_slot(slot, source, i * 1000 / 30 + 5, 1920, 1080, SlotParams{0, 1.0, 1.0, false}));
  }
  // Real time over frames: seconds per frame (the console shows it scaled, as "239us").
  state.counters["s_per_frame"] = benchmark::Counter(300.0 * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RenderSlotChangingLine)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_RenderSlotUnchanged(benchmark::State& state) {
  auto source = std::make_shared<const SubtitleRenderSource>(GeneratedScript{changing_script()});
  SubtitleRenderState slot;
  render_subtitle_slot(slot, source, 5, 1920, 1080, SlotParams{0, 1.0, 1.0, false});
  for (auto _ : state)
    benchmark::DoNotOptimize(render_subtitle_slot(slot, source, 5, 1920, 1080, SlotParams{0, 1.0, 1.0, false}));
}
BENCHMARK(BM_RenderSlotUnchanged)->Unit(benchmark::kMicrosecond);

void BM_FfmpegSubtitlesFilter(benchmark::State& state) {
  changing_script();
  const std::string ass = (folder() / "changing.ass").string();
  for (auto _ : state)
    run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=black:s=1920x1080:r=30:d=10", "-vf",
         "format=rgb24,subtitles=" + ass, "-f", "null", "-"});
}
BENCHMARK(BM_FfmpegSubtitlesFilter)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_FfmpegWithoutSubtitles(benchmark::State& state) {
  for (auto _ : state)
    run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=black:s=1920x1080:r=30:d=10", "-vf", "format=rgb24", "-f",
         "null", "-"});
}
BENCHMARK(BM_FfmpegWithoutSubtitles)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
