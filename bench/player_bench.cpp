// The exported player through the dlopen-ed test library, as a host program drives it, each
// against the bare work underneath it, in one run:
//  - begin_stop + wait on an idle player against one send and reply over two channels to a thread;
//  - releasing a playing 1080p player (stepped test surface) against session_shutdown of a bare
//    session playing the same file on the same kind of host;
//  - load to Ready of a local MP4, and of the same file over nginx, against avformat_open_input +
//    avformat_find_stream_info of it in this process.
// Each figure is the median of single timed operations; the ratios are printed at the end.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "http_peer/http_peer.h"
#include "player_bench_support.h"
#include "player_host.h"
#include "zandrel/platform_linux/null_audio_output.h"
#include "zandrel/player_core/session/session.h"
#include "zandrel/shared/channel.h"
#include "zandrel/source/local_file_source.h"
#include "zandrel/test_support/recording_live_renderer.h"
#include "zandrel/test_support/stepped_presenter_host.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

namespace fs = std::filesystem;
namespace pc = zandrel::player_core;
using namespace player_host;
using namespace player_bench;

// ---- 1: stop of an idle player ----

void BM_IdlePlayerBeginStopWait(benchmark::State& state) {
  RecordingListener l;
  auto p = Player::create(l);
  std::vector<double> samples;
  for (auto _ : state) {
    const auto t0 = Steady::now();
    auto t = p.begin_stop();
    t.wait();
    const auto t1 = Steady::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    samples.push_back(micros(t0, t1));
  }
  report(state, "stop", samples);
}
BENCHMARK(BM_IdlePlayerBeginStopWait)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_ChannelSendAndReply(benchmark::State& state) {
  auto [to_worker, requests] = zandrel::bounded_channel<int>(16);
  auto [to_caller, replies] = zandrel::bounded_channel<int>(1);
  std::thread worker([requests = std::move(requests), to_caller = std::move(to_caller)] {
    while (auto v = requests.recv()) to_caller.send(*v);
  });
  std::vector<double> samples;
  int n = 0;
  for (auto _ : state) {
    const auto t0 = Steady::now();
    to_worker.send(++n);
    benchmark::DoNotOptimize(replies.recv());
    const auto t1 = Steady::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    samples.push_back(micros(t0, t1));
  }
  to_worker.reset();
  worker.join();
  report(state, "channels", samples);
}
BENCHMARK(BM_ChannelSendAndReply)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

// ---- 2: release while playing ----

// Both sides are released in the same steady state: the decoder has filled its queue and waits.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

bool has_state(const RecordingListener& l, pl::PlaybackState s) {
  const auto states = l.states();
  return std::find(states.begin(), states.end(), s) != states.end();
}

void BM_ReleasePlayingPlayer(benchmark::State& state) {
  const auto& path = movie();
  std::vector<double> samples;
  for (auto _ : state) {
    Rig rig;
    RecordingListener l;
    auto p = rig.new_player(l);
    if (describe(rig.attach_surface(p, surface_options(1920, 1080))) != "none" ||
        describe(p.load(path.string())) != "none") {
      state.SkipWithError("attach or load failed");
      return;
    }
    // The rig's clock moves in 25 ms steps until the player plays and a picture was shown.
    for (int i = 0; i < 4000 && !(has_state(l, pl::PlaybackState::Playing) && rig.surface().shown_pts); ++i) {
      const size_t calls = l.size();
      rig.advance(25);
      l.wait_for([&](const std::vector<Call>& c) { return c.size() > calls; }, std::chrono::milliseconds(5));
    }
    if (!rig.surface().shown_pts) {
      state.SkipWithError("the player did not start playing");
      return;
    }
    settle();
    const auto t0 = Steady::now();
    p.release();
    const auto t1 = Steady::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    samples.push_back(micros(t0, t1));
  }
  report(state, "release", samples);
}
BENCHMARK(BM_ReleasePlayingPlayer)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

class PacingNow final : public pc::MonotonicClock {
 public:
  explicit PacingNow(std::shared_ptr<zandrel::platform_linux::ManualPacingClock> c) : c_(std::move(c)) {}
  pc::MonoInstant now() const override { return c_->now(); }

 private:
  std::shared_ptr<zandrel::platform_linux::ManualPacingClock> c_;
};

void BM_SessionShutdownPlaying(benchmark::State& state) {
  const auto& path = movie();
  constexpr auto kFrame = std::chrono::milliseconds(40);
  std::vector<double> samples;
  for (auto _ : state) {
    auto pacing = std::make_shared<zandrel::platform_linux::ManualPacingClock>();
    PacingNow now(pacing);
    auto renderer = std::make_shared<zandrel::test_support::RecordingLiveRenderer>();
    auto host_box = std::make_unique<zandrel::test_support::SteppedPresenterHost>(pacing, kFrame);
    auto* host = host_box.get();
    pc::SessionStartInputs in;
    in.source = zandrel::open_local_file(path.string(), zandrel::CancelToken()).value();
    in.width = 1920;
    in.height = 1080;
    in.presenter_host = std::move(host_box);
    in.presenter_clock = &now;
    in.renderer_factory =
        [renderer](const pc::LiveRendererRequest&) -> zandrel::media::Result<pc::CreatedLiveRenderer, pc::RenderError> {
      return pc::CreatedLiveRenderer{renderer, nullptr};
    };
    auto started = pc::session_start(std::move(in));
    if (!started) {
      state.SkipWithError(started.error().c_str());
      return;
    }
    auto session = std::move(started.value());
    // Frame by frame until a picture was shown, as the player's presenter ticks.
    const auto give_up = Steady::now() + std::chrono::seconds(30);
    while (!pc::session_presented_position(*session) && Steady::now() < give_up) {
      while (pc::session_next_worker_event(*session)) {
      }
      if (!session->video->frames().core()->ready_to_receive()) {
        std::this_thread::yield();
        continue;
      }
      pacing->advance(kFrame);
      host->tick();
    }
    if (!pc::session_presented_position(*session)) {
      state.SkipWithError("the session showed no picture");
      return;
    }
    settle();
    const auto t0 = Steady::now();
    pc::session_shutdown(*session);
    const auto t1 = Steady::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    samples.push_back(micros(t0, t1));
  }
  report(state, "shutdown", samples);
}
BENCHMARK(BM_SessionShutdownPlaying)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

// ---- 3: load to Ready ----

const testing_support::NginxPeer& nginx() {
  static testing_support::TempDir root("player-bench-nginx");
  static const testing_support::NginxPeer peer = [] {
    fs::copy_file(movie(), root.path() / "movie.mp4");
    return testing_support::NginxPeer(root.path());
  }();
  return peer;
}

std::string locator(int64_t over_http) { return over_http ? nginx().url("/movie.mp4") : movie().string(); }

void BM_PlayerLoadToReady(benchmark::State& state) {
  const std::string uri = locator(state.range(0));
  std::vector<double> samples;
  for (auto _ : state) {
    RecordingListener l;
    auto p = Player::create(l);
    if (!l.wait_state(pl::PlaybackState::Idle)) {
      state.SkipWithError("no start");
      return;
    }
    const auto t0 = Steady::now();
    const auto error = p.load(uri);
    const auto ready = !error && l.wait_state(pl::PlaybackState::Ready);
    const auto t1 = Steady::now();
    if (!ready) {
      state.SkipWithError(("no Ready: " + joined(l.described())).c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    samples.push_back(micros(t0, t1));
  }
  report(state, state.range(0) ? "load_http" : "load_file", samples);
}
BENCHMARK(BM_PlayerLoadToReady)->Arg(0)->Arg(1)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_AvformatOpenAndFindStreamInfo(benchmark::State& state) {
  const std::string uri = locator(state.range(0));
  avformat_network_init();
  std::vector<double> samples;
  for (auto _ : state) {
    AVFormatContext* ctx = nullptr;
    const auto t0 = Steady::now();
    const bool ok =
        avformat_open_input(&ctx, uri.c_str(), nullptr, nullptr) == 0 && avformat_find_stream_info(ctx, nullptr) >= 0;
    const auto t1 = Steady::now();
    avformat_close_input(&ctx);
    if (!ok) {
      state.SkipWithError("avformat could not open the file");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    samples.push_back(micros(t0, t1));
  }
  report(state, state.range(0) ? "avformat_http" : "avformat_file", samples);
}
BENCHMARK(BM_AvformatOpenAndFindStreamInfo)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nmedians, player against the bare work:\n");
  print_ratio("begin_stop+wait / channel send+reply", "stop", "channels", 2.0, 44);
  print_ratio("release playing / session_shutdown", "release", "shutdown", 1.2, 44);
  print_ratio("load to Ready / avformat open+info (file)", "load_file", "avformat_file", 1.3, 44);
  print_ratio("load to Ready / avformat open+info (nginx)", "load_http", "avformat_http", 1.3, 44);
  return 0;
}
