#pragma once
// Counts what operator new allocates on the threads that asked for it, so that a test can show
// that a rendering thread allocates nothing once it renders.

#include <cstdint>

namespace render_allocations {

// From now on, allocations on the calling thread are counted (until it ends).
void count_on_this_thread();
uint64_t counted();

}  // namespace render_allocations
