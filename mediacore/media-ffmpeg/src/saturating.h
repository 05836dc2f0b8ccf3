#pragma once
// Saturating arithmetic on FFmpeg's 64-bit timestamps, shared by the decoders.

#include <cstdint>
#include <limits>

#include "zandrel/shared/saturating.h"

namespace zandrel::media {

inline constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

using ::zandrel::add_sat;

}  // namespace zandrel::media
