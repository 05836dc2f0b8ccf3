#include "process_memory.h"

#include <malloc.h>

namespace velmora::host {

void limitRetainedMemory() {
  constexpr int kLargeBlock = 1 << 20;
  mallopt(M_MMAP_THRESHOLD, kLargeBlock);
  mallopt(M_TRIM_THRESHOLD, kLargeBlock);
  mallopt(M_ARENA_MAX, 4);
}

void returnFreedMemory() { malloc_trim(0); }

}  // namespace velmora::host
