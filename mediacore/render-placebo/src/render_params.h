#pragma once
// libplacebo's render parameters for a picture: the quality preset's base, scalers, deband, peak
// detection, the tone-mapping function and the colour adjustment. The pointers in `params` point
// into the record itself, so it is filled in place and not copied.

#include <libplacebo/colorspace.h>
#include <libplacebo/renderer.h>
#include <libplacebo/shaders/colorspace.h>
#include <libplacebo/shaders/sampling.h>
#include <vector>

#include "zandrel/render_placebo/renderer_settings.h"

namespace zandrel::render_placebo {

struct RenderParamsSet {
  pl_render_params params{};
  pl_color_map_params color_map{};
  pl_deband_params deband{};
  pl_peak_detect_params peak_detect{};
  pl_color_adjustment adjustment{};
  std::vector<const pl_hook*> hooks;  // params.hooks points here once the hooks are assembled

  RenderParamsSet() = default;
  RenderParamsSet(const RenderParamsSet&) = delete;
  RenderParamsSet& operator=(const RenderParamsSet&) = delete;
};

// `frame_color` is the colour space of the picture drawn (Balanced turns peak detection off for
// HDR pictures that carry their own peak). On a software rasteriser (`cpu_device`) Balanced
// shrinks with orthogonal Lanczos (EWA Lanczos shrinking by 1.5x or more hangs lavapipe) and
// does not deband (lavapipe crashes under it).
void build_render_params(RenderParamsSet& out, const RendererSettings& settings, const pl_color_space& frame_color,
                         bool cpu_device = false);

const pl_tone_map_function* tone_map_function(const RendererSettings& settings);

// The five adjustments (-1..=1) on libplacebo's neutral adjustment.
pl_color_adjustment color_adjustment(const RendererSettings& settings);

// More than 0.01 px between the placed rectangle (edges possibly swapped by mirrors) and the
// whole target at any edge: the rest of the target must be cleared.
bool placement_needs_clear(const Rect& placed, const Rect& full);

}  // namespace zandrel::render_placebo
