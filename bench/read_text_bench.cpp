// The whole cue list of a 2-hour SubRip track in Matroska (2400 cues beside a small video
// stream), in one run:
//  - HeadlessMedia.read_text through the exports of the dlopen-ed test library, the media opened
//    once beforehand, as a host reads one track after the other;
//  - TextSubtitleExtraction.read on a player that has the same file loaded;
//  - the anchor: avformat_open_input, the other streams discarded, and av_read_frame with
//    avcodec_decode_subtitle2 until the end, each cue's text kept.
// Each figure is the median of single timed readings, each of which opens its own demuxer; the
// ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "player_bench_support.h"
#include "player_host.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

using namespace player_host;
using namespace player_bench;

constexpr int kCues = 2400;  // one every 3 s for 2 hours
constexpr int64_t kTextStream = 1;

std::string srt_time(int64_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld,%03lld", static_cast<long long>(ms / 3600000),
                static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                static_cast<long long>(ms % 1000));
  return buf;
}

// 2 hours of 32x32 video at 1 fps and the SubRip track: streams 0 and 1.
const std::filesystem::path& movie() {
  static const std::filesystem::path p = [] {
    const auto srt = publish_fixture("bench-2h.srt", [](const std::filesystem::path& to) {
      std::ofstream out(to, std::ios::binary);
      for (int i = 0; i < kCues; ++i) {
        const int64_t start = int64_t{i} * 3000 + 500;
        out << i + 1 << "\n"
            << srt_time(start) << " --> " << srt_time(start + 2200) << "\n"
            << "Line " << i << " of the <i>second</i> act,\nwith a reply on its own line.\n\n";
      }
    });
    return testing_support::ffmpegFixture(
        fixture_dir(), "bench-2h-text.mkv",
        {"-f", "lavfi", "-i", "color=c=gray:size=32x32:rate=1:d=7200", "-i", srt.string(), "-map", "0:v", "-map", "1:s",
         "-c:v", "libx264", "-preset", "ultrafast", "-c:s", "srt"});
  }();
  return p;
}

// The host's handles of a headless media and of the objects a reading needs.
struct HeadlessHandle {
  uint64_t h = 0;
  std::string error;
  explicit HeadlessHandle(const std::string& path) {
    Status st;
    const uint64_t opener = api().hostbind_player_fn_constructor_headlessmediaopen_new(&st);
    Status o;
    h = api().hostbind_player_fn_method_headlessmediaopen_open(opener, to_buf(path), &o);
    if (auto e = player_error(o, "HeadlessMediaOpen::open")) error = describe(*e), h = 0;
  }
  ~HeadlessHandle() {
    Status st;
    if (h) api().hostbind_player_fn_free_headlessmedia(h, &st);
  }
  uint64_t ref() const {
    Status st;
    return api().hostbind_player_fn_clone_headlessmedia(h, &st);
  }
};

size_t cue_count(HostbindBuffer b, Status& st, const char* call, std::string& error) {
  if (auto e = player_error(st, call)) {
    error = describe(*e);
    return 0;
  }
  return take_value<std::vector<pl::SubtitleCue>>(b).size();
}

void BM_HeadlessReadText(benchmark::State& state) {
  HeadlessHandle media(movie().string());
  if (!media.h) {
    state.SkipWithError(("open failed: " + media.error).c_str());
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    std::string error;
    const auto t0 = Steady::now();
    Status st;
    HostbindBuffer b = api().hostbind_player_fn_method_headlessmedia_read_text(media.ref(), kTextStream, &st);
    const size_t n = cue_count(b, st, "HeadlessMedia::read_text", error);
    const auto t1 = Steady::now();
    if (n != kCues) {
      state.SkipWithError(("read_text gave " + std::to_string(n) + " cues " + error).c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    samples.push_back(micros(t0, t1));
  }
  report(state, "headless", samples);
}
BENCHMARK(BM_HeadlessReadText)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_PlayerTextSubtitleExtraction(benchmark::State& state) {
  RecordingListener l;
  Player p = Player::create(l);
  if (describe(p.load(movie().string())) != "none" || !l.wait_state(pl::PlaybackState::Ready)) {
    state.SkipWithError("load failed");
    return;
  }
  Status cst;
  const uint64_t extraction = api().hostbind_player_fn_constructor_textsubtitleextraction_new(&cst);
  std::vector<double> samples;
  for (auto _ : state) {
    std::string error;
    Status c;
    const uint64_t ref = api().hostbind_player_fn_clone_textsubtitleextraction(extraction, &c);
    const auto t0 = Steady::now();
    Status st;
    HostbindBuffer b = api().hostbind_player_fn_method_textsubtitleextraction_read(
        ref, p.ref(), kTextStream, value_buf(std::optional<int64_t>()), value_buf(std::optional<int64_t>()), &st);
    const size_t n = cue_count(b, st, "TextSubtitleExtraction::read", error);
    const auto t1 = Steady::now();
    if (n != kCues) {
      state.SkipWithError(("read gave " + std::to_string(n) + " cues " + error).c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    samples.push_back(micros(t0, t1));
  }
  Status f;
  api().hostbind_player_fn_free_textsubtitleextraction(extraction, &f);
  report(state, "player", samples);
}
BENCHMARK(BM_PlayerTextSubtitleExtraction)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

// The cue texts of the track, or none when FFmpeg fails.
std::optional<std::vector<std::string>> demux_and_decode(const char* path) {
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path, nullptr, nullptr) != 0) return std::nullopt;
  const int ss = static_cast<int>(kTextStream);
  const AVCodec* codec =
      ss < static_cast<int>(fmt->nb_streams) ? avcodec_find_decoder(fmt->streams[ss]->codecpar->codec_id) : nullptr;
  AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!ctx || avcodec_parameters_to_context(ctx, fmt->streams[ss]->codecpar) < 0 ||
      avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return std::nullopt;
  }
  ctx->pkt_timebase = fmt->streams[ss]->time_base;
  for (unsigned i = 0; i < fmt->nb_streams; ++i)
    if (static_cast<int>(i) != ss) fmt->streams[i]->discard = AVDISCARD_ALL;
  std::vector<std::string> texts;
  AVPacket* pkt = av_packet_alloc();
  AVSubtitle sub;
  while (av_read_frame(fmt, pkt) >= 0) {
    int got = 0;
    if (pkt->stream_index == ss && avcodec_decode_subtitle2(ctx, &sub, &got, pkt) >= 0 && got) {
      for (unsigned r = 0; r < sub.num_rects; ++r)
        if (sub.rects[r]->ass) texts.emplace_back(sub.rects[r]->ass);
      avsubtitle_free(&sub);
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  avformat_close_input(&fmt);
  return texts;
}

void BM_DemuxAndDecodeSubtitle2(benchmark::State& state) {
  std::vector<double> samples;
  for (auto _ : state) {
    const auto t0 = Steady::now();
    const auto texts = demux_and_decode(movie().c_str());
    const auto t1 = Steady::now();
    if (!texts || texts->size() != kCues) {
      state.SkipWithError("the anchor did not read every cue");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    samples.push_back(micros(t0, t1));
  }
  report(state, "anchor", samples);
}
BENCHMARK(BM_DemuxAndDecodeSubtitle2)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nmedians, the exported readings against the bare work:\n");
  print_ratio("read_text / demux + avcodec_decode_subtitle2", "headless", "anchor", 1.0, 52);
  print_ratio("TextSubtitleExtraction.read / the same", "player", "anchor", 1.0, 52);
  return 0;
}
