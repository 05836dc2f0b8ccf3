// The viewer's renderer on a window under Xvfb (lavapipe): pictures, window sizes and overlays
// changing under it, as a session's resizes, hides and display switches change them, and no
// semaphore destroyed while the software driver's queue thread may still write it (a write after
// free in that thread, which crashes the program now and then or corrupts its heap).

#include "m1/viewer/viewer_renderer.h"

#include <X11/Xlib.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <vector>
#include <vulkan/vulkan.h>

#include "common/child_process.h"
#include "common/cpu_pin.h"
#include "platform/gpu_drain.h"

// The process's Vulkan entry points pass through here (this program defines the loader's two
// lookups, so libplacebo's and the renderer's calls find these first). Every batch submitted is
// followed by an empty one with a fence of its own: the driver's queue thread handles batches in
// order, so once that fence is signalled the thread is done with the batch's semaphores. A
// semaphore destroyed before then may still be written by that thread: it is counted.
namespace watch {

std::mutex lock;
struct Batch {
  VkDevice device;
  VkFence done;
  std::vector<VkSemaphore> semaphores;
};
std::vector<Batch> in_flight;
std::vector<std::pair<VkDevice, VkFence>> finished;
std::map<VkQueue, VkDevice> queue_device;
std::atomic<VkDevice> last_device{VK_NULL_HANDLE};
std::atomic<int> early_destroys{0};
std::atomic<int> destroys{0};

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void retire_finished() {
  static auto status = real<PFN_vkGetFenceStatus>("vkGetFenceStatus");
  for (auto it = in_flight.begin(); it != in_flight.end();) {
    if (status(it->device, it->done) == VK_SUCCESS) {
      finished.emplace_back(it->device, it->done);  // destroyed with the device, never raced
      it = in_flight.erase(it);
    } else {
      ++it;
    }
  }
}

VkResult follow(VkQueue queue, std::vector<VkSemaphore> semaphores) {
  static auto create = real<PFN_vkCreateFence>("vkCreateFence");
  static auto submit = real<PFN_vkQueueSubmit>("vkQueueSubmit");
  std::lock_guard hold(lock);
  const auto device = queue_device.find(queue);
  if (device == queue_device.end()) return VK_SUCCESS;
  VkFenceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  VkFence fence = VK_NULL_HANDLE;
  if (create(device->second, &info, nullptr, &fence) != VK_SUCCESS) return VK_SUCCESS;
  const VkResult r = submit(queue, 0, nullptr, fence);
  if (r == VK_SUCCESS) in_flight.push_back({device->second, fence, std::move(semaphores)});
  return r;
}

VKAPI_ATTR VkResult VKAPI_CALL queue_submit(VkQueue queue, uint32_t count, const VkSubmitInfo* submits, VkFence fence) {
  static auto submit = real<PFN_vkQueueSubmit>("vkQueueSubmit");
  std::vector<VkSemaphore> used;
  for (uint32_t i = 0; i < count; ++i) {
    used.insert(used.end(), submits[i].pWaitSemaphores, submits[i].pWaitSemaphores + submits[i].waitSemaphoreCount);
    used.insert(used.end(), submits[i].pSignalSemaphores,
                submits[i].pSignalSemaphores + submits[i].signalSemaphoreCount);
  }
  const VkResult r = submit(queue, count, submits, fence);
  if (r != VK_SUCCESS) return r;
  return follow(queue, std::move(used));
}

VKAPI_ATTR VkResult VKAPI_CALL queue_submit2(VkQueue queue, uint32_t count, const VkSubmitInfo2* submits,
                                             VkFence fence) {
  static auto submit = real<PFN_vkQueueSubmit2>("vkQueueSubmit2");
  std::vector<VkSemaphore> used;
  for (uint32_t i = 0; i < count; ++i) {
    for (uint32_t k = 0; k < submits[i].waitSemaphoreInfoCount; ++k)
      used.push_back(submits[i].pWaitSemaphoreInfos[k].semaphore);
    for (uint32_t k = 0; k < submits[i].signalSemaphoreInfoCount; ++k)
      used.push_back(submits[i].pSignalSemaphoreInfos[k].semaphore);
  }
  const VkResult r = submit(queue, count, submits, fence);
  if (r != VK_SUCCESS) return r;
  return follow(queue, std::move(used));
}

VKAPI_ATTR void VKAPI_CALL destroy_semaphore(VkDevice device, VkSemaphore semaphore,
                                             const VkAllocationCallbacks* allocator) {
  static auto destroy = real<PFN_vkDestroySemaphore>("vkDestroySemaphore");
  if (semaphore != VK_NULL_HANDLE) {
    std::lock_guard hold(lock);
    retire_finished();
    ++destroys;
    for (const Batch& b : in_flight)
      if (std::find(b.semaphores.begin(), b.semaphores.end(), semaphore) != b.semaphores.end()) {
        ++early_destroys;
        break;
      }
  }
  destroy(device, semaphore, allocator);
}

VKAPI_ATTR void VKAPI_CALL get_device_queue(VkDevice device, uint32_t family, uint32_t index, VkQueue* queue) {
  static auto get = real<PFN_vkGetDeviceQueue>("vkGetDeviceQueue");
  get(device, family, index, queue);
  std::lock_guard hold(lock);
  queue_device[*queue] = device;
  last_device = device;
}

VKAPI_ATTR void VKAPI_CALL get_device_queue2(VkDevice device, const VkDeviceQueueInfo2* info, VkQueue* queue) {
  static auto get = real<PFN_vkGetDeviceQueue2>("vkGetDeviceQueue2");
  get(device, info, queue);
  std::lock_guard hold(lock);
  queue_device[*queue] = device;
  last_device = device;
}

VKAPI_ATTR void VKAPI_CALL destroy_device(VkDevice device, const VkAllocationCallbacks* allocator) {
  static auto wait = real<PFN_vkDeviceWaitIdle>("vkDeviceWaitIdle");
  static auto destroy_fence = real<PFN_vkDestroyFence>("vkDestroyFence");
  static auto destroy = real<PFN_vkDestroyDevice>("vkDestroyDevice");
  if (device != VK_NULL_HANDLE) {
    wait(device);
    std::lock_guard hold(lock);
    retire_finished();
    for (auto it = finished.begin(); it != finished.end();)
      if (it->first == device) {
        destroy_fence(device, it->second, nullptr);
        it = finished.erase(it);
      } else {
        ++it;
      }
  }
  destroy(device, allocator);
}

PFN_vkVoidFunction own(const char* name) {
  const std::pair<const char*, PFN_vkVoidFunction> table[] = {
      {"vkQueueSubmit", reinterpret_cast<PFN_vkVoidFunction>(&queue_submit)},
      {"vkQueueSubmit2", reinterpret_cast<PFN_vkVoidFunction>(&queue_submit2)},
      {"vkQueueSubmit2KHR", reinterpret_cast<PFN_vkVoidFunction>(&queue_submit2)},
      {"vkDestroySemaphore", reinterpret_cast<PFN_vkVoidFunction>(&destroy_semaphore)},
      {"vkGetDeviceQueue", reinterpret_cast<PFN_vkVoidFunction>(&get_device_queue)},
      {"vkGetDeviceQueue2", reinterpret_cast<PFN_vkVoidFunction>(&get_device_queue2)},
      {"vkDestroyDevice", reinterpret_cast<PFN_vkVoidFunction>(&destroy_device)},
      {"vkGetDeviceProcAddr", reinterpret_cast<PFN_vkVoidFunction>(&vkGetDeviceProcAddr)},
      {"vkGetInstanceProcAddr", reinterpret_cast<PFN_vkVoidFunction>(&vkGetInstanceProcAddr)},
  };
  for (const auto& [n, f] : table)
    if (name && std::strcmp(n, name) == 0) return f;
  return nullptr;
}

}  // namespace watch

extern "C" VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance instance, const char* name) {
  static auto next = watch::real<PFN_vkGetInstanceProcAddr>("vkGetInstanceProcAddr");
  if (PFN_vkVoidFunction f = watch::own(name)) return f;
  return next(instance, name);
}

extern "C" VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetDeviceProcAddr(VkDevice device, const char* name) {
  static auto next = watch::real<PFN_vkGetDeviceProcAddr>("vkGetDeviceProcAddr");
  if (PFN_vkVoidFunction f = watch::own(name)) return f;
  return next(device, name);
}

extern "C" VKAPI_ATTR void VKAPI_CALL vkDestroyDevice(VkDevice device, const VkAllocationCallbacks* allocator) {
  watch::destroy_device(device, allocator);
}

extern "C" VKAPI_ATTR void VKAPI_CALL vkDestroySemaphore(VkDevice device, VkSemaphore semaphore,
                                                         const VkAllocationCallbacks* allocator) {
  watch::destroy_semaphore(device, semaphore, allocator);
}

namespace {

using namespace m1::viewer;
using namespace std::chrono_literals;

RenderPicture picture(int32_t w, int32_t h, uint32_t rtp, uint8_t luma) {
  auto bytes = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(w) * h * 3 / 2, 128);
  std::memset(bytes->data(), luma, static_cast<size_t>(w) * h);
  RenderPicture p;
  p.width = w;
  p.height = h;
  const int32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  p.planes = {bytes->data(), bytes->data() + static_cast<size_t>(w) * h,
              bytes->data() + static_cast<size_t>(w) * h + static_cast<size_t>(cw) * ch};
  p.strides = {w, cw, cw};
  p.rtp_timestamp = rtp;
  p.keep = bytes;
  return p;
}

OverlayScene scene(int32_t x, int32_t w, int32_t h) {
  auto pixels = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(w) * h * 4, 96);
  OverlayImage image;
  image.x = x;
  image.y = 4;
  image.width = w;
  image.height = h;
  image.pixels = pixels;
  image.version = static_cast<uint64_t>(x * 7919 + w);
  return {image};
}

struct Presented {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  bool exited = false;
};

TEST(ViewerRendererOnAWindow, ResizesHidesAndNewPictureSizesPresentToTheEnd) {
  // As the viewer program: the driver's presentation threads use the render connection.
  ASSERT_TRUE(XInitThreads());
  testing_support::XvfbServer xvfb("1280x800x24");
  Display* d = XOpenDisplay(xvfb.display().c_str());
  ASSERT_TRUE(d);
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1088, 680, 0, 0, 0);
  XMapWindow(d, w);
  XSync(d, False);
  // One CPU for the renderer and the driver's threads, made below: a waiter woken by a batch's
  // first signal then runs while the queue thread has the batch's other semaphores still to write.
  const testing_support::PinnedToFirstCpus one_cpu(1);
  ASSERT_TRUE(one_cpu.pinned());
  Presented presented;
  {
    ViewerRenderer renderer;
    ASSERT_TRUE(renderer.initialize(xvfb.display().c_str(), w, RendererOptions{}));
    constexpr uint32_t kPresented = 1, kExit = 2;
    renderer.start(
        [&](uint32_t message) {
          std::lock_guard lock(presented.mutex);
          if (message == kPresented) ++presented.count;
          if (message == kExit) presented.exited = true;
          presented.changed.notify_all();
          return true;
        },
        kPresented, kExit);
    struct Size {
      int32_t w, h;
    };
    const Size windows[] = {{1088, 680}, {900, 500}, {0, 0}, {900, 500}, {640, 480}, {1280, 800}};
    const Size pictures[] = {{640, 480}, {480, 360}, {1280, 720}};
    uint32_t rtp = 0;
    size_t most_set_aside = 0;
    for (int turn = 0; turn < 300; ++turn) {
      const Size win = windows[turn % std::size(windows)];
      const Size pic = pictures[(turn / 4) % std::size(pictures)];
      XResizeWindow(d, w, static_cast<unsigned>(std::max(win.w, 1)), static_cast<unsigned>(std::max(win.h, 1)));
      XSync(d, False);
      RenderTarget target;
      target.width = win.w;
      target.height = win.h;
      renderer.set_target(target);
      renderer.set_overlays(scene(turn % 3 * 40, 48 + turn % 5 * 16, 5 + turn % 2));
      int before = 0;
      {
        std::lock_guard lock(presented.mutex);
        before = presented.count;
      }
      rtp += 3000;
      ASSERT_TRUE(renderer.submit_frame(picture(pic.w, pic.h, rtp, static_cast<uint8_t>(turn))));
      renderer.take_presented();
      if (win.w == 0) continue;  // hidden: nothing is drawn
      std::unique_lock lock(presented.mutex);
      ASSERT_TRUE(presented.changed.wait_for(lock, 20s, [&] { return presented.count > before || presented.exited; }))
          << "turn " << turn;
      ASSERT_FALSE(presented.exited) << "the render thread ended at turn " << turn;
      most_set_aside = std::max(most_set_aside, velmora::platform::semaphores_set_aside(watch::last_device));
    }
    // What waits for a drain stays within a few frames' worth over the whole run.
    EXPECT_LT(most_set_aside, 200u);
    renderer.request_stop();
    renderer.join();
  }
  EXPECT_GT(watch::destroys.load(), 0) << "the watch saw no semaphore go";
  EXPECT_EQ(watch::early_destroys.load(), 0)
      << "of " << watch::destroys.load() << " semaphores destroyed while the queue may still write them";
  XDestroyWindow(d, w);
  XCloseDisplay(d);
}

}  // namespace
