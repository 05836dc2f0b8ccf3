// The window surface and GPU binding on a private Xvfb with lavapipe: what reaches the window is
// read back from the X server, polled to a deadline because Mesa's software presentation is
// asynchronous.

#include "zandrel/platform_linux/window_surface.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <libplacebo/gpu.h>
#include <libplacebo/renderer.h>
#include <libplacebo/vulkan.h>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <vulkan/vulkan.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

// clang-format off
// After gtest, whose names the X11 headers' macros (None, Bool) would clash with.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
// clang-format on

#include "common/child_process.h"
#include "zandrel/platform_linux/gpu_binding.h"
#include "zandrel/platform_linux/platform_error.h"
#include "zandrel/platform_linux/vsync_source.h"

namespace zandrel::platform_linux {
namespace {
namespace window_surface_test_detail {

constexpr int32_t kWidth = 64;
constexpr int32_t kHeight = 48;
constexpr uint32_t kWhite = 0xFFFFFF;
constexpr auto kDeadline = std::chrono::seconds(10);

// The test's own X client: makes, maps, covers and destroys windows as a host would.
class XClient {
 public:
  explicit XClient(const std::string& display) : display_(display), c_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(c_) == 0) screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  ~XClient() { xcb_disconnect(c_); }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  bool ok() const { return screen_ != nullptr; }

  uint32_t create_window(int32_t width, int32_t height, bool map = true, bool override_redirect = false,
                         uint32_t background = kWhite) {
    const uint32_t id = xcb_generate_id(c_);
    const uint32_t values[] = {background, override_redirect ? 1U : 0U};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id, screen_->root, 0, 0, static_cast<uint16_t>(width),
                      static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    if (map) xcb_map_window(c_, id);
    sync();
    return id;
  }
  uint32_t unused_id() { return xcb_generate_id(c_); }
  void map(uint32_t w) {
    xcb_map_window(c_, w);
    sync();
  }
  void unmap(uint32_t w) {
    xcb_unmap_window(c_, w);
    sync();
  }
  void destroy(uint32_t w) {
    xcb_destroy_window(c_, w);
    sync();
  }
  void set_wm_state(uint32_t w, uint32_t state) {
    const xcb_atom_t atom = intern("WM_STATE");
    const uint32_t value[] = {state, XCB_NONE};
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom, atom, 32, 2, value);
    sync();
  }
  // Gives the screen's first output these EDID bytes.
  bool set_edid(const std::vector<uint8_t>& edid) {
    xcb_randr_get_screen_resources_current_reply_t* r = xcb_randr_get_screen_resources_current_reply(
        c_, xcb_randr_get_screen_resources_current(c_, screen_->root), nullptr);
    if (!r || xcb_randr_get_screen_resources_current_outputs_length(r) < 1) {
      std::free(r);
      return false;
    }
    const xcb_randr_output_t output = xcb_randr_get_screen_resources_current_outputs(r)[0];
    std::free(r);
    xcb_generic_error_t* e = xcb_request_check(
        c_,
        xcb_randr_change_output_property_checked(c_, output, intern("EDID"), XCB_ATOM_INTEGER, 8, XCB_PROP_MODE_REPLACE,
                                                 static_cast<uint32_t>(edid.size()), edid.data()));
    std::free(e);
    return e == nullptr;
  }
  uint32_t event_mask(uint32_t w) {
    xcb_get_window_attributes_reply_t* r =
        xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr);
    const uint32_t mask = r ? r->your_event_mask : 0xFFFFFFFF;
    std::free(r);
    return mask;
  }

  // Every pixel of the window as 0xRRGGBB; empty when it cannot be read.
  std::vector<uint32_t> pixels(uint32_t w, int32_t width, int32_t height) {
    xcb_get_image_reply_t* r =
        xcb_get_image_reply(c_,
                            xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, static_cast<uint16_t>(width),
                                          static_cast<uint16_t>(height), 0xFFFFFFFF),
                            nullptr);
    std::vector<uint32_t> out;
    if (r && xcb_get_image_data_length(r) >= width * height * 4) {
      out.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
      std::memcpy(out.data(), xcb_get_image_data(r), out.size() * 4);
      for (uint32_t& p : out) p &= 0xFFFFFF;
    }
    std::free(r);
    return out;
  }

  // Polls until every pixel has `colour` (within `tolerance` per channel) or the deadline passes;
  // gives the last pixel that differed, if any.
  std::optional<uint32_t> wait_for_colour(uint32_t w, int32_t width, int32_t height, uint32_t colour,
                                          int tolerance = 0) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    // The picture arrives asynchronously: the window is read again each time it is drawn into.
    // Damage comes over an Xlib connection of its own, open only for this wait (Xlib ends the
    // process when its server goes, which some tests make happen).
    x_ = XOpenDisplay(display_.c_str());
    int error_base = 0;
    if (!x_ || !XDamageQueryExtension(x_, &damage_event_, &error_base)) {
      if (x_) XCloseDisplay(x_);
      x_ = nullptr;
      return 0xFF000000;
    }
    const Damage damage = XDamageCreate(x_, w, XDamageReportNonEmpty);
    std::optional<uint32_t> wrong;
    for (;;) {
      // Taken (and done) before the read: whatever is drawn after it damages the window again.
      XDamageSubtract(x_, damage, None, None);
      XSync(x_, False);
      wrong.reset();
      const std::vector<uint32_t> px = pixels(w, width, height);
      if (px.empty()) wrong = 0xFF000000;
      for (uint32_t p : px) {
        if (!near(p, colour, tolerance)) {
          wrong = p;
          break;
        }
      }
      if (!wrong || !wait_for_damage(deadline)) break;
    }
    XDamageDestroy(x_, damage);
    XCloseDisplay(x_);
    x_ = nullptr;
    return wrong;
  }

 private:
  // Until the server reports damage (something was drawn), or until `end`; false at the end.
  bool wait_for_damage(std::chrono::steady_clock::time_point end) {
    for (;;) {
      bool damaged = false;
      while (XPending(x_)) {
        XEvent event;
        XNextEvent(x_, &event);
        damaged |= event.type == damage_event_ + XDamageNotify;
      }
      if (damaged) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{ConnectionNumber(x_), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left.count()) + 1);
    }
  }
  static bool near(uint32_t a, uint32_t b, int tolerance) {
    for (int shift : {0, 8, 16}) {
      const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
      if (std::abs(d) > tolerance) return false;
    }
    return true;
  }
  xcb_atom_t intern(const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return atom;
  }
  // A round trip: the server has handled every request before it.
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  std::string display_;
  xcb_connection_t* c_;
  Display* x_ = nullptr;  // for damage events, during wait_for_colour only
  int damage_event_ = 0;
  xcb_screen_t* screen_ = nullptr;
};

// A base block and a CTA extension whose HDR static metadata states a peak and a minimum code.
std::vector<uint8_t> edid_with_luminance(uint8_t max_code, uint8_t min_code) {
  std::vector<uint8_t> edid(256, 0);
  const uint8_t header[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
  std::memcpy(edid.data(), header, sizeof header);
  edid[18] = 1;
  edid[19] = 3;
  edid[126] = 1;
  uint8_t* cta = edid.data() + 128;
  cta[0] = 0x02;
  cta[1] = 3;
  cta[2] = 11;  // data blocks end here
  const uint8_t hdr_block[7] = {(7 << 5) | 6, 6, 0x05, 0x01, max_code, 0, min_code};
  std::memcpy(cta + 4, hdr_block, sizeof hdr_block);
  for (size_t block = 0; block < 2; ++block) {
    uint8_t sum = 0;
    for (size_t i = 0; i < 127; ++i) sum = static_cast<uint8_t>(sum + edid[block * 128 + i]);
    edid[block * 128 + 127] = static_cast<uint8_t>(0x100 - sum);
  }
  return edid;
}

class WindowSurfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok());
    options_.display_name = xvfb_.display();
  }

  SurfaceHandle make_surface(uint32_t window, int32_t width = kWidth, int32_t height = kHeight) {
    std::string why;
    SurfaceHandle s = WindowSurface::create(window, width, height, options_, &why);
    EXPECT_TRUE(s) << why;
    return s;
  }

  // Starts a frame, clears it to `rgb` (0..1 per channel) and submits it.
  static bool present_colour(GpuBinding& binding, float r, float g, float b) {
    pl_frame target{};
    if (!binding.start_frame(&target)) return false;
    const float colour[4] = {r, g, b, 1.0F};
    pl_tex_clear(binding.gpu(), target.planes[0].texture, colour);
    return binding.submit();
  }

  testing_support::XvfbServer xvfb_{"640x480x24"};
  XClient x_{xvfb_.display()};
  WindowSurface::Options options_;
};

}  // namespace window_surface_test_detail
}  // namespace

using namespace window_surface_test_detail;

TEST_F(WindowSurfaceTest, CreationIsRefusedWithOneTextForEveryMissingWindowOrSize) {
  const uint32_t window = x_.create_window(kWidth, kHeight);
  const uint32_t destroyed = x_.create_window(kWidth, kHeight);
  x_.destroy(destroyed);
  const uint32_t never = x_.unused_id();
  struct Case {
    const char* name;
    uint64_t window;
    int32_t width, height;
    bool composition;
  };
  const Case cases[] = {
      {"width 0", window, 0, kHeight, false},
      {"height 0", window, kWidth, 0, false},
      {"negative width", window, -1, kHeight, false},
      {"negative height", window, kWidth, -5, false},
      {"destroyed window", destroyed, kWidth, kHeight, false},
      {"never existing window", never, kWidth, kHeight, false},
      {"window 0", 0, kWidth, kHeight, false},
      {"id wider than X11's", (uint64_t{1} << 32) | window, kWidth, kHeight, false},
      {"composition", window, kWidth, kHeight, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SurfaceResult result = create_window_surface(c.window, c.width, c.height, c.composition, options_);
    EXPECT_FALSE(result.surface);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(platform_error_text(*result.error), "platform unavailable: DXGI window surface");
  }
  // The same window with a real size works, and the refusals left it untouched.
  SurfaceResult good = create_window_surface(window, kWidth, kHeight, false, options_);
  EXPECT_TRUE(good.surface);
  EXPECT_FALSE(good.error);
  EXPECT_EQ(surface_composition_swapchain(good.surface), 0U);
}

TEST_F(WindowSurfaceTest, SurfaceSelectsItsEventsWithoutTouchingTheHostsMask) {
  const uint32_t window = x_.create_window(kWidth, kHeight);
  SurfaceHandle surface = make_surface(window);
  ASSERT_TRUE(surface);
  EXPECT_EQ(surface->window(), window);
  EXPECT_EQ(x_.event_mask(window), 0U);  // the test client selected nothing, and still has nothing
  EXPECT_EQ(surface->state(), kWindowVisible);
}

TEST_F(WindowSurfaceTest, CompositionScaleAcceptsOnlyFinitePositiveScales) {
  SurfaceHandle surface = make_surface(x_.create_window(kWidth, kHeight));
  ASSERT_TRUE(surface);
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double scale;
    bool accepted;
  } cases[] = {{1.0, true},   {2.5, true},           {1e-9, true}, {0.0, false},
               {-1.0, false}, {std::nan(""), false}, {inf, false}, {-inf, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    EXPECT_EQ(surface_set_composition_scale(surface, c.scale), c.accepted);
  }
  EXPECT_FALSE(surface_set_composition_scale(nullptr, 1.0));
  EXPECT_FALSE(surface_present_blank(nullptr));
}

TEST_F(WindowSurfaceTest, OnlyOneBindingHoldsASurfaceAtATime) {
  SurfaceHandle surface = make_surface(x_.create_window(kWidth, kHeight));
  ASSERT_TRUE(surface);
  auto first = GpuBinding::create(nullptr, surface);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->has_surface());
  EXPECT_EQ(first->gpu(), surface->vulkan()->gpu);
  EXPECT_FALSE(GpuBinding::create(nullptr, surface));
  first.reset();
  auto second = GpuBinding::create(nullptr, surface);
  ASSERT_TRUE(second);
  EXPECT_TRUE(present_colour(*second, 0.0F, 0.0F, 1.0F));
}

TEST_F(WindowSurfaceTest, FrameCycleRefusesOutOfOrderCalls) {
  SurfaceHandle surface = make_surface(x_.create_window(kWidth, kHeight));
  ASSERT_TRUE(surface);
  auto binding = GpuBinding::create(nullptr, surface);
  ASSERT_TRUE(binding);
  EXPECT_FALSE(binding->submit());
  EXPECT_FALSE(binding->clear(false));

  pl_frame target{};
  ASSERT_TRUE(binding->start_frame(&target));
  ASSERT_NE(target.planes[0].texture, nullptr);
  EXPECT_EQ(target.color.transfer, PL_COLOR_TRC_SRGB);
  EXPECT_EQ(target.color.primaries, PL_COLOR_PRIM_BT_709);
  pl_frame again{};
  EXPECT_FALSE(binding->start_frame(&again));
  EXPECT_FALSE(binding->intermediate_target(&again));
  EXPECT_FALSE(binding->clear(true));
  EXPECT_TRUE(binding->clear(false));
  EXPECT_TRUE(binding->submit());
  EXPECT_FALSE(binding->submit());  // the frame went with the first

  uint64_t imported = 9, released = 9, live = 9;
  EXPECT_EQ(binding->frame_counters(&imported, &released, &live), 0U);
  EXPECT_EQ(imported + released + live, 0U);
  EXPECT_EQ(binding->device_status(), 0);
}

TEST_F(WindowSurfaceTest, HeadlessBindingHasAGpuButNoFrames) {
  auto binding = GpuBinding::create(nullptr, nullptr);
  ASSERT_TRUE(binding);
  ASSERT_NE(binding->gpu(), nullptr);
  EXPECT_FALSE(binding->has_surface());
  pl_frame target{};
  EXPECT_FALSE(binding->start_frame(&target));
  EXPECT_FALSE(binding->submit());
  EXPECT_FALSE(binding->resize(kWidth, kHeight));
  EXPECT_FALSE(binding->set_hdr_output(false));
  EXPECT_FALSE(binding->poll_occlusion(nullptr));
  EXPECT_EQ(binding->device_status(), 0);
  binding->refresh_luminance();
  EXPECT_FLOAT_EQ(binding->peak_nits(), 1000.0F);

  // The GPU renders: a texture cleared and read back.
  pl_fmt fmt = pl_find_named_fmt(binding->gpu(), "rgba8");
  ASSERT_NE(fmt, nullptr);
  pl_tex_params params{};
  params.w = 4;
  params.h = 4;
  params.format = fmt;
  params.blit_dst = true;
  params.host_readable = true;
  pl_tex tex = pl_tex_create(binding->gpu(), &params);
  ASSERT_NE(tex, nullptr);
  const float colour[4] = {1.0F, 0.0F, 1.0F, 1.0F};
  pl_tex_clear(binding->gpu(), tex, colour);
  uint8_t px[4 * 4 * 4] = {};
  pl_tex_transfer_params download{};
  download.tex = tex;
  download.ptr = px;
  EXPECT_TRUE(pl_tex_download(binding->gpu(), &download));
  pl_tex_destroy(binding->gpu(), &tex);
  EXPECT_EQ(px[0], 255);
  EXPECT_EQ(px[1], 0);
  EXPECT_EQ(px[2], 255);
}

TEST_F(WindowSurfaceTest, BlankPresentShowsOpaqueBlack) {
  const uint32_t window = x_.create_window(kWidth, kHeight);
  SurfaceHandle surface = make_surface(window);
  ASSERT_TRUE(surface);
  ASSERT_EQ(x_.wait_for_colour(window, kWidth, kHeight, kWhite), std::nullopt);
  EXPECT_TRUE(surface_present_blank(surface));
  EXPECT_EQ(x_.wait_for_colour(window, kWidth, kHeight, 0x000000), std::nullopt);
}

TEST_F(WindowSurfaceTest, SubmittedFrameShowsItsColourUnchanged) {
  const uint32_t window = x_.create_window(kWidth, kHeight);
  SurfaceHandle surface = make_surface(window);
  ASSERT_TRUE(surface);
  auto binding = GpuBinding::create(nullptr, surface);
  ASSERT_TRUE(binding);
  // A value between 0 and 1 shows whether the swapchain encodes once more (an sRGB format would).
  const struct {
    float r, g, b;
    uint32_t expected;
  } cases[] = {{1.0F, 0.0F, 0.0F, 0xFF0000}, {0.2F, 0.4F, 0.6F, 0x336699}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ASSERT_TRUE(present_colour(*binding, c.r, c.g, c.b));
    EXPECT_EQ(x_.wait_for_colour(window, kWidth, kHeight, c.expected, 1), std::nullopt);
  }
  // A dropped frame goes out black, not with what was drawn into it.
  pl_frame target{};
  ASSERT_TRUE(binding->start_frame(&target));
  const float green[4] = {0.0F, 1.0F, 0.0F, 1.0F};
  pl_tex_clear(binding->gpu(), target.planes[0].texture, green);
  binding->drop_frame();
  EXPECT_EQ(x_.wait_for_colour(window, kWidth, kHeight, 0x000000), std::nullopt);
}

TEST_F(WindowSurfaceTest, HdrIsRefusedAndSdrKeepsPresenting) {
  const uint32_t window = x_.create_window(kWidth, kHeight);
  SurfaceHandle surface = make_surface(window);
  ASSERT_TRUE(surface);
  auto binding = GpuBinding::create(nullptr, surface);
  ASSERT_TRUE(binding);
  EXPECT_FALSE(binding->set_hdr_output(true));
  EXPECT_TRUE(binding->set_hdr_output(false));
  EXPECT_FALSE(binding->set_hdr_output(true));
  ASSERT_TRUE(present_colour(*binding, 0.0F, 1.0F, 0.0F));
  EXPECT_EQ(x_.wait_for_colour(window, kWidth, kHeight, 0x00FF00), std::nullopt);
  // Xvfb's monitor has no luminance of its own: an SDR display with the default peak.
  binding->refresh_luminance();
  EXPECT_TRUE(binding->is_sdr_display());
  EXPECT_FLOAT_EQ(binding->peak_nits(), 1000.0F);
}

TEST_F(WindowSurfaceTest, LuminanceComesFromTheMonitorWithThePeakOnlyAboveSdrWhite) {
  SurfaceHandle surface = make_surface(x_.create_window(kWidth, kHeight));
  ASSERT_TRUE(surface);
  auto binding = GpuBinding::create(nullptr, surface);
  ASSERT_TRUE(binding);
  // Peak code 96 is 50 x 2^3 = 400 nits; 21 is about 79 nits, not above the SDR white of 80.
  const struct {
    uint8_t max_code, min_code;
    float peak, min;
  } cases[] = {{96, 51, 400.0F, 400.0F * 0.2F * 0.2F / 100.0F}, {21, 0, 1000.0F, 0.0F}, {0, 0, 1000.0F, 0.0F}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.max_code));
    ASSERT_TRUE(x_.set_edid(edid_with_luminance(c.max_code, c.min_code)));
    binding->refresh_luminance();
    EXPECT_NEAR(binding->peak_nits(), c.peak, 0.01);
    EXPECT_NEAR(binding->min_nits(), c.min, 0.001);
    EXPECT_TRUE(binding->is_sdr_display());
  }
}

TEST_F(WindowSurfaceTest, ResizeKeepsTheSameSizeAndFollowsTheWindow) {
  const uint32_t window = x_.create_window(kWidth, kHeight);
  SurfaceHandle surface = make_surface(window);
  ASSERT_TRUE(surface);
  auto binding = GpuBinding::create(nullptr, surface);
  ASSERT_TRUE(binding);
  EXPECT_TRUE(binding->resize(kWidth, kHeight));
  EXPECT_FALSE(binding->resize(0, kHeight));
  EXPECT_FALSE(binding->resize(kWidth, -1));
  EXPECT_EQ(surface->width(), kWidth);
  EXPECT_EQ(surface->height(), kHeight);

  // The swapchain keeps the window's size on X11: the surface reports what frames really have.
  EXPECT_TRUE(binding->resize(32, 24));
  {
    pl_frame frame{};
    ASSERT_TRUE(binding->start_frame(&frame));
    EXPECT_EQ(frame.planes[0].texture->params.w, surface->width());
    EXPECT_EQ(frame.planes[0].texture->params.h, surface->height());
    binding->drop_frame();
  }
  ASSERT_TRUE(present_colour(*binding, 0.0F, 0.0F, 1.0F));
  EXPECT_EQ(x_.wait_for_colour(window, surface->width(), surface->height(), 0x0000FF), std::nullopt);

  // A resize with a frame in flight ends that frame first instead of blocking on it.
  pl_frame target{};
  ASSERT_TRUE(binding->start_frame(&target));
  EXPECT_TRUE(binding->resize(kWidth / 2 + 8, kHeight / 2 + 6));
  EXPECT_FALSE(binding->submit());
  EXPECT_TRUE(present_colour(*binding, 1.0F, 1.0F, 0.0F));
}

TEST_F(WindowSurfaceTest, HiddenWindowsAreStateZero) {
  const uint32_t window = x_.create_window(kWidth, kHeight);
  SurfaceHandle surface = make_surface(window);
  ASSERT_TRUE(surface);
  auto binding = GpuBinding::create(nullptr, surface);
  ASSERT_TRUE(binding);
  EXPECT_EQ(surface->state(), kWindowVisible);

  x_.unmap(window);
  EXPECT_EQ(surface->state(), kWindowHidden);
  // Hidden marks the surface covered: no frame starts until the window is seen again.
  pl_frame target{};
  EXPECT_FALSE(binding->start_frame(&target));
  x_.map(window);
  // The first look after the map sees it shown (not covered, which would slow the ticks).
  EXPECT_EQ(surface->state(), kWindowVisible);
  // The vsync thread's look saw it; the renderer still learns that the window is back.
  bool became_visible = false;
  EXPECT_TRUE(binding->poll_occlusion(&became_visible));
  EXPECT_TRUE(became_visible);
  became_visible = false;
  EXPECT_TRUE(binding->poll_occlusion(&became_visible));
  EXPECT_FALSE(became_visible);  // once

  x_.set_wm_state(window, 3);  // iconic, as a window manager marks it
  EXPECT_EQ(surface->state(), kWindowHidden);
  EXPECT_FALSE(binding->start_frame(&target));
  // Some window managers keep an iconic window mapped and only set it back to normal: no
  // visibility event comes, and frames start again all the same.
  x_.set_wm_state(window, 1);
  EXPECT_EQ(surface->state(), kWindowVisible);
  ASSERT_TRUE(binding->start_frame(&target));
  EXPECT_TRUE(binding->submit());
  // The same when the renderer looks before the vsync thread does.
  x_.set_wm_state(window, 3);
  EXPECT_EQ(surface->state(), kWindowHidden);
  x_.set_wm_state(window, 1);
  became_visible = false;
  EXPECT_TRUE(binding->poll_occlusion(&became_visible));
  EXPECT_TRUE(became_visible);
}

TEST_F(WindowSurfaceTest, CoveredWindowIsObscuredUntilUncovered) {
  const uint32_t window = x_.create_window(kWidth, kHeight);
  SurfaceHandle surface = make_surface(window);
  ASSERT_TRUE(surface);
  auto binding = GpuBinding::create(nullptr, surface);
  ASSERT_TRUE(binding);
  EXPECT_EQ(surface->state(), kWindowVisible);

  const uint32_t cover = x_.create_window(kWidth * 2, kHeight * 2, true, true, 0x808080);
  // The cover was made (a round trip of the test's own): the surface's next look sees it.
  EXPECT_EQ(surface->state(), kWindowObscured);
  pl_frame target{};
  EXPECT_FALSE(binding->start_frame(&target));
  bool became_visible = false;
  EXPECT_FALSE(binding->poll_occlusion(&became_visible));
  EXPECT_FALSE(became_visible);
  EXPECT_FALSE(surface->present_blank());
  EXPECT_EQ(binding->device_status(), 0);  // covered is not lost

  x_.unmap(cover);
  EXPECT_TRUE(binding->poll_occlusion(&became_visible));
  EXPECT_TRUE(became_visible);
  EXPECT_EQ(surface->state(), kWindowVisible);
  EXPECT_TRUE(present_colour(*binding, 1.0F, 0.0F, 0.0F));
  EXPECT_EQ(x_.wait_for_colour(window, kWidth, kHeight, 0xFF0000), std::nullopt);
}

TEST_F(WindowSurfaceTest, WindowDestroyedMidPlayLosesTheSurfaceForGood) {
  const uint32_t window = x_.create_window(kWidth, kHeight);
  SurfaceHandle surface = make_surface(window);
  ASSERT_TRUE(surface);
  auto binding = GpuBinding::create(nullptr, surface);
  ASSERT_TRUE(binding);
  ASSERT_TRUE(present_colour(*binding, 0.0F, 0.0F, 1.0F));
  pl_frame target{};
  ASSERT_TRUE(binding->start_frame(&target));

  x_.destroy(window);
  binding->submit();  // may or may not reach the server; what follows may not depend on it
  EXPECT_EQ(surface->state(), kWindowObscured);
  EXPECT_EQ(binding->device_status(), VK_ERROR_SURFACE_LOST_KHR);
  EXPECT_EQ(surface->device_lost_reason(), VK_ERROR_SURFACE_LOST_KHR);
  EXPECT_FALSE(surface_present_blank(surface));
  EXPECT_FALSE(binding->start_frame(&target));
  EXPECT_FALSE(binding->poll_occlusion(nullptr));
  EXPECT_FALSE(binding->resize(32, 24));
  // Sticky: later looks and other codes do not change it.
  surface->note_device_loss(VK_ERROR_DEVICE_LOST);
  EXPECT_EQ(surface->state(), kWindowObscured);
  EXPECT_EQ(binding->device_status(), VK_ERROR_SURFACE_LOST_KHR);
  binding.reset();
  surface.reset();  // teardown on a window that is gone
}

TEST_F(WindowSurfaceTest, ServerGoneMidPlayLosesTheSurfaceAndTearsDownCleanly) {
  const uint32_t window = x_.create_window(kWidth, kHeight);
  SurfaceHandle surface = make_surface(window);
  ASSERT_TRUE(surface);
  auto binding = GpuBinding::create(nullptr, surface);
  ASSERT_TRUE(binding);
  ASSERT_TRUE(present_colour(*binding, 0.0F, 0.0F, 1.0F));
  pl_frame target{};
  ASSERT_TRUE(binding->start_frame(&target));

  testing_support::DeadDisplay dead(xvfb_);
  binding->submit();  // its result depends on what reached the server before it went
  EXPECT_EQ(surface->state(), kWindowObscured);
  EXPECT_EQ(binding->device_status(), VK_ERROR_SURFACE_LOST_KHR);
  EXPECT_FALSE(surface->present_blank());
  EXPECT_FALSE(binding->start_frame(&target));
  binding.reset();
  surface.reset();
}

TEST_F(WindowSurfaceTest, LossCodesNeedAGoneWindowOrDevice) {
  const uint32_t window = x_.create_window(kWidth, kHeight);
  SurfaceHandle surface = make_surface(window);
  ASSERT_TRUE(surface);
  // Out of date with the window still there is a resize, not a loss; other failures are none.
  for (int32_t code : {static_cast<int32_t>(VK_ERROR_OUT_OF_DATE_KHR),
                       static_cast<int32_t>(VK_ERROR_OUT_OF_HOST_MEMORY), static_cast<int32_t>(VK_SUBOPTIMAL_KHR), 0}) {
    surface->note_device_loss(code);
    EXPECT_EQ(surface->device_lost_reason(), 0) << code;
  }
  EXPECT_TRUE(surface->present_blank());
  surface->note_device_loss(VK_ERROR_DEVICE_LOST);
  EXPECT_EQ(surface->device_lost_reason(), VK_ERROR_DEVICE_LOST);
  EXPECT_EQ(surface->state(), kWindowObscured);
  EXPECT_FALSE(surface->present_blank());
  EXPECT_FALSE(surface->test_present(nullptr));
}

TEST_F(WindowSurfaceTest, BlankPresentWaitsForNoFrameOfTheBindingAndNeverDeadlocks) {
  const uint32_t window = x_.create_window(kWidth, kHeight);
  SurfaceHandle surface = make_surface(window);
  ASSERT_TRUE(surface);
  auto binding = GpuBinding::create(nullptr, surface);
  ASSERT_TRUE(binding);
  pl_frame target{};
  ASSERT_TRUE(binding->start_frame(&target));
  // Another thread's blank present gives up while the frame is out: the swapchain has one.
  bool shown = true;
  std::thread control([&] { shown = surface->present_blank(); });
  control.join();
  EXPECT_FALSE(shown);
  const float red[4] = {1.0F, 0.0F, 0.0F, 1.0F};
  pl_tex_clear(binding->gpu(), target.planes[0].texture, red);
  ASSERT_TRUE(binding->submit());
  EXPECT_EQ(x_.wait_for_colour(window, kWidth, kHeight, 0xFF0000), std::nullopt);

  // Frames and blank presents from two threads at once all finish.
  std::thread blanks([&] {
    for (int i = 0; i < 5; ++i) surface->present_blank();
  });
  int presented = 0;
  for (int i = 0; i < 5; ++i) presented += present_colour(*binding, 0.0F, 1.0F, 0.0F) ? 1 : 0;
  blanks.join();
  EXPECT_GT(presented, 0);
  EXPECT_TRUE(surface->present_blank());
  EXPECT_EQ(x_.wait_for_colour(window, kWidth, kHeight, 0x000000), std::nullopt);
}

TEST_F(WindowSurfaceTest, TeardownWithAFrameInFlightPresentsNothingHalfDrawn) {
  const uint32_t window = x_.create_window(kWidth, kHeight);
  SurfaceHandle surface = make_surface(window);
  ASSERT_TRUE(surface);
  {
    auto binding = GpuBinding::create(nullptr, surface);
    ASSERT_TRUE(binding);
    pl_frame target{};
    ASSERT_TRUE(binding->start_frame(&target));
    const float green[4] = {0.0F, 1.0F, 0.0F, 1.0F};
    pl_tex_clear(binding->gpu(), target.planes[0].texture, green);
  }  // destroyed with the frame out
  EXPECT_EQ(x_.wait_for_colour(window, kWidth, kHeight, 0x000000), std::nullopt);
  // The surface is free again, and the binding's frame no longer holds the swapchain.
  EXPECT_TRUE(surface->present_blank());
  auto next = GpuBinding::create(nullptr, surface);
  ASSERT_TRUE(next);
  ASSERT_TRUE(present_colour(*next, 0.0F, 0.0F, 1.0F));
  EXPECT_EQ(x_.wait_for_colour(window, kWidth, kHeight, 0x0000FF), std::nullopt);
  // The surface let go first: the binding keeps it alive until it goes.
  surface.reset();
  ASSERT_TRUE(present_colour(*next, 1.0F, 0.0F, 0.0F));
  EXPECT_EQ(x_.wait_for_colour(window, kWidth, kHeight, 0xFF0000), std::nullopt);
}

// The vsync thread on the real surface: no ticks while the window is unmapped; the pass that
// first sees it mapped ticks, in the visible regime at the monitor's period; covered, it ticks
// in the covered regime.
TEST_F(WindowSurfaceTest, VsyncTicksFollowTheRealWindow) {
  const uint32_t window = x_.create_window(kWidth, kHeight, false);
  SurfaceHandle surface = make_surface(window);
  ASSERT_TRUE(surface);

  struct Recording final : VsyncSurface {
    explicit Recording(SurfaceHandle surface) : s(std::move(surface)) {}
    uint32_t window() const override { return s->window(); }
    std::optional<std::string> display() const override { return s->display(); }
    int32_t state() override {
      const int32_t v = s->state();
      std::lock_guard lock(m);
      states.push_back(v);
      cv.notify_all();
      return v;
    }
    SurfaceHandle s;
    std::mutex m;
    std::condition_variable cv;
    std::vector<int32_t> states;
    std::vector<std::pair<VsyncTick, int32_t>> ticks;  // with the state of the pass that ticked
  };
  auto recording = std::make_shared<Recording>(surface);
  auto wait = [&](auto done) {
    std::unique_lock lock(recording->m);
    return recording->cv.wait_for(lock, std::chrono::seconds(30), [&] { return done(*recording); });
  };
  NativeDisplayInfo display;
  ASSERT_TRUE(query_native_display_info(xvfb_.display(), window, display));
  const std::chrono::nanoseconds period = refresh_period(display.refresh_hz);

  VsyncSource source;
  ASSERT_FALSE(source.vsync_start(recording, [r = recording.get()](const VsyncTick& tick) {
    std::lock_guard lock(r->m);
    r->ticks.emplace_back(tick, r->states.back());
    r->cv.notify_all();
  }));
  ASSERT_TRUE(wait([](const Recording& r) { return r.states.size() >= 3; }));
  {
    std::lock_guard lock(recording->m);
    EXPECT_TRUE(recording->ticks.empty());
    for (int32_t s : recording->states) EXPECT_EQ(s, kWindowHidden);
  }

  x_.map(window);
  ASSERT_TRUE(wait([](const Recording& r) { return r.ticks.size() >= 2; }));
  {
    std::lock_guard lock(recording->m);
    EXPECT_EQ(recording->ticks[0].second, kWindowVisible) << "the first pass after the map saw the window covered";
    EXPECT_EQ(recording->ticks[0].first.period, period);
  }

  x_.create_window(kWidth * 2, kHeight * 2, true, true, 0x808080);
  ASSERT_TRUE(wait([](const Recording& r) { return !r.ticks.empty() && r.ticks.back().second == kWindowObscured; }));
  source.vsync_stop();
  std::lock_guard lock(recording->m);
  EXPECT_EQ(recording->ticks.back().first.period, period) << "covered ticks carry the monitor's period";
}

}  // namespace zandrel::platform_linux
