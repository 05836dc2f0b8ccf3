#pragma once
// What a renderer of offscreen_renderer_new has done so far, for the tests and benchmarks.

#include <cstdint>
#include <optional>

#include "zandrel/player_core/rendering/offscreen_renderer.h"

namespace zandrel::render_placebo {

struct OffscreenRendererStats {
  uint64_t target_allocations = 0;  // RGBA targets made (a size change makes a new one)
  uint64_t renders = 0;             // pictures downloaded
  bool cpu_device = false;          // on a software rasteriser
};

// None for a renderer that is not libplacebo's.
std::optional<OffscreenRendererStats> offscreen_renderer_stats(const player_core::OffscreenRenderer& renderer);

}  // namespace zandrel::render_placebo
