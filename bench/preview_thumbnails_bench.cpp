// 100 thumbnails 320 wide of a 1280x720 H.264 file (50 s, a key frame each second, made by the
// ffmpeg program once) through one preview context with the offscreen renderer on the shared
// headless device (lavapipe where there is no GPU), against the same previews with a fresh
// renderer for each picture (the device kept), and against an in-process anchor: seek, decode
// the key frame, sws_scale to RGBA and write the PNG at the same positions (a thumbnailer's
// picture is a file, so the anchor pays for encoding too, with the same encoder). Rounds
// alternate in the same run; the last lines split one renderer's picture into its stages and
// give its distance from sws_scale's picture of the same frames (BENCH_PREVIEW_DUMP=dir keeps
// both pictures of each position).
// Usage: bench_preview_thumbnails [pictures=100] [rounds=3] [fixture dir]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/ffmpeg_tool.h"
#include "headless_gpu.h"
#include "zandrel/media_ffmpeg/video_decoder.h"
#include "zandrel/player_core/preview/preview.h"
#include "zandrel/player_core/rendering/png_image.h"
#include "zandrel/render_placebo/placebo_offscreen_renderer.h"
#include "zandrel/source/local_file_source.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace {

using Steady = std::chrono::steady_clock;
namespace pc = zandrel::player_core;
namespace rp = zandrel::render_placebo;

constexpr uint32_t kWidth = 320;

std::vector<int64_t> positions(int count) {
  std::vector<int64_t> out;
  // Distinct cache slots spread over the file.
  for (int i = 0; i < count; ++i) out.push_back(static_cast<int64_t>(i) * 49000 / count);
  return out;
}

std::shared_ptr<pc::PreviewContext> open_context(const std::string& file) {
  auto s = zandrel::open_local_file(file, zandrel::CancelToken());
  if (!s.ok()) std::exit(1);
  return pc::preview_context_new(s.value(), file, std::nullopt, rp::placebo_offscreen_renderers());
}

double previews_round(const std::string& file, const std::vector<int64_t>& at, bool fresh_each) {
  auto context = open_context(file);
  int done = 0;
  const auto start = Steady::now();
  for (const int64_t ms : at) {
    if (fresh_each) context->renderer.reset();
    if (pc::generate_thumbnail(*context, ms, kWidth).ok()) ++done;
  }
  const double s = std::chrono::duration<double>(Steady::now() - start).count();
  if (done != static_cast<int>(at.size())) std::fprintf(stderr, "previews made %d of %zu\n", done, at.size());
  return s;
}

// The same positions straight through FFmpeg: seek back to the key frame, decode it (key frames
// only, one thread, as the preview decoder does), scale to RGBA, encode the PNG.
double anchor_round(const std::string& file, const std::vector<int64_t>& at) {
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, file.c_str(), nullptr, nullptr) < 0) std::exit(1);
  avformat_find_stream_info(format, nullptr);
  const int stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const AVStream* st = format->streams[stream];
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(ctx, st->codecpar);
  ctx->thread_count = 1;
  ctx->skip_frame = AVDISCARD_NONKEY;
  if (avcodec_open2(ctx, codec, nullptr) < 0) std::exit(1);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  const int out_h = kWidth * st->codecpar->height / st->codecpar->width;
  pc::RgbaPicture rgba;
  rgba.width = kWidth;
  rgba.height = static_cast<uint32_t>(out_h);
  rgba.bytes.resize(static_cast<size_t>(kWidth) * out_h * 4);
  int done = 0;
  const auto start = Steady::now();
  for (const int64_t ms : at) {
    const int64_t ts = av_rescale_q(ms, AVRational{1, 1000}, st->time_base);
    if (av_seek_frame(format, stream, ts, AVSEEK_FLAG_BACKWARD) < 0) continue;
    avcodec_flush_buffers(ctx);
    bool got = false;
    while (!got && av_read_frame(format, pkt) >= 0) {
      if (pkt->stream_index == stream && avcodec_send_packet(ctx, pkt) >= 0)
        got = avcodec_receive_frame(ctx, frame) == 0;
      av_packet_unref(pkt);
    }
    if (!got) continue;
    SwsContext* sws = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), kWidth,
                                     out_h, AV_PIX_FMT_RGBA, SWS_BICUBIC, nullptr, nullptr, nullptr);
    uint8_t* dst[4] = {rgba.bytes.data(), nullptr, nullptr, nullptr};
    int dst_pitch[4] = {static_cast<int>(kWidth) * 4, 0, 0, 0};
    sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, dst_pitch);
    sws_freeContext(sws);
    av_frame_unref(frame);
    if (pc::encode_png_image(rgba).ok()) ++done;
  }
  const double s = std::chrono::duration<double>(Steady::now() - start).count();
  if (done != static_cast<int>(at.size())) std::fprintf(stderr, "anchor made %d of %zu\n", done, at.size());
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  avformat_close_input(&format);
  return s;
}

// The preview's decoder and one renderer over the file, without the preview context around them.
template <typename Body>
void with_decoder_and_renderer(const std::string& file, Body body) {
  auto s = zandrel::open_local_file(file, zandrel::CancelToken());
  if (!s.ok()) std::exit(1);
  auto decoder = zandrel::media::open_keyframe_decoder(s.value(), file);
  auto made = rp::offscreen_renderer_new(std::nullopt);
  if (!decoder.ok() || !made.ok()) std::exit(1);
  body(decoder.value(), *made.value());
}

// One renderer's pictures split into decode (seek and key frame), render (upload, draw,
// download) and PNG, summed over the positions.
void stages(const std::string& file, const std::vector<int64_t>& at) {
  with_decoder_and_renderer(file, [&](auto& decoder, pc::OffscreenRenderer& renderer) {
    double decode = 0, render = 0, png = 0;
    size_t png_bytes = 0;
    for (const int64_t ms : at) {
      auto t0 = Steady::now();
      auto frame = zandrel::media::decode_frame_near(decoder, ms);
      auto t1 = Steady::now();
      if (!frame.ok()) continue;
      const AVFrame* f = frame.value().frame.get();
      auto size = pc::preview_output_size(f->width, f->height, frame.value().rotation, kWidth);
      auto rgba = renderer.render_frame_to_rgba(frame.value(), size->width, size->height);
      auto t2 = Steady::now();
      if (!rgba.ok()) continue;
      auto encoded = pc::encode_png_image(rgba.value());
      auto t3 = Steady::now();
      if (encoded.ok()) png_bytes += encoded.value().size();
      decode += std::chrono::duration<double>(t1 - t0).count();
      render += std::chrono::duration<double>(t2 - t1).count();
      png += std::chrono::duration<double>(t3 - t2).count();
    }
    const double n = static_cast<double>(at.size()) / 1000;
    std::printf("stages a picture: decode %.2f ms, render %.2f ms, PNG %.2f ms (%zu bytes)\n", decode / n, render / n,
                png / n, png_bytes / at.size());
  });
}

// The renderer's picture against sws_scale's (bicubic, as the anchor) of the same decoded frame,
// over the RGB channels of every position: how far the thumbnail is from the anchor's own.
void picture_psnr(const std::string& file, const std::vector<int64_t>& at) {
  with_decoder_and_renderer(file, [&](auto& decoder, pc::OffscreenRenderer& renderer) {
    double squared = 0;
    size_t samples = 0;
    const char* dump = std::getenv("BENCH_PREVIEW_DUMP");
    for (const int64_t ms : at) {
      auto frame = zandrel::media::decode_frame_near(decoder, ms);
      if (!frame.ok()) continue;
      const AVFrame* f = frame.value().frame.get();
      auto size = pc::preview_output_size(f->width, f->height, frame.value().rotation, kWidth);
      auto rgba = renderer.render_frame_to_rgba(frame.value(), size->width, size->height);
      if (!rgba.ok()) continue;
      const int w = static_cast<int>(size->width), h = static_cast<int>(size->height);
      std::vector<uint8_t> want(static_cast<size_t>(w) * h * 4);
      SwsContext* sws = sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format), w, h,
                                       AV_PIX_FMT_RGBA, SWS_BICUBIC, nullptr, nullptr, nullptr);
      uint8_t* dst[4] = {want.data(), nullptr, nullptr, nullptr};
      int dst_pitch[4] = {w * 4, 0, 0, 0};
      sws_scale(sws, f->data, f->linesize, 0, f->height, dst, dst_pitch);
      sws_freeContext(sws);
      const auto& got = rgba.value().bytes;
      for (size_t i = 0; i < want.size(); ++i) {
        if (i % 4 == 3) continue;
        const double d = static_cast<double>(got[i]) - want[i];
        squared += d * d;
        ++samples;
      }
      if (dump) {
        const std::string base = std::string(dump) + "/" + std::to_string(ms);
        if (FILE* out = std::fopen((base + ".rgba").c_str(), "wb")) {
          std::fwrite(got.data(), 1, got.size(), out);
          std::fclose(out);
        }
        if (FILE* out = std::fopen((base + ".sws").c_str(), "wb")) {
          std::fwrite(want.data(), 1, want.size(), out);
          std::fclose(out);
        }
      }
    }
    const double mse = samples ? squared / static_cast<double>(samples) : 0;
    std::printf("picture against sws_scale bicubic: PSNR %.2f dB over %zu positions\n",
                mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99.0, at.size());
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::filesystem::path dir =
      argc > 3 ? std::filesystem::path(argv[3]) : std::filesystem::temp_directory_path() / "zandrel-bench-previews";
  const auto file =
      testing_support::ffmpegFixture(dir, "720p_50s.mp4",
                                     {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25", "-t", "50", "-g", "25",
                                      "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"});
  if (file.empty()) {
    std::fprintf(stderr, "the ffmpeg program could not make the medium\n");
    return 1;
  }
  // The device stays for the whole run, so the fresh-renderer rounds pay for renderers only.
  auto device = rp::HeadlessGpu::shared();
  if (!device) {
    std::fprintf(stderr, "no headless device\n");
    return 1;
  }
  const auto at = positions(count);
  double best_kept = 1e9, best_fresh = 1e9, best_anchor = 1e9;
  for (int round = 0; round < rounds; ++round) {
    const double anchor = anchor_round(file.string(), at);
    const double kept = previews_round(file.string(), at, false);
    const double fresh = previews_round(file.string(), at, true);
    std::printf("round %d: one renderer %.3f s, fresh renderers %.3f s, anchor %.3f s\n", round + 1, kept, fresh,
                anchor);
    best_kept = std::min(best_kept, kept);
    best_fresh = std::min(best_fresh, fresh);
    best_anchor = std::min(best_anchor, anchor);
  }
  std::printf(
      "best: one renderer %.3f s (%.1f ms a picture); against fresh %.3f (goal <= 0.5), against the anchor "
      "%.3f (goal <= 1.2)\n",
      best_kept, best_kept * 1000 / count, best_kept / best_fresh, best_kept / best_anchor);
  stages(file.string(), at);
  picture_psnr(file.string(), at);
  return 0;
}
