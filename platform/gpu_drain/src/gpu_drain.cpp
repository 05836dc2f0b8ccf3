#include "platform/gpu_drain.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <libplacebo/gpu.h>
#include <libplacebo/vulkan.h>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace velmora::platform {

namespace {
namespace gpu_drain_detail {

struct SetAside {
  VkSemaphore semaphore;
  const VkAllocationCallbacks* allocator;
  uint64_t order;
};

uint64_t next_order = 0;  // under set_aside_lock

std::mutex& set_aside_lock() {
  static std::mutex m;
  return m;
}

// Leaked on purpose: devices may be destroyed from static destructors.
std::unordered_map<VkDevice, std::vector<SetAside>>& set_aside() {
  static auto* held = new std::unordered_map<VkDevice, std::vector<SetAside>>();
  return *held;
}

uint64_t current_order() {
  std::lock_guard lock(set_aside_lock());
  return next_order;
}

// Those set aside before `before` (in order of setting aside).
std::vector<SetAside> take_set_aside(VkDevice device, uint64_t before) {
  std::lock_guard lock(set_aside_lock());
  auto found = set_aside().find(device);
  if (found == set_aside().end()) return {};
  std::vector<SetAside>& held = found->second;
  const auto end = std::find_if(held.begin(), held.end(), [&](const SetAside& s) { return s.order >= before; });
  std::vector<SetAside> out(held.begin(), end);
  held.erase(held.begin(), end);
  if (held.empty()) set_aside().erase(found);
  return out;
}

void destroy_all(VkDevice device, const std::vector<SetAside>& held) {
  for (const SetAside& s : held) vkDestroySemaphore(device, s.semaphore, s.allocator);
}

VKAPI_ATTR void VKAPI_CALL guarded_destroy_semaphore(VkDevice device, VkSemaphore semaphore,
                                                     const VkAllocationCallbacks* allocator) {
  if (semaphore == VK_NULL_HANDLE) return;
  std::lock_guard lock(set_aside_lock());
  set_aside()[device].push_back({semaphore, allocator, next_order++});
}

VKAPI_ATTR void VKAPI_CALL guarded_destroy_device(VkDevice device, const VkAllocationCallbacks* allocator) {
  if (device != VK_NULL_HANDLE) {
    vkDeviceWaitIdle(device);
    destroy_all(device, take_set_aside(device, UINT64_MAX));
  }
  vkDestroyDevice(device, allocator);
}

PFN_vkVoidFunction guarded(const char* name) {
  if (!name) return nullptr;
  if (std::strcmp(name, "vkDestroySemaphore") == 0)
    return reinterpret_cast<PFN_vkVoidFunction>(&guarded_destroy_semaphore);
  if (std::strcmp(name, "vkDestroyDevice") == 0) return reinterpret_cast<PFN_vkVoidFunction>(&guarded_destroy_device);
  return nullptr;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL guarded_device_proc_addr(VkDevice device, const char* name) {
  if (PFN_vkVoidFunction own = guarded(name)) return own;
  return vkGetDeviceProcAddr(device, name);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL guarded_instance_proc_addr(VkInstance instance, const char* name) {
  if (name && std::strcmp(name, "vkGetDeviceProcAddr") == 0)
    return reinterpret_cast<PFN_vkVoidFunction>(&guarded_device_proc_addr);
  if (name && std::strcmp(name, "vkGetInstanceProcAddr") == 0)
    return reinterpret_cast<PFN_vkVoidFunction>(&guarded_instance_proc_addr);
  // Device functions fetched through the instance reach the loader's trampolines, which the
  // wrappers call too.
  if (instance != VK_NULL_HANDLE)
    if (PFN_vkVoidFunction own = guarded(name)) return own;
  return vkGetInstanceProcAddr(instance, name);
}

}  // namespace gpu_drain_detail
}  // namespace

PFN_vkGetInstanceProcAddr guarded_vulkan_proc_addr() { return &gpu_drain_detail::guarded_instance_proc_addr; }

size_t semaphores_set_aside(VkDevice device) {
  std::lock_guard lock(gpu_drain_detail::set_aside_lock());
  auto found = gpu_drain_detail::set_aside().find(device);
  return found == gpu_drain_detail::set_aside().end() ? 0 : found->second.size();
}

void drain_gpu_queue(const pl_gpu_t* gpu) {
  if (!gpu) return;
  // Everything recorded is submitted, then the queues drained before libplacebo looks at its
  // batches: vkQueueWaitIdle waits on a sync submitted behind all of them, and the submit thread
  // handles batches in order, so it is done with theirs when that one signals. Only then does
  // pl_gpu_finish run libplacebo's deferred destructions.
  pl_gpu_flush(gpu);
  pl_vulkan vk = pl_vulkan_get(gpu);
  // Only what was set aside before the wait: a semaphore set aside during it may belong to a
  // batch submitted after the wait's own.
  const uint64_t before = gpu_drain_detail::current_order();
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
  if (vk) gpu_drain_detail::destroy_all(vk->device, gpu_drain_detail::take_set_aside(vk->device, before));
  pl_gpu_finish(gpu);
}

}  // namespace velmora::platform
