#include "platform/gpu_drain.h"

#include <libplacebo/gpu.h>
#include <libplacebo/vulkan.h>
#include <vulkan/vulkan.h>

namespace velmora::platform {

void drain_gpu_queue(const pl_gpu_t* gpu) {
  if (!gpu) return;
  // Everything recorded is submitted, then the queues drained before libplacebo looks at its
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

}  // namespace velmora::platform
