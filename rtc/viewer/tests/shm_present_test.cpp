// The shared-memory present of a software device, on Xvfb: the picture reaches the window exactly,
// and a server that cannot attach this machine's memory (one in an IPC namespace of its own, as a
// server on another machine) is refused at once, so the renderer keeps its swap chain there.

#include "shm_present.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <libplacebo/log.h>
#include <libplacebo/vulkan.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/child_process.h"
#include "platform/gpu_drain.h"

namespace {

using m1::viewer::ShmPresenter;

// An Xvfb started as `prefix Xvfb ...`; its display name, or empty when it did not start.
struct OwnServer {
  pid_t pid = -1;
  std::string display;
  explicit OwnServer(const char* prefix) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      const std::string fd = std::to_string(fds[1]);
      execlp(prefix, prefix, "--ipc", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "320x240x24", "-nolisten",
             "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char number[16] = {};
    const ssize_t got = pid > 0 ? read(fds[0], number, sizeof number - 1) : 0;
    close(fds[0]);
    if (got > 0) display = ":" + std::string(number, std::strcspn(number, "\n"));
  }
  ~OwnServer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

struct Window {
  Display* display = nullptr;
  ::Window window = 0;
  explicit Window(const std::string& name) {
    display = XOpenDisplay(name.c_str());
    if (!display) return;
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 64, 48, 0, 0, 0);
    XMapWindow(display, window);
    XSync(display, False);
  }
  ~Window() {
    if (display) XCloseDisplay(display);
  }
};

TEST(ShmPresent, APictureReachesTheWindowExactly) {
  testing_support::XvfbServer xvfb("320x240x24");
  Window w(xvfb.display());
  ASSERT_TRUE(w.display);
  pl_log log = pl_log_create(PL_API_VER, nullptr);
  pl_vulkan_params vp = pl_vulkan_default_params;
  vp.allow_software = true;
  vp.get_proc_addr = velmora::platform::guarded_vulkan_proc_addr();
  pl_vulkan vk = pl_vulkan_create(log, &vp);
  ASSERT_TRUE(vk) << "no Vulkan device (lavapipe from mesa-vulkan-drivers)";
  {
    ShmPresenter shm(w.display, w.window);
    ASSERT_TRUE(shm.usable());
    struct Case {
      int width, height;
      float rgb[3];
      unsigned long pixel;
    } cases[] = {{64, 48, {1, 0, 0}, 0xff0000}, {33, 17, {0, 128 / 255.0f, 1}, 0x0080ff}};
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
      pl_tex target = shm.target(vk->gpu, c.width, c.height);
      ASSERT_TRUE(target);
      const float colour[4] = {c.rgb[0], c.rgb[1], c.rgb[2], 1};
      pl_tex_clear(vk->gpu, target, colour);
      ASSERT_TRUE(shm.present(vk->gpu));
      XImage* image = XGetImage(w.display, w.window, 0, 0, static_cast<unsigned>(c.width),
                                static_cast<unsigned>(c.height), AllPlanes, ZPixmap);
      ASSERT_TRUE(image);
      for (int y : {0, c.height - 1})
        for (int x : {0, c.width / 2, c.width - 1}) EXPECT_EQ(XGetPixel(image, x, y) & 0xffffff, c.pixel);
      XDestroyImage(image);
    }
    shm.release(vk->gpu);
  }
  pl_vulkan_destroy(&vk);
  pl_log_destroy(&log);
}

TEST(ShmPresent, AServerThatCannotAttachOurMemoryIsRefused) {
  OwnServer server("unshare");
  if (server.display.empty()) GTEST_SKIP() << "needs unshare --ipc (util-linux) allowed to this user";
  Window w(server.display);
  ASSERT_TRUE(w.display);
  EXPECT_FALSE(ShmPresenter(w.display, w.window).usable());
}

// The overlay over a picture in host memory: premultiplied, to the nearest step, inside its
// rectangles and its own pixels only, rectangles reaching past the picture's edge clipped.
TEST(ShmPresent, TheOverlayIsBlendedInItsRectanglesOnly) {
  constexpr int kW = 8, kH = 5, kPitch = kW * 4 + 8;
  std::vector<uint8_t> picture(static_cast<size_t>(kPitch * kH), 0);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      uint8_t* p = &picture[static_cast<size_t>(y * kPitch + x * 4)];
      p[0] = 40, p[1] = 120, p[2] = 200, p[3] = 255;
    }
  m1::viewer::ComposedOverlay overlay;
  overlay.x = 2, overlay.y = 1, overlay.width = 7, overlay.height = 3;  // one column past the picture
  const std::array<uint8_t, 4> texels[] = {{0, 0, 0, 0}, {10, 20, 250, 255}, {0, 32, 64, 128}};
  for (int i = 0; i < overlay.width * overlay.height; ++i)
    overlay.pixels.insert(overlay.pixels.end(), texels[i % 3].begin(), texels[i % 3].end());
  // The second rectangle reaches above the overlay and past the picture's right edge.
  const std::vector<m1::viewer::ComposedOverlay::Rect> rects{{2, 1, 3, 2}, {5, 0, 9, 3}};
  const std::vector<uint8_t> before = picture;
  m1::viewer::blend_over(picture.data(), kPitch, kW, kH, overlay, rects);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const uint8_t* got = &picture[static_cast<size_t>(y * kPitch + x * 4)];
      const uint8_t* was = &before[static_cast<size_t>(y * kPitch + x * 4)];
      bool in_rect = false;
      for (const auto& r : rects)
        in_rect = in_rect || (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height);
      const bool in_overlay = x >= overlay.x && y >= overlay.y && y < overlay.y + overlay.height;
      for (int k = 0; k < 4; ++k) {
        double want = was[k];
        if (in_rect && in_overlay) {
          const auto& o = texels[((y - overlay.y) * overlay.width + (x - overlay.x)) % 3];
          want = o[static_cast<size_t>(k)] + was[k] * (1.0 - o[3] / 255.0);
        }
        EXPECT_LE(std::abs(got[k] - want), 0.5) << "pixel " << x << "," << y << " channel " << k;
      }
    }
  EXPECT_EQ(std::vector<uint8_t>(picture.begin() + kW * 4, picture.begin() + kPitch),
            std::vector<uint8_t>(before.begin() + kW * 4, before.begin() + kPitch))
      << "the padding after a row";
}

}  // namespace
