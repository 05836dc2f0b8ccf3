// The viewer's video pass alone on the software GPU (lavapipe, offscreen), at the window sizes the
// glass-to-glass benchmark (1632x918 from 1280x720) and the present benchmark (1280x720, one to one)
// meet. Each round draws, in turns of ten pictures so that both meet the same load:
//   the anchor: the background cleared, then the pass reading three R8 planes (Y, U, V), as the
//               renderer drew before;
//   ours:       the pass reading the luma and one RG8 plane of U, V pairs, no clear under a picture
//               that covers the target, as the renderer draws now;
// each picture waited for to its end (the queue drained), so a figure is the pass's whole cost.
//   bench_viewer_present_draw [pictures per road and size] [rounds]   (default 60, 5)

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <libplacebo/dispatch.h>
#include <libplacebo/gpu.h>
#include <libplacebo/log.h>
#include <libplacebo/vulkan.h>
#include <string>
#include <vector>
#include <vulkan/vulkan.h>

#include "m1/viewer/video_shader.h"
#include "platform/gpu_drain.h"
#include "viewer_bench_support.h"

namespace {

using namespace m1::viewer;

constexpr int kW = 1280, kH = 720, kCw = kW / 2, kCh = kH / 2;

struct Device {
  pl_log log = nullptr;
  pl_vulkan vk = nullptr;
  pl_dispatch dispatch = nullptr;
  std::vector<pl_tex> textures;
  ~Device() {
    if (vk) velmora::platform::drain_gpu_queue(vk->gpu);
    for (auto& t : textures) pl_tex_destroy(vk->gpu, &t);
    pl_dispatch_destroy(&dispatch);
    pl_vulkan_destroy(&vk);
    pl_log_destroy(&log);
  }
  pl_tex texture(const char* format, int w, int h, const std::vector<uint8_t>* bytes, bool renderable) {
    pl_tex_params p{};
    p.w = w;
    p.h = h;
    p.format = pl_find_named_fmt(vk->gpu, format);
    p.sampleable = !renderable;
    p.renderable = renderable;
    p.host_writable = !renderable;
    pl_tex t = p.format ? pl_tex_create(vk->gpu, &p) : nullptr;
    if (!t) return nullptr;
    textures.push_back(t);
    if (bytes) {
      pl_tex_transfer_params x{};
      x.tex = t;
      x.rc = {0, 0, 0, w, h, 1};
      x.row_pitch = static_cast<size_t>(w) * p.format->texel_size;
      x.ptr = const_cast<uint8_t*>(bytes->data());
      if (!pl_tex_upload(vk->gpu, &x)) return nullptr;
      velmora::platform::drain_gpu_queue(vk->gpu);
    }
    return t;
  }
};

double at(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const int pictures = argc > 1 ? std::max(20, std::atoi(argv[1])) : 60;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  Device d;
  pl_log_params lp{};
  lp.log_level = PL_LOG_ERR;
  d.log = pl_log_create(PL_API_VER, &lp);
  pl_vulkan_params vp = pl_vulkan_default_params;
  vp.allow_software = true;
  vp.get_proc_addr = velmora::platform::guarded_vulkan_proc_addr();
  d.vk = pl_vulkan_create(d.log, &vp);
  if (!d.vk) {
    std::printf("no Vulkan device (lavapipe from mesa-vulkan-drivers)\n");
    return 1;
  }
  d.dispatch = pl_dispatch_create(d.log, d.vk->gpu);

  // A picture with detail everywhere: gradients, a fine pattern and sharp chroma edges.
  std::vector<uint8_t> y(static_cast<size_t>(kW) * kH), u(static_cast<size_t>(kCw) * kCh), v(u.size());
  for (int r = 0; r < kH; ++r)
    for (int c = 0; c < kW; ++c)
      y[static_cast<size_t>(r * kW + c)] = static_cast<uint8_t>(16 + (c * 3 + r * 2 + ((c ^ r) & 7) * 9) % 220);
  for (int r = 0; r < kCh; ++r)
    for (int c = 0; c < kCw; ++c) {
      u[static_cast<size_t>(r * kCw + c)] = static_cast<uint8_t>((c / 40) % 2 ? 60 + r / 3 : 190);
      v[static_cast<size_t>(r * kCw + c)] = static_cast<uint8_t>((r / 30) % 2 ? 200 - c / 4 : 70);
    }
  std::vector<uint8_t> uv(u.size() * 2);
  interleave_chroma(u.data(), kCw, v.data(), kCw, kCw, kCh, uv.data(), kCw * 2);
  const std::array<pl_tex, 3> separate{d.texture("r8", kW, kH, &y, false), d.texture("r8", kCw, kCh, &u, false),
                                       d.texture("r8", kCw, kCh, &v, false)};
  const std::array<pl_tex, 3> paired{separate[0], d.texture("rg8", kCw, kCh, &uv, false), nullptr};
  if (!separate[0] || !separate[1] || !separate[2] || !paired[1]) {
    std::printf("the planes could not be made\n");
    return 1;
  }

  struct Size {
    const char* name;
    int w, h;
  } sizes[] = {{"1632x918 (the glass benchmark's window)", 1632, 918}, {"1280x720 (one to one)", 1280, 720}};
  VkPhysicalDeviceProperties props{};
  auto get_props = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(
      velmora::platform::guarded_vulkan_proc_addr()(d.vk->instance, "vkGetPhysicalDeviceProperties"));
  if (get_props) get_props(d.vk->phys_device, &props);
  std::printf("video pass on %s, a %dx%d I420 picture, %d pictures per road and size in each of %d rounds\n",
              props.deviceName, kW, kH, pictures, rounds);
  constexpr size_t kSizes = std::size(sizes);
  std::vector<double> worst(kSizes, 0);
  std::vector<std::vector<double>> ratios(kSizes);
  VideoShaderPass pass(d.vk->gpu);
  const float background[4] = {15 / 255.0f, 17 / 255.0f, 23 / 255.0f, 1.0f};
  for (int round = 0; round < rounds; ++round) {
    const std::string load_before = viewer_bench::load_average();
    std::vector<std::string> lines;
    for (size_t s = 0; s < std::size(sizes); ++s) {
      const Size& size = sizes[s];
      pl_tex target = d.texture("bgra8", size.w, size.h, nullptr, true);
      if (!target) return 1;
      ShaderFrame sf;
      sf.sampling = {static_cast<float>(kW) / static_cast<float>(size.w),
                     static_cast<float>(kH) / static_cast<float>(size.h)};
      std::vector<double> times[2];
      for (int turn = 0; turn < 2 * pictures; ++turn) {
        const int road = (turn / 10) % 2;  // 0 the anchor, 1 ours
        const int64_t start = viewer_bench::now_us();
        if (road == 0) pl_tex_clear(d.vk->gpu, target, background);
        if (!pass.draw(d.dispatch, target, {0, 0, size.w, size.h}, road == 0 ? separate : paired,
                       ShaderVariant{0, road == 1, false, false}, sf)) {
          std::printf("the pass failed\n");
          return 1;
        }
        velmora::platform::drain_gpu_queue(d.vk->gpu);
        if (turn >= 2) times[road].push_back(static_cast<double>(viewer_bench::now_us() - start) / 1000.0);
      }
      const double ratio = at(times[1], 0.5) / at(times[0], 0.5);
      ratios[s].push_back(ratio);
      worst[s] = std::max(worst[s], ratio);
      char line[400];
      std::snprintf(line, sizeof line,
                    "  %s: anchor (three planes, cleared) p50 %.2f ms p95 %.2f ms; ours (paired chroma) p50 %.2f ms "
                    "p95 %.2f ms; ours / anchor p50 %.2fx\n",
                    size.name, at(times[0], 0.5), at(times[0], 0.95), at(times[1], 0.5), at(times[1], 0.95), ratio);
      lines.emplace_back(line);
    }
    std::printf("round %d: load average before %s, after %s\n", round + 1, load_before.c_str(),
                viewer_bench::load_average().c_str());
    for (const auto& l : lines) std::fputs(l.c_str(), stdout);
  }
  for (size_t s = 0; s < std::size(sizes); ++s)
    std::printf("%s over %d rounds: ours / anchor p50 median %.2fx, worst round %.2fx\n", sizes[s].name, rounds,
                at(ratios[s], 0.5), worst[s]);
  return 0;
}
