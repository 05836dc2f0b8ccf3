#include "headless_gpu.h"

#include <libplacebo/vulkan.h>
#include <mutex>

#include "zandrel/platform_linux/gpu_binding.h"

namespace zandrel::render_placebo {

struct HeadlessGpu::State {
  std::unique_ptr<platform_linux::GpuBinding> binding;
};

HeadlessGpu::HeadlessGpu(std::unique_ptr<State> state) : s_(std::move(state)) {}
HeadlessGpu::~HeadlessGpu() = default;

std::shared_ptr<HeadlessGpu> HeadlessGpu::shared() {
  static std::mutex m;
  static std::weak_ptr<HeadlessGpu> current;
  std::lock_guard lock(m);
  if (auto held = current.lock()) return held;
  // The device logs into the library log; each renderer has its own log for its own messages.
  auto binding = platform_linux::GpuBinding::create(nullptr, nullptr);
  if (!binding || !binding->gpu()) return nullptr;
  // Renderers on other threads share it: only a GPU whose calls may come from any thread will do.
  if (!binding->gpu()->limits.thread_safe) return nullptr;
  auto state = std::make_unique<State>();
  state->binding = std::move(binding);
  auto made = std::make_shared<HeadlessGpu>(std::move(state));
  current = made;
  return made;
}

pl_gpu HeadlessGpu::gpu() const { return s_->binding->gpu(); }

bool HeadlessGpu::is_cpu_device() const { return s_->binding->is_cpu_device(); }

void HeadlessGpu::drain_queue() const {
  pl_gpu gpu = s_->binding->gpu();
  // Everything recorded is submitted, then the queue drained before libplacebo looks at its
  // batches: vkQueueWaitIdle waits on a sync submitted behind all of them, and the submit thread
  // handles batches in order, so it is done with theirs when that one signals. Only then does
  // pl_gpu_finish run libplacebo's deferred destructions.
  pl_gpu_flush(gpu);
  pl_vulkan vk = pl_vulkan_get(gpu);
  for (int f = 0; vk && f < vk->num_queues; ++f) {
    const pl_vulkan_queue& family = vk->queues[f];
    for (uint32_t i = 0; i < family.count; ++i) {
      VkQueue queue = VK_NULL_HANDLE;
      vkGetDeviceQueue(vk->device, family.index, i, &queue);
      if (!queue) continue;
      vk->lock_queue(vk, static_cast<int>(family.index), static_cast<int>(i));
      vkQueueWaitIdle(queue);
      vk->unlock_queue(vk, static_cast<int>(family.index), static_cast<int>(i));
    }
  }
  pl_gpu_finish(gpu);
}

}  // namespace zandrel::render_placebo
