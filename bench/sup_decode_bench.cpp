// A 2-hour external PGS file (1500 display sets on a 1920x1080 presentation: 750 lines of
// text-like bitmaps, each cleared by an empty display set) decoded to its end, in one run:
//  - ours: local file source, SUP reader, validation, budget and decode_next_display_set;
//  - anchor: FFmpeg's "sup" demuxer feeding avcodec_decode_subtitle2, each rectangle converted
//    to RGBA with the same conversion.
// Each figure is the median of whole-file passes; "ratio" = ours / anchor (goal <= 1.2).
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "zandrel/media_ffmpeg/subtitle_stream.h"
#include "zandrel/media_ffmpeg/sup.h"
#include "zandrel/source/local_file_source.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace zandrel;
using namespace zandrel::media;

void u8(std::string& s, int v) { s += static_cast<char>(v & 0xff); }
void u16(std::string& s, int v) {
  u8(s, v >> 8);
  u8(s, v);
}
void segment(std::string& out, int64_t ms, int type, const std::string& body) {
  const auto pts = static_cast<uint32_t>(ms * 90);
  out += "PG";
  for (int shift : {24, 16, 8, 0}) u8(out, static_cast<int>(pts >> shift));
  out += std::string(4, '\0');
  u8(out, type);
  u16(out, static_cast<int>(body.size()));
  out += body;
}

// Rows of short runs of four colours with transparent gaps, as rendered text looks.
std::string text_like_rle(int w, int h, int seed) {
  std::string rle;
  for (int row = 0; row < h; ++row) {
    int x = 0, i = seed + row;
    while (x < w) {
      const int run = std::min(w - x, 2 + (i * 7) % 23);
      const int colour = (i % 5 == 0) ? 0 : 1 + i % 3;
      if (colour == 0) {
        u8(rle, 0);
        u8(rle, run < 64 ? run : 0x40 | (run >> 8));
        if (run >= 64) u8(rle, run);
      } else {
        u8(rle, 0);
        u8(rle, 0x80 | run);
        u8(rle, colour);
      }
      x += run;
      ++i;
    }
    u8(rle, 0);
    u8(rle, 0);
  }
  return rle;
}

std::string two_hour_sup() {
  std::string out;
  const int w = 1200, h = 110;
  for (int n = 0; n < 750; ++n) {
    const int64_t show = 1000 + n * 9600LL, clear = show + 4000;
    std::string pcs;
    u16(pcs, 1920);
    u16(pcs, 1080);
    u8(pcs, 0x10);
    u16(pcs, 2 * n);
    u8(pcs, 0x80);
    u8(pcs, 0);
    u8(pcs, 0);
    u8(pcs, 1);
    u16(pcs, 0);
    u8(pcs, 0);
    u8(pcs, 0);
    u16(pcs, 360);
    u16(pcs, 900);
    segment(out, show, 0x16, pcs);
    std::string wds;
    u8(wds, 1);
    u8(wds, 0);
    for (int v : {360, 900, w, h}) u16(wds, v);
    segment(out, show, 0x17, wds);
    std::string pds;
    u8(pds, 0);
    u8(pds, 0);
    for (int e = 1; e <= 3; ++e)
      for (int v : {e, 235 - 60 * (e - 1), 128, 128, 255}) u8(pds, v);
    segment(out, show, 0x14, pds);
    const std::string rle = text_like_rle(w, h, n);
    std::string ods;
    u16(ods, 0);
    u8(ods, 0);
    u8(ods, 0xc0);
    const int length = static_cast<int>(rle.size()) + 4;
    u8(ods, length >> 16);
    u16(ods, length & 0xffff);
    u16(ods, w);
    u16(ods, h);
    // Fragments of at most 65535 bytes, as a muxer writes them.
    const size_t first = std::min<size_t>(rle.size(), 65535 - ods.size());
    ods[3] = static_cast<char>(first == rle.size() ? 0xc0 : 0x80);
    segment(out, show, 0x15, ods + rle.substr(0, first));
    for (size_t at = first; at < rle.size();) {
      const size_t part = std::min<size_t>(rle.size() - at, 65535 - 4);
      std::string more;
      u16(more, 0);
      u8(more, 0);
      u8(more, at + part == rle.size() ? 0x40 : 0x00);
      segment(out, show, 0x15, more + rle.substr(at, part));
      at += part;
    }
    segment(out, show, 0x80, "");
    std::string empty;
    u16(empty, 1920);
    u16(empty, 1080);
    u8(empty, 0x10);
    u16(empty, 2 * n + 1);
    for (int i = 0; i < 4; ++i) u8(empty, 0);
    segment(out, clear, 0x16, empty);
    std::string clear_wds;
    u8(clear_wds, 1);
    u8(clear_wds, 0);
    for (int v : {360, 900, w, h}) u16(clear_wds, v);
    segment(out, clear, 0x17, clear_wds);
    segment(out, clear, 0x80, "");
  }
  return out;
}

struct Fixture {
  fs::path dir;
  fs::path file;
  Fixture() {
    std::string pattern = "/tmp/zandrel-sup-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    file = dir / "two-hours.sup";
    const std::string bytes = two_hour_sup();
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const fs::path& fixture() {
  static const Fixture f;
  return f.file;
}

std::map<std::string, double>& medians() {
  static std::map<std::string, double> m;
  return m;
}

struct Pass {
  size_t events = 0;
  size_t pixels = 0;
};

Pass ours_pass() {
  Pass pass;
  auto src = open_local_file(fixture().string(), CancelToken());
  if (!src.ok()) std::abort();
  auto sup = open_sup_source(src.value(), make_pgs_memory_budget());
  if (!sup) std::abort();
  auto d = create_sup_decoder(sup.value(), CancelToken());
  if (!d) std::abort();
  for (;;) {
    auto e = decode_next_display_set(*d.value());
    if (!e) std::abort();
    if (!e.value()) break;
    ++pass.events;
    if (e.value()->overlay)
      for (const auto& r : e.value()->overlay->rects) pass.pixels += r.rgba.size() / 4;
  }
  return pass;
}

Pass anchor_pass() {
  Pass pass;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, fixture().c_str(), av_find_input_format("sup"), nullptr) < 0) std::abort();
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HDMV_PGS_SUBTITLE);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (avcodec_parameters_to_context(ctx, fmt->streams[0]->codecpar) < 0 || avcodec_open2(ctx, codec, nullptr) < 0)
    std::abort();
  AVPacket* p = av_packet_alloc();
  while (av_read_frame(fmt, p) >= 0) {
    AVSubtitle sub{};
    int got = 0;
    if (avcodec_decode_subtitle2(ctx, &sub, &got, p) < 0) std::abort();
    if (got) {
      ++pass.events;
      std::vector<subtitles::OverlayRect> rects;
      for (unsigned i = 0; i < sub.num_rects; ++i)
        if (auto r = bitmap_rect_to_rgba(sub.rects[i])) rects.push_back(std::move(*r));
      for (const auto& r : rects) pass.pixels += r.rgba.size() / 4;
      if (!rects.empty())
        benchmark::DoNotOptimize(std::make_shared<const subtitles::SubtitleOverlay>(
            subtitles::SubtitleOverlay{std::move(rects), ctx->width, ctx->height}));
      avsubtitle_free(&sub);
    }
    av_packet_unref(p);
  }
  av_packet_free(&p);
  avcodec_free_context(&ctx);
  avformat_close_input(&fmt);
  return pass;
}

double seconds_of(Pass (*run)(), Pass& out) {
  const auto t0 = Clock::now();
  out = run();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The two passes alternate within each iteration, so that both see the same machine load.
void BM_SupDecodeAgainstDemuxerAndDecodeSubtitle2(benchmark::State& state) {
  std::vector<double> ours, anchor;
  Pass a, b;
  for (auto _ : state) {
    ours.push_back(seconds_of(ours_pass, a) * 1000);
    anchor.push_back(seconds_of(anchor_pass, b) * 1000);
    state.SetIterationTime((ours.back() + anchor.back()) / 1000);
  }
  std::sort(ours.begin(), ours.end());
  std::sort(anchor.begin(), anchor.end());
  medians()["ours"] = ours[ours.size() / 2];
  medians()["anchor"] = anchor[anchor.size() / 2];
  state.counters["ours_p50_ms"] = ours[ours.size() / 2];
  state.counters["anchor_p50_ms"] = anchor[anchor.size() / 2];
  state.counters["ratio"] = ours[ours.size() / 2] / anchor[anchor.size() / 2];
  state.counters["events"] = static_cast<double>(a.events);
}

BENCHMARK(BM_SupDecodeAgainstDemuxerAndDecodeSubtitle2)->UseManualTime()->Iterations(11)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  (void)fixture();
  const Pass a = ours_pass(), b = anchor_pass();
  if (a.events != 1500 || a.events != b.events || a.pixels != b.pixels) {
    std::fprintf(stderr, "the two paths disagree: %zu/%zu events, %zu/%zu pixels\n", a.events, b.events, a.pixels,
                 b.pixels);
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto& m = medians();
  if (m.count("ours") && m.count("anchor") && m.at("anchor") > 0) {
    const double r = m.at("ours") / m.at("anchor");
    std::printf("\nmedians: decode_next_display_set %.1f ms / sup demuxer + avcodec_decode_subtitle2 %.1f ms\n",
                m.at("ours"), m.at("anchor"));
    std::printf("ratio %.2fx (target <= 1.2x) %s\n", r, r <= 1.2 ? "ok" : "OVER");
  }
  return 0;
}
