// 20 s of 1080p30 H.264 + AAC made on /dev/shm, played through a whole session: the real
// workers, the presenter on a stepped host with the recording renderer, and the null output on a
// manual pacing clock. Time is not real: the host ticks as soon as a decoded picture waits, and
// each tick moves the pacing clock (and so the sound) on by one frame, so the run goes as fast as
// the session delivers pictures, and nothing is ever late. Against `ffmpeg -threads N -i f -f
// null -` on the same file, N = 1 (what the session's software decoder uses) and N = all cores.
// Counters: frames per second, sync p99 (|presented pts - (output clock + delay)|, ms), start-up
// (session_start) and first picture (start to the first presented frame), dropped frames.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "zandrel/platform_linux/null_audio_output.h"
#include "zandrel/player_core/session/session.h"
#include "zandrel/source/local_file_source.h"
#include "zandrel/test_support/recording_live_renderer.h"
#include "zandrel/test_support/stepped_presenter_host.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace pl = zandrel::platform_linux;
using namespace zandrel::player_core;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

const fs::path& folder() {
  static const fs::path dir = [] {
    fs::path d = fs::path("/dev/shm") / ("velmora-session-bench-" + std::to_string(::getpid()));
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

const std::string& movie() {
  static const std::string path = [] {
    const std::string p = (folder() / "movie.mp4").string();
    run({"ffmpeg",
         "-v",
         "error",
         "-f",
         "lavfi",
         "-i",
         "testsrc2=size=1920x1080:rate=30",
         "-f",
         "lavfi",
         "-i",
         "sine=frequency=440:sample_rate=48000",
         "-t",
         "20",
         "-c:v",
         "libx264",
         "-preset",
         "veryfast",
         "-g",
         "60",
         "-pix_fmt",
         "yuv420p",
         "-c:a",
         "aac",
         "-b:a",
         "160k",
         "-y",
         p});
    return p;
  }();
  return path;
}

class PacingNow final : public MonotonicClock {
 public:
  explicit PacingNow(std::shared_ptr<pl::ManualPacingClock> c) : c_(std::move(c)) {}
  MonoInstant now() const override { return c_->now(); }

 private:
  std::shared_ptr<pl::ManualPacingClock> c_;
};

template <class P>
void spin_until(P pred) {
  while (!pred()) std::this_thread::yield();
}

void BM_SessionPlayback(benchmark::State& state) {
  const std::string path = movie();
  constexpr auto kFrame = std::chrono::nanoseconds(33'333'333);
  std::vector<double> sync;
  double start_ms = 0, first_ms = 0;
  uint64_t dropped = 0, frames = 0;
  for (auto _ : state) {
    auto pacing = std::make_shared<pl::ManualPacingClock>();
    const auto origin = pacing->now();
    PacingNow now(pacing);
    auto renderer = std::make_shared<zandrel::test_support::RecordingLiveRenderer>();
    auto host_box = std::make_unique<zandrel::test_support::SteppedPresenterHost>(pacing, kFrame);
    auto* host = host_box.get();
    auto out = std::make_unique<pl::NullAudioOutput>(pl::NullAudioOutput::Options{{48000, 2}, pacing, 10ms, false, ""});
    auto* output = out.get();
    SessionStartInputs in;
    in.source = zandrel::open_local_file(path, zandrel::CancelToken()).value();
    in.width = 1920;
    in.height = 1080;
    in.presenter_host = std::move(host_box);
    in.audio_output = std::move(out);
    in.presenter_clock = &now;
    in.renderer_factory =
        [renderer](const LiveRendererRequest&) -> zandrel::media::Result<CreatedLiveRenderer, RenderError> {
      return CreatedLiveRenderer{renderer, nullptr};
    };
    const auto t0 = Steady::now();
    auto started = session_start(std::move(in));
    if (!started) {
      state.SkipWithError(started.error().c_str());
      return;
    }
    auto session = std::move(started.value());
    start_ms = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
    bool ended = false;
    bool first = false;
    while (!ended) {
      // A picture waits (or the video has ended), and the output holds this frame's sound.
      spin_until([&] {
        while (auto e = session_next_worker_event(*session))
          if (std::holds_alternative<event::VideoEnded>(*e)) ended = true;
        const bool audio_ready = session_start_pending(*session) || output->queued_frames() >= 1600 ||
                                 session->clock->audio_ended_generation() == session_generation(*session);
        return ended || (audio_ready && session->video->frames().core()->ready_to_receive());
      });
      if (ended) break;
      pacing->advance(kFrame);
      // The output renders whole 10 ms periods: wait for the last one that has begun.
      output->wait_rendered(origin + (pacing->now() - origin) / 10ms * 10ms);
      host->tick();
      const auto shown = session_presented_position(*session);
      if (shown && !first) {
        first = true;
        first_ms = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
      }
      const auto audio = output->clock_handle()->position_ms(pacing->now() + kFrame, session_generation(*session));
      if (shown && audio)
        sync.push_back(std::abs(static_cast<double>(*shown - (*audio + session->clock->audio_delay_ms()))));
    }
    dropped += session->stats->dropped_frames.load();
    frames += renderer->pushed_pts().size();
    session_shutdown(*session);
  }
  std::sort(sync.begin(), sync.end());
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["sync_p99_ms"] = sync.empty() ? -1 : sync[std::min(sync.size() - 1, sync.size() * 99 / 100)];
  state.counters["startup_ms"] = start_ms;
  state.counters["first_picture_ms"] = first_ms;
  state.counters["dropped"] = static_cast<double>(dropped);
}
BENCHMARK(BM_SessionPlayback)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_FfmpegNull(benchmark::State& state) {
  const std::string path = movie();
  const std::string threads = std::to_string(state.range(0) == 0 ? std::thread::hardware_concurrency() : 1);
  for (auto _ : state) run({"ffmpeg", "-v", "error", "-threads", threads, "-i", path, "-f", "null", "-"});
  state.counters["fps"] =
      benchmark::Counter(600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// 1: one decoding thread, as the session's decoder; 0: all cores.
BENCHMARK(BM_FfmpegNull)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
