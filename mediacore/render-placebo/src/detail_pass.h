#pragma once
// The engine's own detail and clarity pass: a hook after scaling that sharpens by adaptive
// contrast weighting and lifts local contrast, in linear light. It reads either the scaled
// picture (texture mode) or, when nothing is scaled, the source's luma plane next to the colour
// the renderer already sampled (luma-plane mode, one conversion fewer).

#include <cstdint>
#include <libplacebo/colorspace.h>
#include <libplacebo/gpu.h>
#include <libplacebo/shaders/custom.h>
#include <string>

namespace zandrel::render_placebo {

// What the per-pixel formula is given (also what a reference of it needs).
struct DetailInputs {
  float sharpen = 0;
  float clarity = 0;
  float step[2] = {0, 0};
  float outer[2] = {0, 0};
  float structure = 0;
  float white = 1;
  float weights[3] = {0, 0, 0};
  float luma_range[2] = {1, 0};
};

// The ring distance in texels and the structure mix for an output `height` pixels tall.
float detail_outer_texels(float height);
float detail_structure(float height);
// (scale, offset) that turn a sampled luma plane value of `repr` into normalised luma.
void detail_luma_range(const pl_color_repr& repr, float out[2]);

class DetailPass {
 public:
  explicit DetailPass(pl_gpu gpu);
  DetailPass(const DetailPass&) = delete;
  DetailPass& operator=(const DetailPass&) = delete;

  // The hooks: luma-plane mode takes the sampled colour, texture mode the scaled picture.
  const pl_hook* luma_plane_hook() const { return &luma_hook_; }
  const pl_hook* texture_hook() const { return &texture_hook_; }
  // A hook that does nothing at the main scaler: this libplacebo runs the after-scaling stage
  // only when the main scaler runs, which it skips when nothing is scaled (or sampling scales
  // for free) unless a hook waits there. It goes into the list before the pass.
  const pl_hook* scaler_anchor() const { return &scaler_anchor_; }

  // Per frame, before drawing: the strengths (already clamped) and, for luma-plane mode, the
  // plane and its representation.
  void set_strengths(float sharpen, float clarity) {
    sharpen_ = sharpen;
    clarity_ = clarity;
  }
  void set_luma_plane(pl_tex plane, const pl_color_repr& repr) {
    plane_ = plane;
    plane_repr_ = repr;
  }

  // The inputs of the last run (tests compare pictures with a reference of the formula).
  const DetailInputs& last_inputs() const { return inputs_; }

 private:
  static pl_hook_res run_luma(void* priv, const pl_hook_params* params);
  static pl_hook_res run_texture(void* priv, const pl_hook_params* params);
  pl_hook_res run(const pl_hook_params* params, bool luma_plane);
  // The linearisation function for `color`, made again only when the colour space changes.
  bool linearize_for(const pl_color_space& color);

  pl_gpu gpu_;
  pl_hook luma_hook_{};
  pl_hook texture_hook_{};
  pl_hook scaler_anchor_{};
  float sharpen_ = 0, clarity_ = 0;
  pl_tex plane_ = nullptr;
  pl_color_repr plane_repr_{};
  DetailInputs inputs_;
  bool have_linearize_ = false;
  pl_color_space linearize_color_{};
  std::string linearize_glsl_;
  std::string linearize_name_;
  std::string prelude_, header_;
  float corners_[4][2] = {};
};

}  // namespace zandrel::render_placebo
