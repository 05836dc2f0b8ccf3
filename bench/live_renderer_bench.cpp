// 600 yuv420p 1280x720 pictures into a 1280x720 window of a private Xvfb (lavapipe): the live
// renderer (push, tick at the picture's time, present) against a bare libplacebo loop on the
// same kind of surface and binding (map the frame, fast pl_render_image, submit, swap), rounds
// alternating in the same run. Then the cost of a tick whose picture did not change.
// Usage: bench_live_renderer [frames=600] [rounds=3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <libplacebo/log.h>
#include <libplacebo/renderer.h>
#include <memory>
#include <vector>

#include "placebo_av.h"
#include "x11_test_window.h"
#include "zandrel/platform_linux/gpu_binding.h"
#include "zandrel/platform_linux/placebo_log.h"
#include "zandrel/platform_linux/window_surface.h"
#include "zandrel/render_placebo/placebo_live_renderer.h"
#include "zandrel/render_placebo/renderer_settings.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace pl = zandrel::platform_linux;
namespace rp = zandrel::render_placebo;

constexpr int kW = 1280;
constexpr int kH = 720;
constexpr int kDistinct = 16;  // pictures kept in memory; each push takes a new reference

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

zandrel::player_core::SharedVideoFrame decoded(const AVFrame* picture, int64_t pts_ms) {
  auto d = std::make_shared<zandrel::media::DecodedVideoFrame>();
  d->pts_ms = pts_ms;
  d->duration_ms = 16;
  d->frame.reset(av_frame_clone(picture));
  d->transfer = "bt709";
  return d;
}

pl::SurfaceHandle make_surface(const rp::testing_window::X11TestWindow& window) {
  pl::WindowSurface::Options options;
  options.display_name = window.display_name();
  auto made = pl::create_window_surface(window.window(), kW, kH, false, options);
  if (!made.surface) {
    std::fprintf(stderr, "no window surface\n");
    std::exit(1);
  }
  return made.surface;
}

// Frames per second through the live renderer: every tick has a new picture due.
double renderer_round(const pl::SurfaceHandle& surface, const std::vector<AVFrame*>& pictures, int count) {
  auto made = rp::live_renderer_new(surface, kW, kH, std::nullopt);
  if (!made.ok()) std::exit(1);
  auto renderer = made.value();
  rp::RendererSettings settings;
  settings.quality_preset = rp::QualityPreset::PowerSaving;
  renderer->apply_video_params(rp::render_settings_from(settings));
  // The first picture compiles the shaders: not counted.
  renderer->queue_push_frame(decoded(pictures[0], 0));
  renderer->render_frame(0, 16666667ns, true);
  int presented = 0;
  const auto start = Steady::now();
  for (int i = 1; i <= count; ++i) {
    const int64_t pts = i * 16;
    renderer->queue_push_frame(decoded(pictures[i % pictures.size()], pts));
    if (renderer->render_frame(pts, 16666667ns, false).presented()) ++presented;
  }
  const double s = std::chrono::duration<double>(Steady::now() - start).count();
  if (presented != count) std::fprintf(stderr, "renderer presented %d of %d\n", presented, count);
  return presented / s;
}

// The same pictures straight through libplacebo on the binding.
double bare_round(const pl::SurfaceHandle& surface, const std::vector<AVFrame*>& pictures, int count) {
  const pl_log_t* log = pl::create_placebo_log();
  auto binding = pl::GpuBinding::create(log, surface);
  if (!binding || !binding->resize(kW, kH)) std::exit(1);
  pl_gpu gpu = binding->gpu();
  pl_renderer renderer = pl_renderer_create(log, gpu);
  pl_tex tex[4] = {};
  int presented = 0;
  auto one = [&](const AVFrame* picture) {
    pl_frame image{}, target{};
    if (!zandrel_placebo_map_avframe(gpu, tex, picture, &image)) return false;
    bool ok = binding->start_frame(&target);
    if (ok) {
      ok = pl_render_image(renderer, &image, &target, &pl_render_fast_params);
      if (ok)
        ok = binding->submit();
      else
        binding->drop_frame();
    }
    zandrel_placebo_unmap_avframe(gpu, &image);
    return ok;
  };
  one(pictures[0]);
  const auto start = Steady::now();
  for (int i = 1; i <= count; ++i)
    if (one(pictures[i % pictures.size()])) ++presented;
  const double s = std::chrono::duration<double>(Steady::now() - start).count();
  if (presented != count) std::fprintf(stderr, "bare loop presented %d of %d\n", presented, count);
  for (auto& t : tex) pl_tex_destroy(gpu, &t);
  pl_renderer_destroy(&renderer);
  binding.reset();
  pl_log_destroy(&log);
  return presented / s;
}

// Mean and p99 of a tick that finds its picture unchanged, in milliseconds.
std::pair<double, double> unchanged_tick(const pl::SurfaceHandle& surface, const std::vector<AVFrame*>& pictures) {
  auto renderer = rp::live_renderer_new(surface, kW, kH, std::nullopt).value();
  rp::RendererSettings settings;
  renderer->apply_video_params(rp::render_settings_from(settings));
  renderer->queue_push_frame(decoded(pictures[0], 0));
  renderer->render_frame(0, 16666667ns, false);
  std::vector<double> ms;
  for (int i = 0; i < 20000; ++i) {
    const auto t0 = Steady::now();
    const auto r = renderer->render_frame(i % 10, 16666667ns, false);
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    if (r.status != zandrel::player_core::RenderStatus::NothingNew) std::abort();
  }
  double sum = 0;
  for (double v : ms) sum += v;
  std::sort(ms.begin(), ms.end());
  return {sum / static_cast<double>(ms.size()), ms[ms.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(60, std::atoi(argv[1])) : 600;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  rp::testing_window::X11TestWindow window(kW, kH, "1280x720x24");
  if (!window.ok()) {
    std::fprintf(stderr, "no X server\n");
    return 1;
  }
  std::vector<AVFrame*> pictures;
  for (int i = 0; i < kDistinct; ++i) pictures.push_back(make_picture(i));
  const pl::SurfaceHandle surface = make_surface(window);

  std::vector<double> ours, bare;
  for (int r = 0; r < rounds; ++r) {
    ours.push_back(renderer_round(surface, pictures, count));
    bare.push_back(bare_round(surface, pictures, count));
    std::printf("round %d: renderer %.1f frames/s, bare libplacebo %.1f frames/s, ratio %.3f\n", r + 1, ours.back(),
                bare.back(), ours.back() / bare.back());
  }
  std::sort(ours.begin(), ours.end());
  std::sort(bare.begin(), bare.end());
  const double o = ours[ours.size() / 2], b = bare[bare.size() / 2];
  std::printf(
      "median of %d rounds of %d 720p pictures: renderer %.1f frames/s, bare %.1f frames/s, ratio %.3f (target >= "
      "0.9)\n",
      rounds, count, o, b, o / b);
  const auto [mean, p99] = unchanged_tick(surface, pictures);
  std::printf("unchanged tick: mean %.4f ms, p99 %.4f ms (target <= 0.05 ms)\n", mean, p99);
  for (auto* p : pictures) av_frame_free(&p);
  return 0;
}
