#pragma once
// Saturating sums of byte offsets and sizes, shared by the sources.

#include <cstdint>

namespace zandrel {

inline uint64_t add_sat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace zandrel
