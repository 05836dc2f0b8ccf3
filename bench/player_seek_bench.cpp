// A seek through the exported player of the dlopen-ed test library, as a host program makes one,
// against the bare work underneath it, in one run:
//  - seek (Fast) on a playing 1080p MP4 on the stepped test surface, from the call to the
//    listener's SeekCompleted;
//  - av_seek_frame to the same targets and decoding to the next picture, on an input and a
//    decoder (FFmpeg's default threading, as the player's) opened once beforehand in-process.
// Each figure is the median of single timed seeks; the ratio is printed at the end.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "player_bench_support.h"
#include "player_host.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

namespace fs = std::filesystem;
using namespace player_host;
using namespace player_bench;

// Both sides seek after the same idle pause (the player needs it to fill its queue): seeks back to
// back would time the bare work with its caches and clock speed still warm from the last one.
constexpr auto kIdleBeforeSeek = std::chrono::milliseconds(150);

// Targets in every GOP, never two in a row in the same one.
constexpr int64_t kTargets[] = {2600, 600, 3400, 1400, 2200, 200, 3800, 1800};

bool is_seek_completed(const pl::PlayerEvent& e) {
  return std::holds_alternative<pl::PlayerEvent::SeekCompleted>(e.value);
}

void BM_PlayerSeekToSeekCompleted(benchmark::State& state) {
  Rig rig;
  RecordingListener l;
  auto p = rig.new_player(l);
  if (describe(rig.attach_surface(p, surface_options(1920, 1080))) != "none" ||
      describe(p.load(movie().string())) != "none") {
    state.SkipWithError("attach or load failed");
    return;
  }
  // The rig's clock moves in 25 ms steps until the player plays and a picture was shown.
  for (int i = 0; i < 4000 && !rig.surface().shown_pts; ++i) {
    const size_t calls = l.size();
    rig.advance(25);
    l.wait_for([&](const std::vector<Call>& c) { return c.size() > calls; }, std::chrono::milliseconds(5));
  }
  if (!rig.surface().shown_pts) {
    state.SkipWithError("the player did not start playing");
    return;
  }
  std::vector<double> samples;
  size_t n = 0;
  for (auto _ : state) {
    // Each seek starts from the same steady state: the decoder has filled its queue and waits.
    std::this_thread::sleep_for(kIdleBeforeSeek);
    const size_t from = l.size();
    const auto t0 = Steady::now();
    Status st;
    api().hostbind_player_fn_method_player_seek(p.ref(), kTargets[n++ % std::size(kTargets)],
                                                value_buf(pl::SeekMode::Fast), &st);
    const bool done = st.code() == 0 && l.wait_event(is_seek_completed, from).has_value();
    const auto t1 = Steady::now();
    if (!done) {
      state.SkipWithError(("no SeekCompleted: " + joined(l.described())).c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    samples.push_back(micros(t0, t1));
  }
  report(state, "player", samples);
}
BENCHMARK(BM_PlayerSeekToSeekCompleted)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

void BM_AvSeekFrameAndDecodeNextPicture(benchmark::State& state) {
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, movie().c_str(), nullptr, nullptr) != 0 ||
      avformat_find_stream_info(fmt, nullptr) < 0) {
    state.SkipWithError("avformat could not open the file");
    return;
  }
  const AVCodec* codec = nullptr;
  const int vs = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  AVCodecContext* ctx = vs >= 0 ? avcodec_alloc_context3(codec) : nullptr;
  if (!ctx || avcodec_parameters_to_context(ctx, fmt->streams[vs]->codecpar) < 0 ||
      avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    state.SkipWithError("no video decoder");
    return;
  }
  const AVRational tb = fmt->streams[vs]->time_base;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<double> samples;
  size_t n = 0;
  bool failed = false;
  for (auto _ : state) {
    const int64_t target = kTargets[n++ % std::size(kTargets)];
    std::this_thread::sleep_for(kIdleBeforeSeek);
    const auto t0 = Steady::now();
    bool got = av_seek_frame(fmt, vs, av_rescale_q(target, AVRational{1, 1000}, tb), AVSEEK_FLAG_BACKWARD) >= 0;
    avcodec_flush_buffers(ctx);
    bool picture = false;
    while (got && !picture) {
      if (av_read_frame(fmt, pkt) < 0) {
        avcodec_send_packet(ctx, nullptr);
        picture = avcodec_receive_frame(ctx, frame) == 0;
        break;
      }
      if (pkt->stream_index == vs) {
        avcodec_send_packet(ctx, pkt);
        picture = avcodec_receive_frame(ctx, frame) == 0;
      }
      av_packet_unref(pkt);
    }
    const auto t1 = Steady::now();
    av_frame_unref(frame);
    if (!picture) {
      failed = true;
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    samples.push_back(micros(t0, t1));
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  avformat_close_input(&fmt);
  if (failed) {
    state.SkipWithError("no picture after a seek");
    return;
  }
  report(state, "anchor", samples);
}
BENCHMARK(BM_AvSeekFrameAndDecodeNextPicture)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nmedians, player against the bare work:\n");
  print_ratio("seek to SeekCompleted / av_seek_frame + next picture", "player", "anchor", 1.2, 52);
  return 0;
}
