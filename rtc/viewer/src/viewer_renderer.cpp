#include "m1/viewer/viewer_renderer.h"

#include <X11/Xlib.h>
#define VK_USE_PLATFORM_XLIB_KHR 1
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libplacebo/dispatch.h>
#include <libplacebo/gpu.h>
#include <libplacebo/log.h>
#include <libplacebo/renderer.h>
#include <libplacebo/swapchain.h>
#include <libplacebo/vulkan.h>
#include <string>
#include <vector>
#include <vulkan/vulkan.h>

#include "m1/viewer/video_shader.h"
#include "m1/viewer/viewer_settings.h"
#include "platform/gpu_drain.h"
#include "shm_present.h"

namespace m1::viewer {

namespace {

void placebo_log(void*, pl_log_level level, const char* msg) {
  if (level <= PL_LOG_ERR) std::fprintf(stderr, "rtc_viewer_placebo %s\n", msg);
}

// Semaphores a frame destroys (its temporary upload buffers' and textures'): a few per frame.
constexpr size_t kSetAsideBeforeDrain = 64;

void step_failed(const char* step) { std::fprintf(stderr, "rtc_viewer_vulkan %s failed\n", step); }

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

RendererOptions RendererOptions::from_env() {
  RendererOptions o;
  o.sharpen = env_is("M1_VIEWER_CAS", "1");
  o.gpu_resampling = env_is("M1_GPU_RESAMPLING", "1");
  o.chroma_detail = env_is("M1_CHROMA_DETAIL", "1");
  o.stats_log = std::getenv("M1_STATS_LOG") != nullptr;
  o.frame_trace = std::getenv("M1_WIN_TRACE") != nullptr;
  return o;
}

struct ViewerRenderer::Gpu {
  Display* display = nullptr;  // the render thread's own connection
  pl_log log = nullptr;
  pl_vk_inst inst = nullptr;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  pl_vulkan vk = nullptr;
  pl_swapchain swapchain = nullptr;
  std::unique_ptr<ShmPresenter> shm;                     // a software device's present where the server shares memory
  std::vector<ComposedOverlay::Rect> cpu_overlay_rects;  // of this frame, blended by the shared-memory present
  pl_dispatch dispatch = nullptr;
  pl_fmt r8 = nullptr;
  pl_fmt rg8 = nullptr;
  pl_tex planes[2] = {};  // luma; chroma as U, V pairs
  int32_t plane_width = 0, plane_height = 0;
  // Host-mapped staging for the planes, two in turn so that a picture is written while the last
  // one's upload may still run; kept, so that uploads allocate nothing.
  pl_buf staging[2] = {};
  int next_staging = 0;
  int swap_width = -1, swap_height = -1;
  std::unique_ptr<VideoShaderPass> pass;
  // The overlay's scene composed into one picture over the rectangle its surfaces cover, uploaded
  // when the scene or the frame's size changes, and blended in one pass.
  pl_renderer overlay_renderer = nullptr;
  pl_fmt bgra8 = nullptr;
  pl_tex overlay_tex = nullptr;
  std::vector<float> overlay_vertices;  // kept between frames, so drawing allocates nothing
  OverlayScene composed_scene;
  int32_t composed_width = -1, composed_height = -1;
  ComposedOverlay composed;
  // A CPU rasteriser runs both sides of the video pass's overlay test for every pixel, so there a
  // texture read over the whole picture costs more than a pass of its own over what it covers.
  bool software = false;
  int fail_present_at = 0;  // test builds: the n-th present fails as a device error
  int presents = 0;
  static constexpr uint64_t kStagingWaitNs = 1'000'000'000;

  ~Gpu() {
    if (vk) {
      velmora::platform::drain_gpu_queue(vk->gpu);
      for (auto& t : planes) pl_tex_destroy(vk->gpu, &t);
      for (auto& b : staging) pl_buf_destroy(vk->gpu, &b);
      pl_tex_destroy(vk->gpu, &overlay_tex);
      pl_renderer_destroy(&overlay_renderer);
      pl_dispatch_destroy(&dispatch);
      if (shm) shm->release(vk->gpu);
      pl_swapchain_destroy(&swapchain);
      pl_vulkan_destroy(&vk);
    }
    if (surface != VK_NULL_HANDLE && inst) {
      auto destroy =
          reinterpret_cast<PFN_vkDestroySurfaceKHR>(inst->get_proc_addr(inst->instance, "vkDestroySurfaceKHR"));
      if (destroy) destroy(inst->instance, surface, nullptr);
    }
    pl_vk_inst_destroy(&inst);
    pl_log_destroy(&log);
    shm.reset();
    if (display) XCloseDisplay(display);
  }

  // The luma plane and the two-channel chroma plane for a W×H picture.
  bool ensure_planes(int32_t width, int32_t height) {
    if (width == plane_width && height == plane_height && planes[0]) return true;
    const int32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
    for (int i = 0; i < 2; ++i) {
      pl_tex_params params{};
      params.w = i == 0 ? width : cw;
      params.h = i == 0 ? height : ch;
      params.format = i == 0 ? r8 : rg8;
      params.sampleable = true;
      params.host_writable = true;
      if (!pl_tex_recreate(vk->gpu, &planes[i], &params)) return false;
    }
    plane_width = width;
    plane_height = height;
    return true;
  }

  // Composes and uploads the scene when it or the frame's size changed; false when the texture
  // cannot be made or filled.
  bool upload_overlays(const OverlayScene& scene, int32_t width, int32_t height) {
    if (scene == composed_scene && width == composed_width && height == composed_height) return true;
    composed = compose_overlays(scene, width, height);
    composed_scene = scene;
    composed_width = width;
    composed_height = height;
    if (composed.empty()) return true;
    pl_tex_params params{};
    params.w = composed.width;
    params.h = composed.height;
    params.format = bgra8;
    params.sampleable = true;
    params.host_writable = true;
    if (!pl_tex_recreate(vk->gpu, &overlay_tex, &params)) return false;
    pl_tex_transfer_params transfer{};
    transfer.tex = overlay_tex;
    transfer.rc = {0, 0, 0, composed.width, composed.height, 1};
    transfer.row_pitch = static_cast<size_t>(composed.width) * 4;
    transfer.ptr = composed.pixels.data();
    if (pl_tex_upload(vk->gpu, &transfer)) return true;
    composed_scene.clear();
    composed_width = -1;  // tried again with the next frame
    return false;
  }

  bool has_overlay() const { return !composed.empty() && overlay_tex; }
  // Whether the video pass can blend the overlay itself, leaving only what lies beside the picture.
  bool overlay_in_video_pass(const pl_swapchain_frame& frame) const {
    return has_overlay() && !software && (frame.fbo->params.format->caps & PL_FMT_CAP_BLENDABLE);
  }

  // Blends the composed overlay's `rects` over what the frame holds already, pixel for pixel with
  // premultiplied alpha, in one draw: the clear space between the surfaces costs nothing. Where the
  // frame cannot blend, the renderer's overlays draw the whole overlay. Through shared memory the
  // present blends them on the CPU, where the picture then lies.
  bool draw_overlays(const pl_swapchain_frame& frame, const std::vector<ComposedOverlay::Rect>& rects) {
    if (!has_overlay()) return true;
    if (shm) {
      cpu_overlay_rects = rects;
      return true;
    }
    if (!(frame.fbo->params.format->caps & PL_FMT_CAP_BLENDABLE)) return render_overlays(frame);
    return blend_overlay(frame.fbo, frame.flipped, overlay_tex, composed, rects);
  }

  // `c`'s `rects` from `tex` over `target`.
  bool blend_overlay(pl_tex target, bool flipped, pl_tex tex, const ComposedOverlay& c,
                     const std::vector<ComposedOverlay::Rect>& rects) {
    pl_fmt vec2_fmt = pl_find_vertex_fmt(vk->gpu, PL_FMT_FLOAT, 2);
    if (!vec2_fmt) return false;
    static const pl_blend_params premultiplied{PL_BLEND_ONE, PL_BLEND_ONE_MINUS_SRC_ALPHA, PL_BLEND_ONE,
                                               PL_BLEND_ONE_MINUS_SRC_ALPHA};
    // Two triangles per rectangle; each vertex is its position in the frame and in the texture.
    overlay_vertices.clear();
    const float cx = static_cast<float>(c.x), cy = static_cast<float>(c.y);
    const float tw = static_cast<float>(c.width), th = static_cast<float>(c.height);
    auto add = [&](float x, float y) {
      overlay_vertices.insert(overlay_vertices.end(), {x, y, (x - cx) / tw, (y - cy) / th});
    };
    for (const ComposedOverlay::Rect& r : rects) {
      const float x0 = static_cast<float>(r.x), y0 = static_cast<float>(r.y);
      const float x1 = static_cast<float>(r.x + r.width), y1 = static_cast<float>(r.y + r.height);
      add(x0, y0), add(x1, y0), add(x0, y1);
      add(x1, y0), add(x1, y1), add(x0, y1);
    }
    if (overlay_vertices.empty()) return true;
    const pl_vertex_attrib attribs[2] = {{"position", vec2_fmt, 0, 0}, {"coord", vec2_fmt, 2 * sizeof(float), 1}};
    pl_shader_desc desc{};
    desc.desc.name = "overlayTex";
    desc.desc.type = PL_DESC_SAMPLED_TEX;
    desc.binding.object = tex;
    desc.binding.address_mode = PL_TEX_ADDRESS_CLAMP;
    desc.binding.sample_mode = PL_TEX_SAMPLE_NEAREST;
    pl_shader sh = pl_dispatch_begin(dispatch);
    pl_custom_shader custom{};
    custom.description = "viewer overlay";
    custom.body = "color = texture(overlayTex, coord);";
    custom.input = PL_SHADER_SIG_NONE;
    custom.output = PL_SHADER_SIG_COLOR;
    custom.descriptors = &desc;
    custom.num_descriptors = 1;
    if (!pl_shader_custom(sh, &custom)) {
      pl_dispatch_abort(dispatch, &sh);
      return false;
    }
    pl_dispatch_vertex_params params{};
    params.shader = &sh;
    params.target = target;
    params.blend_params = &premultiplied;
    params.vertex_attribs = attribs;
    params.num_vertex_attribs = 2;
    params.vertex_stride = 4 * sizeof(float);
    params.vertex_position_idx = 0;
    params.vertex_coords = PL_COORDS_ABSOLUTE;
    params.vertex_flipped = flipped;
    params.vertex_type = PL_PRIM_TRIANGLE_LIST;
    params.vertex_count = static_cast<int>(overlay_vertices.size() / 4);
    params.vertex_data = overlay_vertices.data();
    return pl_dispatch_vertex(dispatch, &params);
  }

  bool render_overlays(const pl_swapchain_frame& frame) {
    if (!overlay_renderer) return false;
    pl_overlay_part part{};
    part.src = {0, 0, static_cast<float>(composed.width), static_cast<float>(composed.height)};
    part.dst = {static_cast<float>(composed.x), static_cast<float>(composed.y),
                static_cast<float>(composed.x + composed.width), static_cast<float>(composed.y + composed.height)};
    pl_overlay o{};
    o.tex = overlay_tex;
    o.mode = PL_OVERLAY_NORMAL;
    o.coords = PL_OVERLAY_COORDS_DST_CROP;
    o.repr = pl_color_repr_rgb;
    o.repr.alpha = PL_ALPHA_PREMULTIPLIED;
    o.color = pl_color_space_srgb;
    o.parts = &part;
    o.num_parts = 1;
    pl_frame target{};
    pl_frame_from_swapchain(&target, &frame);
    target.overlays = &o;
    target.num_overlays = 1;
    pl_render_params params = pl_render_fast_params;
    params.skip_target_clearing = true;
    return pl_render_image(overlay_renderer, nullptr, &target, &params);
  }

  // The frame to draw into: the swap chain's next image, or the shared-memory target.
  bool start_frame(pl_swapchain_frame& frame, int width, int height) {
    if (!shm) return pl_swapchain_start_frame(swapchain, &frame);
    frame = {};
    frame.fbo = shm->target(vk->gpu, width, height);
    frame.color_repr = pl_color_repr_rgb;
    frame.color_space = pl_color_space_srgb;
    return frame.fbo != nullptr;
  }
  bool submit_frame() {
    if (!shm) return pl_swapchain_submit_frame(swapchain);
    const bool presented = shm->present(vk->gpu, cpu_overlay_rects.empty() ? nullptr : &composed, cpu_overlay_rects);
    cpu_overlay_rects.clear();
    return presented;
  }
  void swap_buffers() {
    if (!shm) pl_swapchain_swap_buffers(swapchain);
  }

  // The picture's planes through the next staging buffer: luma rows packed, then the chroma
  // pairs.
  bool upload(const RenderPicture& p) {
    if (!ensure_planes(p.width, p.height)) return false;
    const size_t w = static_cast<size_t>(p.width), h = static_cast<size_t>(p.height);
    const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    const size_t chroma_at = (w * h + 63) & ~size_t{63};
    const size_t size = chroma_at + cw * ch * 2;
    pl_buf& buf = staging[next_staging];
    next_staging ^= 1;
    if (!buf || buf->params.size < size) {
      // A buffer is destroyed only once the queue is past the batches that used it.
      if (buf) velmora::platform::drain_gpu_queue(vk->gpu);
      pl_buf_destroy(vk->gpu, &buf);
      pl_buf_params params{};
      params.size = size;
      params.host_mapped = true;
      params.host_writable = true;
      buf = pl_buf_create(vk->gpu, &params);
      if (!buf) return false;
    } else if (pl_buf_poll(vk->gpu, buf, kStagingWaitNs)) {
      return false;  // its upload two pictures ago has not run yet
    }
    for (size_t y = 0; y < h; ++y)
      std::memcpy(buf->data + y * w, p.planes[0] + y * static_cast<size_t>(p.strides[0]), w);
    interleave_chroma(p.planes[1], p.strides[1], p.planes[2], p.strides[2], static_cast<int32_t>(cw),
                      static_cast<int32_t>(ch), buf->data + chroma_at, cw * 2);
    for (int i = 0; i < 2; ++i) {
      pl_tex_transfer_params transfer{};
      transfer.tex = planes[i];
      transfer.rc = {0, 0, 0, planes[i]->params.w, planes[i]->params.h, 1};
      transfer.row_pitch = i == 0 ? w : cw * 2;
      transfer.buf = buf;
      transfer.buf_offset = i == 0 ? 0 : chroma_at;
      if (!pl_tex_upload(vk->gpu, &transfer)) return false;
    }
    return true;
  }
};

ViewerRenderer::ViewerRenderer() = default;

ViewerRenderer::~ViewerRenderer() {
  request_stop();
  join();
}

bool ViewerRenderer::initialize(const char* display_name, unsigned long window, const RendererOptions& options) {
  options_ = options;
  auto gpu = std::make_unique<Gpu>();
  gpu->display = XOpenDisplay(display_name);
  if (!gpu->display) {
    step_failed("XOpenDisplay");
    return false;
  }
  pl_log_params log_params{};
  log_params.log_cb = placebo_log;
  log_params.log_level = PL_LOG_ERR;
  gpu->log = pl_log_create(PL_API_VER, &log_params);
  const char* extensions[] = {VK_KHR_SURFACE_EXTENSION_NAME, VK_KHR_XLIB_SURFACE_EXTENSION_NAME};
  pl_vk_inst_params inst_params{};
  inst_params.extensions = extensions;
  inst_params.num_extensions = 2;
  // The software driver's queue thread still writes a batch's semaphores after a wait on its first
  // signal has returned, and libplacebo destroys them then: they wait for the next drain instead.
  inst_params.get_proc_addr = velmora::platform::guarded_vulkan_proc_addr();
  gpu->inst = pl_vk_inst_create(gpu->log, &inst_params);
  if (!gpu->inst) {
    step_failed("CreateInstance");
    return false;
  }
  auto create_surface = reinterpret_cast<PFN_vkCreateXlibSurfaceKHR>(
      gpu->inst->get_proc_addr(gpu->inst->instance, "vkCreateXlibSurfaceKHR"));
  VkXlibSurfaceCreateInfoKHR surface_info{};
  surface_info.sType = VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR;
  surface_info.dpy = gpu->display;
  surface_info.window = window;
  if (!create_surface || create_surface(gpu->inst->instance, &surface_info, nullptr, &gpu->surface) != VK_SUCCESS) {
    step_failed("CreateSurface");
    return false;
  }
  pl_vulkan_params vk_params = pl_vulkan_default_params;
  vk_params.instance = gpu->inst->instance;
  vk_params.get_proc_addr = gpu->inst->get_proc_addr;
  vk_params.surface = gpu->surface;
  vk_params.allow_software = true;
  gpu->vk = pl_vulkan_create(gpu->log, &vk_params);
  if (!gpu->vk) {
    step_failed("CreateDevice");
    return false;
  }
  VkPhysicalDeviceProperties props{};
  auto get_props = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(
      gpu->inst->get_proc_addr(gpu->inst->instance, "vkGetPhysicalDeviceProperties"));
  if (get_props) get_props(gpu->vk->phys_device, &props);
  // Mailbox never waits for vertical sync and is several times faster than immediate on Mesa's
  // software presentation, but there, under load, a frame's submit can deadlock with the driver's
  // queue thread for good (the window never shows a picture again), several times more often with
  // mailbox: a software rasteriser presents immediately.
  gpu->software = props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
  if (gpu->software) {
    gpu->shm = std::make_unique<ShmPresenter>(gpu->display, window);
    // The device must also take the segment as a host buffer and draw into and read back its
    // texture: a trial picture says so before the swap chain is passed over.
    if (gpu->shm->usable() && gpu->shm->target(gpu->vk->gpu, 1, 1))
      gpu->shm->release(gpu->vk->gpu);
    else
      gpu->shm.reset();
  }
  pl_vulkan_swapchain_params swap_params{};
  swap_params.surface = gpu->surface;
  swap_params.present_mode = gpu->software ? VK_PRESENT_MODE_IMMEDIATE_KHR : VK_PRESENT_MODE_MAILBOX_KHR;
  swap_params.swapchain_depth = 1;
  if (!gpu->shm) gpu->swapchain = pl_vulkan_create_swapchain(gpu->vk, &swap_params);
  if (!gpu->shm && !gpu->swapchain) {
    step_failed("CreateSwapchain");
    return false;
  }
  gpu->dispatch = pl_dispatch_create(gpu->log, gpu->vk->gpu);
  gpu->r8 = pl_find_named_fmt(gpu->vk->gpu, "r8");
  gpu->rg8 = pl_find_named_fmt(gpu->vk->gpu, "rg8");
  auto filterable = [](pl_fmt f) { return f && (f->caps & PL_FMT_CAP_SAMPLEABLE) && (f->caps & PL_FMT_CAP_LINEAR); };
  if (!gpu->dispatch || !filterable(gpu->r8) || !filterable(gpu->rg8)) {
    step_failed("Formats");
    return false;
  }
  max_texture_size_ = static_cast<int32_t>(gpu->vk->gpu->limits.max_tex_2d_dim);
  gpu->bgra8 = pl_find_named_fmt(gpu->vk->gpu, "bgra8");
  gpu->overlay_renderer = pl_renderer_create(gpu->log, gpu->vk->gpu);
  if (!gpu->bgra8 || !(gpu->bgra8->caps & PL_FMT_CAP_SAMPLEABLE) || !gpu->overlay_renderer) {
    step_failed("OverlayRenderer");
    return false;
  }
  gpu->pass = std::make_unique<VideoShaderPass>(gpu->vk->gpu);

  std::fprintf(stderr, "rtc_viewer_adapter name=%s vendor=0x%04x device=0x%04x decode_device=0\n", props.deviceName,
               props.vendorID, props.deviceID);

  // Compile the variants the first pictures need now, not on the first frame: fit and 1:1.
  pl_fmt rgba8 = pl_find_named_fmt(gpu->vk->gpu, "rgba8");
  pl_tex_params scratch_params{};
  scratch_params.w = 4;
  scratch_params.h = 4;
  scratch_params.format = rgba8;
  scratch_params.renderable = true;
  pl_tex scratch = rgba8 ? pl_tex_create(gpu->vk->gpu, &scratch_params) : nullptr;
  // With the overlay too: the toolbar's handle shows over nearly every frame.
  pl_tex_params overlay_params{};
  overlay_params.w = 1;
  overlay_params.h = 1;
  overlay_params.format = gpu->bgra8;
  overlay_params.sampleable = true;
  ShaderOverlay overlay;
  overlay.tex = pl_tex_create(gpu->vk->gpu, &overlay_params);
  auto compiled = [&] {
    if (!scratch || !overlay.tex || !gpu->ensure_planes(2, 2)) return false;
    std::array<pl_tex, 3> planes{gpu->planes[0], gpu->planes[1], nullptr};
    for (int mode : {0, 1, options.sharpen ? 3 : options.gpu_resampling ? 2 : 0})
      for (bool with_overlay : {false, true})
        if ((!with_overlay || !gpu->software) &&
            !gpu->pass->draw(gpu->dispatch, scratch, {0, 0, 4, 4}, planes,
                             ShaderVariant{mode, true, false, options.chroma_detail, with_overlay}, ShaderFrame{},
                             overlay))
          return false;
    ComposedOverlay one;
    one.width = one.height = 1;
    return !gpu->software || !(rgba8->caps & PL_FMT_CAP_BLENDABLE) ||
           gpu->blend_overlay(scratch, false, overlay.tex, one, {{0, 0, 1, 1}});
  }();
  // The software driver may still be signalling into the scratch targets after a plain finish.
  velmora::platform::drain_gpu_queue(gpu->vk->gpu);
  pl_tex_destroy(gpu->vk->gpu, &scratch);
  pl_tex_destroy(gpu->vk->gpu, &overlay.tex);
  if (!compiled) {
    step_failed("CompileShader");
    return false;
  }
#if defined(ORVANE_VIEWER_TEST_HOOKS)
  if (const char* n = std::getenv("M1_TEST_VIEWER_FAIL_PRESENT")) gpu->fail_present_at = std::atoi(n);
#endif
  gpu_ = std::move(gpu);
  return true;
}

void ViewerRenderer::start(std::function<bool(uint32_t)> post, uint32_t presented_message, uint32_t exit_message) {
  post_ = std::move(post);
  presented_message_ = presented_message;
  exit_message_ = exit_message;
  if (gpu_ && !thread_.joinable()) thread_ = std::thread([this] { loop(); });
}

bool ViewerRenderer::submit_frame(RenderPicture picture) {
  // Only what the planes can hold is drawn; anything else never reaches the render thread.
  if (!drawable_picture(picture, max_texture_size_)) return false;
  return queue_.submit(std::move(picture));
}

void ViewerRenderer::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  gpu_.reset();
}

void ViewerRenderer::loop() {
  Gpu& g = *gpu_;
  PresentStats stats;
  auto device_error = [](const char* step) { std::fprintf(stderr, "rtc_viewer_device_error step=%s\n", step); };
  while (auto work = queue_.wait_work()) {
    const int64_t picked_ns = options_.frame_trace ? steady_ns() : 0;
    const RenderTarget& target = work->target;
    if (!g.shm && (target.width != g.swap_width || target.height != g.swap_height)) {
      int w = target.width, h = target.height;
      if (!pl_swapchain_resize(g.swapchain, &w, &h)) {
        device_error("ResizeBuffers");
        break;
      }
      g.swap_width = target.width;
      g.swap_height = target.height;
    }
    const RenderPicture& p = work->picture;
    if (work->has_picture && !g.upload(p)) continue;  // this picture is skipped, the next may draw
    if (!g.upload_overlays(work->overlays, target.width, target.height)) device_error("OverlayUpload");
    const int64_t uploaded_ns = options_.frame_trace ? steady_ns() : 0;
    pl_swapchain_frame frame{};
    if (!g.start_frame(frame, target.width, target.height)) {
      device_error("StartFrame");
      break;
    }
    const int64_t started_ns = options_.frame_trace ? steady_ns() : 0;
    const float clear[4] = {15 / 255.0f, 17 / 255.0f, 23 / 255.0f, 1.0f};
    const int fw = frame.fbo->params.w, fh = frame.fbo->params.h;
    if (!work->has_picture) {
      pl_tex_clear(g.vk->gpu, frame.fbo, clear);
      // The overlay alone (the status card before the first picture, or after it was dropped).
      const bool drawn = g.draw_overlays(frame, g.composed.cover);
      if (!g.submit_frame()) {
        device_error("Present");
        break;
      }
      g.swap_buffers();
      if (!drawn) device_error("Overlay");
      continue;
    }
    const Placement place = place_picture(p.width, p.height, fw, fh, target.one_to_one);
    // Only bars around the picture need the background; on a software rasteriser a clear under a
    // picture that covers the frame is a write of every pixel for nothing.
    if (place.x > 0 || place.y > 0 || place.w < fw || place.h < fh) pl_tex_clear(g.vk->gpu, frame.fbo, clear);
    const bool merged = g.overlay_in_video_pass(frame);
    ShaderVariant variant{
        luma_mode(place, p.width, p.height, target.one_to_one, target.sharpen, options_.gpu_resampling), true, false,
        options_.chroma_detail, merged};
    ShaderFrame sf;
    sf.src = place.source_window;
    sf.full_range = p.full_range;
    if (!target.one_to_one)
      sf.sampling = {static_cast<float>(p.width) / static_cast<float>(place.w),
                     static_cast<float>(p.height) / static_cast<float>(place.h)};
    pl_rect2d rect{place.x, place.y, place.x + place.w, place.y + place.h};
    if (frame.flipped) rect = {place.x, fh - place.y, place.x + place.w, fh - place.y - place.h};
    ShaderOverlay overlay;
    if (merged) {
      const ComposedOverlay& c = g.composed;
      overlay.tex = g.overlay_tex;
      overlay.size = {static_cast<float>(c.width), static_cast<float>(c.height)};
      overlay.map = frame.flipped ? std::array<float, 4>{static_cast<float>(c.x), static_cast<float>(fh - c.y), 1, -1}
                                  : std::array<float, 4>{static_cast<float>(c.x), static_cast<float>(c.y), 1, 1};
    }
    const bool drawn =
        g.pass->draw(g.dispatch, frame.fbo, rect, {g.planes[0], g.planes[1], nullptr}, variant, sf, overlay);
    // What the video pass did not cover: the overlay beside the picture, or all of it.
    const bool overlaid =
        merged ? g.draw_overlays(frame, rects_outside(g.composed.cover, {place.x, place.y, place.w, place.h}))
               : g.draw_overlays(frame, g.composed.cover);
    if (!overlaid) device_error("Overlay");
    const int64_t drawn_ns = options_.frame_trace ? steady_ns() : 0;
    ++g.presents;
    if (!g.submit_frame() || g.presents == g.fail_present_at) {
      device_error("Present");
      break;
    }
    const int64_t submitted_ns = options_.frame_trace ? steady_ns() : 0;
    g.swap_buffers();
    if (!drawn) continue;
    if (options_.frame_trace)
      std::fprintf(stderr,
                   "rtc_viewer_frame_presented rtp=%u picked_us=%lld uploaded_us=%lld started_us=%lld drawn_us=%lld "
                   "submitted_us=%lld presented_us=%lld\n",
                   p.rtp_timestamp, static_cast<long long>(picked_ns / 1000),
                   static_cast<long long>(uploaded_ns / 1000), static_cast<long long>(started_ns / 1000),
                   static_cast<long long>(drawn_ns / 1000), static_cast<long long>(submitted_ns / 1000),
                   static_cast<long long>(steady_ns() / 1000));
    if (present_observer_) present_observer_(p, work->submission);
    if (options_.stats_log)
      if (auto line = stats.on_present(work->submission, p.width, p.height, steady_ns()))
        std::fputs(line->c_str(), stderr);
    if (queue_.report(*work, place) && !(post_ && post_(presented_message_))) queue_.post_failed();
    // What the frames destroyed is set aside until a drain: one every few frames keeps it small.
    if (velmora::platform::semaphores_set_aside(g.vk->device) > kSetAsideBeforeDrain)
      velmora::platform::drain_gpu_queue(g.vk->gpu);
  }
  if (post_) post_(exit_message_);
}

}  // namespace m1::viewer
