#pragma once
// pl_gpu_finish, returning only once the device's queues have handled everything, signals
// included. On lavapipe (Mesa 22.3) a wait ends at a batch's first signalled semaphore while the
// submit thread still signals the batch's others (one per buffer and texture it used):
// libplacebo then destroys a temporary or a released texture whose semaphore the thread writes
// after free (crashes, heap corruption, wrong pictures, fence waits that never end). Used in
// place of pl_gpu_finish and before destroying what the last batches used.

struct pl_gpu_t;

namespace velmora::platform {

void drain_gpu_queue(const pl_gpu_t* gpu);

}  // namespace velmora::platform
