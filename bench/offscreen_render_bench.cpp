// 600 yuv420p 1280x720 pictures rendered offscreen to 1280x720 RGBA and downloaded, on the
// shared headless device (lavapipe where there is no GPU): the offscreen renderer
// (render_frame_to_rgba, PowerSaving, one invert user shader) against a bare libplacebo loop on
// the same device (map the frame, the parsed shader as the only hook, pl_render_image,
// pl_tex_download), rounds alternating in the same run.
// Usage: bench_offscreen_render [frames=600] [rounds=3] [both|renderer|bare|preview]
// (preview: the renderer alone with its own defaults into 320x180, as thumbnails are made)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libplacebo/renderer.h>
#include <libplacebo/shaders/custom.h>
#include <memory>
#include <string>
#include <vector>

#include "headless_gpu.h"
#include "placebo_av.h"
#include "zandrel/platform_linux/placebo_log.h"
#include "zandrel/render_placebo/placebo_offscreen_renderer.h"
#include "zandrel/render_placebo/renderer_settings.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace {

using Steady = std::chrono::steady_clock;
namespace rp = zandrel::render_placebo;
namespace pc = zandrel::player_core;

constexpr int kW = 1280;
constexpr int kH = 720;
constexpr int kDistinct = 16;

constexpr const char* kInvert = R"(//!HOOK MAIN
//!BIND HOOKED
//!DESC invert
vec4 hook() {
    vec4 c = HOOKED_texOff(0);
    return vec4(vec3(1.0) - c.rgb, c.a);
}
)";

AVFrame* make_picture(int n) {
  AVFrame* f = av_frame_alloc();
  f->width = kW;
  f->height = kH;
  f->format = AV_PIX_FMT_YUV420P;
  f->color_range = AVCOL_RANGE_MPEG;
  f->colorspace = AVCOL_SPC_BT709;
  f->color_primaries = AVCOL_PRI_BT709;
  f->color_trc = AVCOL_TRC_BT709;
  if (av_frame_get_buffer(f, 0) < 0) std::abort();
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) f->data[0][y * f->linesize[0] + x] = static_cast<uint8_t>(16 + (x + y + 7 * n) % 219);
  for (int p = 1; p < 3; ++p)
    for (int y = 0; y < kH / 2; ++y)
      for (int x = 0; x < kW / 2; ++x)
        f->data[p][y * f->linesize[p] + x] = static_cast<uint8_t>(64 + (p * x + y + 13 * n) % 128);
  return f;
}

struct Round {
  double fps = 0;
  uint32_t first_pixel = 0;  // shows the shader ran: the inverted picture's first pixel
};

Round renderer_round(const std::vector<zandrel::media::DecodedVideoFrame>& pictures, int count, bool preview = false) {
  auto made = rp::offscreen_renderer_new(std::nullopt);
  if (!made.ok()) {
    std::fprintf(stderr, "no offscreen renderer\n");
    std::exit(1);
  }
  auto renderer = std::move(made.value());
  rp::RendererSettings settings;
  settings.quality_preset = rp::QualityPreset::PowerSaving;
  auto shaders = std::make_shared<std::vector<pc::UserShader>>();
  shaders->push_back({1, "invert.glsl", kInvert, true});
  settings.custom_shaders = shaders;
  if (!preview) renderer->apply_video_params(rp::render_settings_from(settings));
  const int w = preview ? 320 : kW, h = preview ? 180 : kH;
  Round r;
  // The first picture compiles the shaders: not counted.
  auto first = renderer->render_frame_to_rgba(pictures[0], w, h);
  if (!first.ok()) std::exit(1);
  std::memcpy(&r.first_pixel, first.value().bytes.data(), 4);
  int done = 0;
  const auto start = Steady::now();
  for (int i = 1; i <= count; ++i)
    if (renderer->render_frame_to_rgba(pictures[i % pictures.size()], w, h).ok()) ++done;
  const double s = std::chrono::duration<double>(Steady::now() - start).count();
  if (done != count) std::fprintf(stderr, "renderer made %d of %d\n", done, count);
  r.fps = done / s;
  return r;
}

Round bare_round(const std::vector<zandrel::media::DecodedVideoFrame>& pictures, int count) {
  auto device = rp::HeadlessGpu::shared();
  if (!device) std::exit(1);
  pl_gpu gpu = device->gpu();
  const pl_log_t* log = zandrel::platform_linux::create_placebo_log();
  pl_renderer renderer = pl_renderer_create(log, gpu);
  const pl_hook* hook = pl_mpv_user_shader_parse(gpu, kInvert, std::strlen(kInvert));
  if (!hook) std::exit(1);
  pl_tex planes[4] = {};
  pl_tex_params tp{};
  tp.w = kW;
  tp.h = kH;
  tp.format = pl_find_named_fmt(gpu, "rgba8");
  tp.renderable = true;
  tp.host_readable = true;
  pl_tex target_tex = pl_tex_create(gpu, &tp);
  std::vector<uint8_t> bytes(static_cast<size_t>(kW) * kH * 4);
  pl_render_params params = pl_render_fast_params;
  params.hooks = &hook;
  params.num_hooks = 1;
  auto one = [&](const AVFrame* picture) {
    pl_frame image{};
    if (!zandrel_placebo_map_avframe(gpu, planes, picture, &image)) return false;
    pl_frame target{};
    target.num_planes = 1;
    target.planes[0].texture = target_tex;
    target.planes[0].components = 4;
    for (int i = 0; i < 4; ++i) target.planes[0].component_mapping[i] = i;
    target.repr = pl_color_repr_rgb;
    target.color = pl_color_space_srgb;
    target.crop = {0, 0, kW, kH};
    bool ok = pl_render_image(renderer, &image, &target, &params);
    pl_gpu_finish(gpu);
    zandrel_placebo_unmap_avframe(gpu, &image);
    pl_tex_transfer_params download{};
    download.tex = target_tex;
    download.row_pitch = static_cast<size_t>(kW) * 4;
    download.ptr = bytes.data();
    return ok && pl_tex_download(gpu, &download);
  };
  Round r;
  one(pictures[0].frame.get());
  std::memcpy(&r.first_pixel, bytes.data(), 4);
  int done = 0;
  const auto start = Steady::now();
  for (int i = 1; i <= count; ++i)
    if (one(pictures[i % pictures.size()].frame.get())) ++done;
  const double s = std::chrono::duration<double>(Steady::now() - start).count();
  if (done != count) std::fprintf(stderr, "bare loop made %d of %d\n", done, count);
  r.fps = done / s;
  for (auto& t : planes) pl_tex_destroy(gpu, &t);
  pl_tex_destroy(gpu, &target_tex);
  pl_mpv_user_shader_destroy(&hook);
  pl_renderer_destroy(&renderer);
  pl_log_destroy(&log);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 600;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string which = argc > 3 ? argv[3] : "both";
  std::vector<zandrel::media::DecodedVideoFrame> pictures(kDistinct);
  for (int i = 0; i < kDistinct; ++i) {
    pictures[i].frame.reset(make_picture(i));
    pictures[i].transfer = "bt709";
  }
  // Both loops share the device, as offscreen renderers in one process do; made once here.
  auto device = rp::HeadlessGpu::shared();
  if (!device) {
    std::fprintf(stderr, "no headless device\n");
    return 1;
  }
  double best_renderer = 0, best_bare = 0;
  for (int round = 0; round < rounds; ++round) {
    const Round bare = which != "renderer" ? bare_round(pictures, frames) : Round{};
    const Round ours = which != "bare" ? renderer_round(pictures, frames, which == "preview") : Round{};
    std::printf("round %d: renderer %.1f frames/s, bare %.1f frames/s (first pixel %08x / %08x)\n", round + 1, ours.fps,
                bare.fps, ours.first_pixel, bare.first_pixel);
    best_renderer = std::max(best_renderer, ours.fps);
    best_bare = std::max(best_bare, bare.fps);
  }
  std::printf("best: renderer %.1f frames/s, bare %.1f frames/s, ratio %.3f (goal >= 0.9)\n", best_renderer, best_bare,
              best_renderer / best_bare);
  return 0;
}
