#include "zandrel/platform_linux/window_surface.h"

#include <xcb/xcb.h>
#define VK_USE_PLATFORM_XCB_KHR 1
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <libplacebo/gpu.h>
#include <libplacebo/log.h>
#include <libplacebo/swapchain.h>
#include <libplacebo/vulkan.h>
#include <vulkan/vulkan.h>

#include "zandrel/platform_linux/placebo_log.h"

namespace zandrel::platform_linux {

namespace {
namespace window_surface_detail {

constexpr uint32_t kIconicState = 3;  // ICCCM WM_STATE
// How long a blank present waits for a frame of the binding to end before giving up.
constexpr auto kBlankWait = std::chrono::milliseconds(32);

void set_why(std::string* why, const char* text) {
  if (why) *why = text;
}

xcb_atom_t intern_atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  if (!reply) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

}  // namespace window_surface_detail
}  // namespace

namespace wsd = window_surface_detail;

struct WindowSurface::State {
  uint32_t window = 0;
  std::optional<std::string> display_name;
  std::atomic<int32_t> width{0};
  std::atomic<int32_t> height{0};
  std::atomic<bool> bound{false};
  // Fully covered, as the window's visibility events last said.
  std::atomic<bool> covered{false};
  // A look found the window unmapped or iconic. Kept apart from `covered`: a window can come
  // back (WM_STATE back to normal while it stays mapped) without any visibility event.
  std::atomic<bool> hidden_seen{false};
  // Set when the window becomes visible again, whoever saw it; taken by the test present that
  // reports it, so the renderer learns of it even when the vsync thread saw it first.
  std::atomic<bool> uncovered{false};
  std::atomic<int32_t> lost{0};

  xcb_connection_t* connection = nullptr;
  xcb_atom_t wm_state = XCB_ATOM_NONE;
  std::mutex events_mutex;  // draining the connection's events from several threads

  pl_log owned_log = nullptr;
  pl_log log = nullptr;
  pl_vk_inst instance = nullptr;
  VkSurfaceKHR vk_surface = VK_NULL_HANDLE;
  pl_vulkan vulkan = nullptr;
  pl_swapchain swapchain = nullptr;

  std::mutex lock;
  std::condition_variable frame_ended;
  bool frame_out = false;  // under `lock`: a swapchain frame is between start and submit

  ~State() {
    pl_swapchain_destroy(&swapchain);
    pl_vulkan_destroy(&vulkan);
    if (vk_surface != VK_NULL_HANDLE && instance) {
      auto destroy =
          reinterpret_cast<PFN_vkDestroySurfaceKHR>(instance->get_proc_addr(instance->instance, "vkDestroySurfaceKHR"));
      if (destroy) destroy(instance->instance, vk_surface, nullptr);
    }
    pl_vk_inst_destroy(&instance);
    pl_log_destroy(&owned_log);
    if (connection) xcb_disconnect(connection);
  }

  void mark_lost(int32_t code) {
    int32_t expected = 0;
    lost.compare_exchange_strong(expected, code);
  }

  // True while the server still knows the window.
  bool window_exists() {
    xcb_generic_error_t* error = nullptr;
    xcb_get_geometry_reply_t* reply = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), &error);
    std::free(error);
    if (!reply) return false;
    std::free(reply);
    return true;
  }

  void drain_events() {
    std::lock_guard<std::mutex> guard(events_mutex);
    if (xcb_connection_has_error(connection)) {
      mark_lost(VK_ERROR_SURFACE_LOST_KHR);
      return;
    }
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
      switch (event->response_type & 0x7f) {
        case XCB_VISIBILITY_NOTIFY: {
          auto* v = reinterpret_cast<xcb_visibility_notify_event_t*>(event);
          if (v->window != window) break;
          const bool now_covered = v->state == XCB_VISIBILITY_FULLY_OBSCURED;
          if (covered.exchange(now_covered) && !now_covered) uncovered.store(true);
          if (now_covered) uncovered.store(false);
          break;
        }
        case XCB_DESTROY_NOTIFY: {
          auto* d = reinterpret_cast<xcb_destroy_notify_event_t*>(event);
          if (d->window == window) mark_lost(VK_ERROR_SURFACE_LOST_KHR);
          break;
        }
        default:
          break;  // errors of unchecked requests and other events say nothing about the window
      }
      std::free(event);
    }
  }

  // Unmapped or iconic; nullopt when the window cannot be read (it is gone).
  std::optional<bool> hidden() {
    xcb_generic_error_t* error = nullptr;
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), &error);
    std::free(error);
    if (!attributes) return std::nullopt;
    const bool viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attributes);
    if (!viewable) return true;
    if (wm_state == XCB_ATOM_NONE) return false;
    xcb_get_property_reply_t* property =
        xcb_get_property_reply(connection, xcb_get_property(connection, 0, window, wm_state, wm_state, 0, 1), &error);
    std::free(error);
    if (!property) return std::nullopt;
    bool iconic = false;
    if (property->format == 32 && xcb_get_property_value_length(property) >= 4) {
      uint32_t value = 0;
      std::memcpy(&value, xcb_get_property_value(property), sizeof value);
      iconic = value == wsd::kIconicState;
    }
    std::free(property);
    return iconic;
  }

  bool occluded() const { return covered.load() || hidden_seen.load(); }

  // After a look found the window shown: a hidden window that is back counts as uncovered.
  void note_shown() {
    if (hidden_seen.exchange(false) && !covered.load()) uncovered.store(true);
  }

  // After a failing swapchain call: a failed GPU is a lost device, a window that is gone a
  // lost surface; anything else is passing.
  void check_loss_after_failure() {
    if (vulkan && pl_gpu_is_failed(vulkan->gpu)) {
      mark_lost(VK_ERROR_DEVICE_LOST);
      return;
    }
    drain_events();
    if (!window_exists()) mark_lost(VK_ERROR_SURFACE_LOST_KHR);
  }
};

WindowSurface::WindowSurface(std::unique_ptr<State> state) : s_(std::move(state)) {}
WindowSurface::~WindowSurface() = default;

std::shared_ptr<WindowSurface> WindowSurface::create(uint32_t window, int32_t width, int32_t height,
                                                     const Options& options, std::string* why) {
  if (window == 0 || width < 1 || height < 1) {
    wsd::set_why(why, "window or size");
    return nullptr;
  }
  auto s = std::make_unique<State>();
  s->window = window;
  s->display_name = options.display_name;
  s->width = width;
  s->height = height;

  s->connection = xcb_connect(options.display_name ? options.display_name->c_str() : nullptr, nullptr);
  if (!s->connection || xcb_connection_has_error(s->connection)) {
    wsd::set_why(why, "xcb_connect");
    return nullptr;
  }
  xcb_connection_t* c = s->connection;
  {
    xcb_generic_error_t* error = nullptr;
    xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), &error);
    std::free(error);
    if (!geometry) {
      wsd::set_why(why, "no such window");
      return nullptr;
    }
    const bool drawable_is_window = geometry->root != window;
    std::free(geometry);
    if (!drawable_is_window) {
      wsd::set_why(why, "the root window");
      return nullptr;
    }
  }
  // Event masks are per client: selecting on our own connection leaves the host's untouched.
  const uint32_t mask = XCB_EVENT_MASK_VISIBILITY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  if (xcb_generic_error_t* error =
          xcb_request_check(c, xcb_change_window_attributes_checked(c, window, XCB_CW_EVENT_MASK, &mask))) {
    std::free(error);
    wsd::set_why(why, "select window events");
    return nullptr;
  }
  s->wm_state = wsd::intern_atom(c, "WM_STATE");

  if (options.log) {
    s->log = options.log;
  } else {
    s->owned_log = create_placebo_log();
    s->log = s->owned_log;
  }

  const char* extensions[] = {VK_KHR_SURFACE_EXTENSION_NAME, VK_KHR_XCB_SURFACE_EXTENSION_NAME};
  pl_vk_inst_params inst_params{};
  inst_params.extensions = extensions;
  inst_params.num_extensions = 2;
  s->instance = pl_vk_inst_create(s->log, &inst_params);
  if (!s->instance) {
    wsd::set_why(why, "Vulkan instance");
    return nullptr;
  }
  auto create_surface = reinterpret_cast<PFN_vkCreateXcbSurfaceKHR>(
      s->instance->get_proc_addr(s->instance->instance, "vkCreateXcbSurfaceKHR"));
  VkXcbSurfaceCreateInfoKHR surface_info{};
  surface_info.sType = VK_STRUCTURE_TYPE_XCB_SURFACE_CREATE_INFO_KHR;
  surface_info.connection = c;
  surface_info.window = window;
  if (!create_surface || create_surface(s->instance->instance, &surface_info, nullptr, &s->vk_surface) != VK_SUCCESS) {
    s->vk_surface = VK_NULL_HANDLE;
    wsd::set_why(why, "Vulkan surface");
    return nullptr;
  }
  pl_vulkan_params vk_params = pl_vulkan_default_params;
  vk_params.instance = s->instance->instance;
  vk_params.get_proc_addr = s->instance->get_proc_addr;
  vk_params.surface = s->vk_surface;
  vk_params.allow_software = true;
  s->vulkan = pl_vulkan_create(s->log, &vk_params);
  if (!s->vulkan) {
    wsd::set_why(why, "Vulkan device");
    return nullptr;
  }
  // Mailbox: several times faster than immediate on Mesa's software presentation.
  pl_vulkan_swapchain_params swap_params{};
  swap_params.surface = s->vk_surface;
  swap_params.present_mode = VK_PRESENT_MODE_MAILBOX_KHR;
  swap_params.swapchain_depth = 2;
  s->swapchain = pl_vulkan_create_swapchain(s->vulkan, &swap_params);
  if (!s->swapchain) {
    wsd::set_why(why, "swapchain");
    return nullptr;
  }
  int w = width, h = height;
  if (!pl_swapchain_resize(s->swapchain, &w, &h)) {
    wsd::set_why(why, "swapchain size");
    return nullptr;
  }
  s->width = w;
  s->height = h;
  return std::shared_ptr<WindowSurface>(new WindowSurface(std::move(s)));
}

uint32_t WindowSurface::window() const { return s_->window; }

int32_t WindowSurface::state() {
  if (s_->lost.load() != 0) return kWindowObscured;
  // The round trip first: the visibility events a map caused arrive with its reply.
  const std::optional<bool> hidden = s_->hidden();
  s_->drain_events();
  if (s_->lost.load() != 0) return kWindowObscured;
  if (!hidden) {
    s_->mark_lost(VK_ERROR_SURFACE_LOST_KHR);
    return kWindowObscured;
  }
  if (*hidden) {
    s_->hidden_seen.store(true);
    s_->uncovered.store(false);
    return kWindowHidden;
  }
  s_->note_shown();
  return s_->covered.load() ? kWindowObscured : kWindowVisible;
}

bool WindowSurface::present_blank() {
  if (s_->lost.load() != 0) return false;
  if (s_->occluded() && !test_present(nullptr)) return false;
  std::unique_lock<std::mutex> guard(s_->lock);
  // A frame of the binding holds the swapchain until its submit.
  if (!s_->frame_ended.wait_for(guard, wsd::kBlankWait, [this] { return !s_->frame_out; })) return false;
  pl_swapchain_frame frame{};
  if (!pl_swapchain_start_frame(s_->swapchain, &frame)) {
    s_->check_loss_after_failure();
    return false;
  }
  const float black[4] = {0.0F, 0.0F, 0.0F, 1.0F};
  pl_tex_clear(s_->vulkan->gpu, frame.fbo, black);
  if (!pl_swapchain_submit_frame(s_->swapchain)) {
    s_->check_loss_after_failure();
    return false;
  }
  pl_swapchain_swap_buffers(s_->swapchain);
  return s_->lost.load() == 0;
}

bool WindowSurface::set_composition_scale(double scale) { return std::isfinite(scale) && scale > 0.0; }

int32_t WindowSurface::device_lost_reason() const { return s_->lost.load(); }

void WindowSurface::note_device_loss(int32_t vk_result) {
  switch (vk_result) {
    case VK_ERROR_DEVICE_LOST:
    case VK_ERROR_SURFACE_LOST_KHR:
      s_->mark_lost(vk_result);
      break;
    case VK_ERROR_OUT_OF_DATE_KHR:
      // Also the answer to a plain resize: only a window that is gone makes it a loss.
      if (!s_->window_exists()) s_->mark_lost(VK_ERROR_SURFACE_LOST_KHR);
      break;
    default:
      break;
  }
}

bool WindowSurface::test_present(bool* became_visible) {
  if (s_->lost.load() != 0) return false;
  if (s_->occluded()) {
    // The round trip first, as in state(): the visibility events of everything the server did
    // before it arrive with its reply.
    const std::optional<bool> hidden = s_->hidden();
    if (!hidden) s_->mark_lost(VK_ERROR_SURFACE_LOST_KHR);
    if (hidden.value_or(true)) return false;
    s_->drain_events();
    if (s_->lost.load() != 0) return false;
    s_->note_shown();
    if (s_->covered.load()) return false;
  }
  if (became_visible && s_->uncovered.exchange(false)) *became_visible = true;
  return true;
}

void WindowSurface::mark_occluded() { s_->covered.store(true); }

int32_t WindowSurface::width() const { return s_->width.load(); }
int32_t WindowSurface::height() const { return s_->height.load(); }

const std::optional<std::string>& WindowSurface::display_name() const { return s_->display_name; }

const pl_vulkan_t* WindowSurface::vulkan() const { return s_->vulkan; }
const pl_swapchain_t* WindowSurface::swapchain() const { return s_->swapchain; }
std::mutex& WindowSurface::lock() { return s_->lock; }

bool WindowSurface::try_bind() { return !s_->bound.exchange(true); }
void WindowSurface::unbind() { s_->bound.store(false); }

bool WindowSurface::resize_buffers_locked(int32_t width, int32_t height) {
  if (width < 1 || height < 1 || s_->frame_out || s_->lost.load() != 0) return false;
  if (width == s_->width.load() && height == s_->height.load()) return true;
  int w = width, h = height;
  if (!pl_swapchain_resize(s_->swapchain, &w, &h)) {
    s_->check_loss_after_failure();
    return false;
  }
  // The swapchain takes the window's size on X11: keep what it really has.
  s_->width = w;
  s_->height = h;
  return true;
}

bool WindowSurface::start_swapchain_frame(pl_swapchain_frame* frame) {
  std::lock_guard<std::mutex> guard(s_->lock);
  if (s_->frame_out || s_->lost.load() != 0) return false;
  if (!pl_swapchain_start_frame(s_->swapchain, frame)) {
    s_->check_loss_after_failure();
    return false;
  }
  s_->frame_out = true;
  return true;
}

bool WindowSurface::submit_swapchain_frame() {
  bool ok = false;
  {
    std::lock_guard<std::mutex> guard(s_->lock);
    if (!s_->frame_out) return false;
    // The started frame is consumed even when the submit fails.
    s_->frame_out = false;
    ok = pl_swapchain_submit_frame(s_->swapchain);
    if (ok) {
      pl_swapchain_swap_buffers(s_->swapchain);
    } else {
      s_->check_loss_after_failure();
    }
  }
  s_->frame_ended.notify_all();
  return ok && s_->lost.load() == 0;
}

SurfaceResult create_window_surface(uint64_t window, int32_t width, int32_t height, bool composition,
                                    const WindowSurface::Options& options) {
  SurfaceResult result;
  const PlatformError unavailable{PlatformErrorKind::Unavailable, kWindowSurfaceUnavailable};
  // An X11 window id has 29 bits; anything wider is not a window.
  if (composition || width < 0 || height < 0 || window > UINT32_MAX) {
    result.error = unavailable;
    return result;
  }
  result.surface = WindowSurface::create(static_cast<uint32_t>(window), width, height, options);
  if (!result.surface) result.error = unavailable;
  return result;
}

bool surface_present_blank(const SurfaceHandle& surface) { return surface && surface->present_blank(); }

bool surface_set_composition_scale(const SurfaceHandle& surface, double scale) {
  return surface && surface->set_composition_scale(scale);
}

uint64_t surface_composition_swapchain(const SurfaceHandle&) { return 0; }

}  // namespace zandrel::platform_linux
