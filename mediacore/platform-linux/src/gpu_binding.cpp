#include "zandrel/platform_linux/gpu_binding.h"

#include <libplacebo/gpu.h>
#include <libplacebo/log.h>
#include <libplacebo/renderer.h>
#include <libplacebo/swapchain.h>
#include <libplacebo/vulkan.h>
#include <vulkan/vulkan.h>

#include "platform/gpu_drain.h"
#include "zandrel/platform_linux/display_query.h"
#include "zandrel/platform_linux/placebo_log.h"

namespace zandrel::platform_linux {

namespace {
namespace gpu_binding_detail {

constexpr float kDefaultPeakNits = 1000.0F;

}  // namespace gpu_binding_detail
}  // namespace

struct GpuBinding::State {
  std::shared_ptr<WindowSurface> surface;
  pl_log owned_log = nullptr;
  pl_vulkan owned_vulkan = nullptr;  // headless bindings only
  pl_gpu gpu = nullptr;
  pl_swapchain_frame frame{};
  bool in_flight = false;
  float peak_nits = gpu_binding_detail::kDefaultPeakNits;
  float min_nits = 0.0F;
  bool advanced_color = false;
  bool cpu_device = false;

  ~State() {
    pl_vulkan_destroy(&owned_vulkan);
    pl_log_destroy(&owned_log);
    if (surface) surface->unbind();
  }
};

GpuBinding::GpuBinding(std::unique_ptr<State> state) : s_(std::move(state)) {}

GpuBinding::~GpuBinding() { drop_frame(); }

std::unique_ptr<GpuBinding> GpuBinding::create(const pl_log_t* log, std::shared_ptr<WindowSurface> surface) {
  auto s = std::make_unique<State>();
  if (surface) {
    if (!surface->vulkan() || !surface->try_bind()) return nullptr;
    s->surface = std::move(surface);
    s->gpu = s->surface->vulkan()->gpu;
  } else {
    if (!log) {
      s->owned_log = create_placebo_log();
      log = s->owned_log;
    }
    pl_vulkan_params params = pl_vulkan_default_params;
    params.allow_software = true;
    // Semaphores outlive the software driver's submit thread's last write to them.
    params.get_proc_addr = velmora::platform::guarded_vulkan_proc_addr();
    s->owned_vulkan = pl_vulkan_create(log, &params);
    if (!s->owned_vulkan) return nullptr;
    s->gpu = s->owned_vulkan->gpu;
  }
  if (const pl_vulkan vk = pl_vulkan_get(s->gpu); vk && vk->phys_device) {
    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(vk->phys_device, &props);
    s->cpu_device = props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
  }
  return std::unique_ptr<GpuBinding>(new GpuBinding(std::move(s)));
}

const pl_gpu_t* GpuBinding::gpu() const { return s_->gpu; }

bool GpuBinding::has_surface() const { return s_->surface != nullptr; }

bool GpuBinding::is_cpu_device() const { return s_->cpu_device; }

bool GpuBinding::start_frame(pl_frame* target) {
  if (!s_->surface || s_->in_flight || !target) return false;
  if (!s_->surface->test_present(nullptr)) return false;
  if (!s_->surface->start_swapchain_frame(&s_->frame)) return false;
  s_->in_flight = true;
  pl_frame_from_swapchain(target, &s_->frame);
  // The 8-bit swapchain is read as sRGB, not as a pure 2.2 gamma.
  target->color.primaries = PL_COLOR_PRIM_BT_709;
  target->color.transfer = PL_COLOR_TRC_SRGB;
  return true;
}

bool GpuBinding::intermediate_target(pl_frame*) { return false; }

bool GpuBinding::clear(bool intermediate) {
  if (intermediate || !s_->in_flight) return false;
  const float black[4] = {0.0F, 0.0F, 0.0F, 1.0F};
  pl_tex_clear(s_->gpu, s_->frame.fbo, black);
  return true;
}

bool GpuBinding::submit() {
  if (!s_->surface || !s_->in_flight) return false;
  s_->in_flight = false;
  s_->frame = {};
  return s_->surface->submit_swapchain_frame();
}

void GpuBinding::drop_frame() {
  if (!s_->in_flight) return;
  // An acquired image cannot be handed back: it goes out black instead of half drawn.
  clear(false);
  submit();
}

bool GpuBinding::set_hdr_output(bool hdr) {
  // Only 8-bit sRGB swapchain formats exist here: HDR falls back to SDR, which is what stays.
  return s_->surface && !hdr;
}

bool GpuBinding::resize(int32_t width, int32_t height) {
  if (!s_->surface || width < 1 || height < 1) return false;
  if (width == s_->surface->width() && height == s_->surface->height()) return true;
  // The swapchain cannot change under a started frame: it is abandoned, as it would be anyway.
  drop_frame();
  std::lock_guard<std::mutex> guard(s_->surface->lock());
  return s_->surface->resize_buffers_locked(width, height);
}

void GpuBinding::refresh_luminance() {
  if (!s_->surface) return;
  NativeDisplayInfo info;
  if (!query_native_display_info(s_->surface->display_name(), s_->surface->window(), info)) return;
  s_->advanced_color = info.advanced_color_active;
  s_->min_nits = static_cast<float>(info.min_nits);
  s_->peak_nits =
      info.peak_nits > info.sdr_white_nits ? static_cast<float>(info.peak_nits) : gpu_binding_detail::kDefaultPeakNits;
}

float GpuBinding::peak_nits() const { return s_->peak_nits; }
float GpuBinding::min_nits() const { return s_->min_nits; }
bool GpuBinding::is_sdr_display() const { return !s_->advanced_color; }

bool GpuBinding::poll_occlusion(bool* became_visible) {
  return s_->surface && s_->surface->test_present(became_visible);
}

int32_t GpuBinding::device_status() {
  if (!s_->surface) return 0;
  if (pl_gpu_is_failed(s_->gpu)) s_->surface->note_device_loss(VK_ERROR_DEVICE_LOST);
  return s_->surface->device_lost_reason();
}

uint64_t GpuBinding::frame_counters(uint64_t* imported, uint64_t* released, uint64_t* live) const {
  if (imported) *imported = 0;
  if (released) *released = 0;
  if (live) *live = 0;
  return 0;
}

}  // namespace zandrel::platform_linux
