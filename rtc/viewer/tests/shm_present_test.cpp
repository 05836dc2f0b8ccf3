// The shared-memory present of a software device, on Xvfb: the picture reaches the window exactly,
// and a server that cannot attach this machine's memory (one in an IPC namespace of its own, as a
// server on another machine) is refused at once, so the renderer keeps its swap chain there.

#include "shm_present.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <libplacebo/log.h>
#include <libplacebo/vulkan.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
