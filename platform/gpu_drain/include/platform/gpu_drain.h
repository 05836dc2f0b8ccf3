#pragma once
// pl_gpu_finish, returning only once the device's queues have handled everything, signals
// included. On lavapipe (Mesa 22.3) a wait ends at a batch's first signalled semaphore while the
// submit thread still signals the batch's others (one per buffer and texture it used):
// libplacebo then destroys a temporary or a released texture whose semaphore the thread writes
// after free (crashes, heap corruption, wrong pictures, fence waits that never end). Used in
// place of pl_gpu_finish and before destroying what the last batches used.

#include <cstddef>
#include <vulkan/vulkan.h>

struct pl_gpu_t;

namespace velmora::platform {

void drain_gpu_queue(const pl_gpu_t* gpu);

// vkGetInstanceProcAddr for libplacebo (pl_vulkan_params::get_proc_addr and the instance's):
// its vkDestroySemaphore only sets a semaphore aside, and the next drain_gpu_queue on that device
// destroys what was set aside before its wait began, once the submit thread is past every batch
// submitted before. libplacebo destroys a texture's or buffer's semaphore from any poll that sees
// the batch's first signal, not only after a drain, so draining before destroying is not enough.
// The device's own destruction destroys the rest.
PFN_vkGetInstanceProcAddr guarded_vulkan_proc_addr();

// Semaphores of `device` set aside and not yet destroyed.
size_t semaphores_set_aside(VkDevice device);

}  // namespace velmora::platform
