#include "process_memory.h"

#include <malloc.h>

namespace velmora::host {

void limitRetainedMemory() {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Above two reads of 512 KiB, so that a stream's buffers are reused rather than handed back
  // and faulted in again for every read.
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
  mallopt(M_ARENA_MAX, 4);
}

void returnFreedMemory() { malloc_trim(0); }

}  // namespace velmora::host
