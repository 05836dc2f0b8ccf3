#include "detail_pass.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <libplacebo/dispatch.h>
#include <libplacebo/shaders.h>
#include <libplacebo/shaders/colorspace.h>
#include <libplacebo/tone_mapping.h>

#include "enhancement.h"

namespace zandrel::render_placebo {

namespace {
namespace detail_impl {

// Identifiers of the linearisation function get this id, apart from the renderer's own passes.
constexpr uint8_t kLinearizeShaderId = 233;

// The neighbourhood weighting follows AMD FidelityFX CAS (adaptive contrast weighting); the
// multiscale detail and the local contrast terms are the engine's own.
constexpr const char* kDetailGlsl = R"(
float zandrel_detail_luma(vec3 rgb) { return max(dot(rgb, detail_weights), 0.0); }
float zandrel_detail_at(vec2 pos) {
#if DETAIL_LUMA_PLANE
  return max(textureLod(detail_tex, pos, 0.0).r * detail_luma_range.x + detail_luma_range.y, 0.0);
#else
  return zandrel_detail_luma(textureLod(detail_tex, pos, 0.0).rgb);
#endif
}
vec4 zandrel_detail(vec4 color, vec2 pos) {
#if DETAIL_LUMA_PLANE
  float center = zandrel_detail_at(pos);
#else
  float center = zandrel_detail_luma(color.rgb);
#endif
  vec3 lin = ZANDREL_LINEARIZE(color).rgb;
  if (any(isnan(lin)) || any(isinf(lin)))
    return vec4(0.0, 0.0, 0.0, color.a);
  vec3 rgb = max(lin, vec3(0.0));
  float light = zandrel_detail_luma(rgb);
  float peak = max(rgb.r, max(rgb.g, rgb.b));
  float highlight = 1.0 - smoothstep(1.0, 2.0, peak);
  if (highlight <= 0.0 || center <= 1e-6)
    return vec4(rgb, color.a);
  float detail = 0.0;
#if DETAIL_SHARPEN
  vec2 dx = vec2(detail_step.x, 0.0);
  vec2 dy = vec2(0.0, detail_step.y);
#if DETAIL_BILINEAR
  float k = 1.0 + detail_structure;
  float r0 = zandrel_detail_at(pos - k * dx);
  float r1 = zandrel_detail_at(pos + k * dx);
  float r2 = zandrel_detail_at(pos - k * dy);
  float r3 = zandrel_detail_at(pos + k * dy);
#else
  float r0 = zandrel_detail_at(pos - dx);
  float r1 = zandrel_detail_at(pos + dx);
  float r2 = zandrel_detail_at(pos - dy);
  float r3 = zandrel_detail_at(pos + dy);
  if (detail_structure > 0.0) {
    r0 = mix(r0, zandrel_detail_at(pos - 2.0 * dx), detail_structure);
    r1 = mix(r1, zandrel_detail_at(pos + 2.0 * dx), detail_structure);
    r2 = mix(r2, zandrel_detail_at(pos - 2.0 * dy), detail_structure);
    r3 = mix(r3, zandrel_detail_at(pos + 2.0 * dy), detail_structure);
  }
#endif
  float lo = min(center, min(min(r0, r1), min(r2, r3)));
  float hi = max(center, max(max(r0, r1), max(r2, r3)));
  float fine = center - 0.25 * (r0 + r1 + r2 + r3);
  float amplitude = sqrt(clamp(min(lo, max(0.0, detail_white - hi)) / max(hi, 1e-6), 0.0, 1.0));
  float margin = 0.08 * (hi - lo);
  float target = center + (1.25 + 0.7 * amplitude) * fine;
  detail = detail_sharpen * (clamp(target, lo - margin, hi + margin) - center);
#endif
  float clarity = 0.0;
#if DETAIL_CLARITY
  vec2 ox = vec2(detail_outer.x, 0.0);
  vec2 oy = vec2(0.0, detail_outer.y);
  float local = 0.25 * (zandrel_detail_at(pos - ox) + zandrel_detail_at(pos + ox) +
                        zandrel_detail_at(pos - oy) + zandrel_detail_at(pos + oy));
  float midtones = smoothstep(0.008, 0.12, light) * (1.0 - 0.55 * smoothstep(0.35, 1.0, light));
  clarity = 1.45 * detail_clarity * midtones * (center - local);
#endif
  float dark = smoothstep(0.001, 0.035, light);
  float correction = clamp((detail + clarity) / center, -0.38, 0.48) * dark * highlight;
  if (isnan(correction))
    correction = 0.0;
  return vec4(rgb * (1.0 + correction), color.a);
}
)";

constexpr const char* kLumaPlaneBody = "color = zandrel_detail(color, detail_pos);";
constexpr const char* kTextureBody = "color = zandrel_detail(textureLod(detail_tex, detail_pos, 0.0), detail_pos);";

pl_shader_var float_var(const char* name, const float* data) { return {pl_var_float(name), data, true}; }
pl_shader_var vec2_var(const char* name, const float* data) { return {pl_var_vec2(name), data, true}; }
pl_shader_var vec3_var(const char* name, const float* data) { return {pl_var_vec3(name), data, true}; }

}  // namespace detail_impl
}  // namespace

float detail_outer_texels(float height) { return std::clamp(std::round(std::fabs(height) / 360.0f), 2.0f, 8.0f); }

float detail_structure(float height) { return std::fabs(height) >= 1201.0f ? 0.45f : 0.0f; }

void detail_luma_range(const pl_color_repr& repr, float out[2]) {
  pl_color_repr r = repr;
  int depth = r.bits.color_depth ? r.bits.color_depth : r.bits.sample_depth;
  depth = std::clamp(depth, 8, 30);
  const float n = pl_color_repr_normalize(&r);
  if (pl_color_levels_guess(&repr) == PL_COLOR_LEVELS_LIMITED) {
    const double limited = 219.0 * std::ldexp(1.0, depth - 8) / (std::ldexp(1.0, depth) - 1.0);
    out[0] = static_cast<float>(n / limited);
    out[1] = static_cast<float>(-16.0 / 219.0);
  } else {
    out[0] = n;
    out[1] = 0;
  }
}

DetailPass::DetailPass(pl_gpu gpu) : gpu_(gpu) {
  luma_hook_.stages = PL_HOOK_SCALED;
  luma_hook_.input = PL_HOOK_SIG_COLOR;
  luma_hook_.priv = this;
  luma_hook_.hook = &DetailPass::run_luma;
  texture_hook_.stages = PL_HOOK_SCALED;
  scaler_anchor_.stages = PL_HOOK_POST_KERNEL;
  scaler_anchor_.input = PL_HOOK_SIG_NONE;
  scaler_anchor_.hook = [](void*, const pl_hook_params*) { return pl_hook_res{}; };
  texture_hook_.input = PL_HOOK_SIG_TEX;
  texture_hook_.priv = this;
  texture_hook_.hook = &DetailPass::run_texture;
}

pl_hook_res DetailPass::run_luma(void* priv, const pl_hook_params* params) {
  return static_cast<DetailPass*>(priv)->run(params, true);
}
pl_hook_res DetailPass::run_texture(void* priv, const pl_hook_params* params) {
  return static_cast<DetailPass*>(priv)->run(params, false);
}

bool DetailPass::linearize_for(const pl_color_space& color) {
  if (have_linearize_ && pl_color_space_equal(&color, &linearize_color_)) return true;
  have_linearize_ = false;
  pl_shader_params sp{};
  sp.id = detail_impl::kLinearizeShaderId;
  pl_shader sh = pl_shader_alloc(nullptr, &sp);
  if (!sh) return false;
  pl_shader_linearize(sh, &color);
  const pl_shader_res* res = pl_shader_finalize(sh);
  // Only a self-contained function can be pasted into another shader.
  const bool usable = res && res->glsl && res->name && res->input == PL_SHADER_SIG_COLOR &&
                      res->output == PL_SHADER_SIG_COLOR && !res->num_variables && !res->num_descriptors &&
                      !res->num_vertex_attribs && !res->num_constants;
  if (usable) {
    linearize_glsl_ = res->glsl;
    linearize_name_ = res->name;
    linearize_color_ = color;
    have_linearize_ = true;
  }
  pl_shader_free(&sh);
  return have_linearize_;
}

pl_hook_res DetailPass::run(const pl_hook_params* params, bool luma_plane) {
  using namespace detail_impl;
  pl_hook_res failed{};
  failed.failed = true;
  if (!linearize_for(params->color)) return failed;
  const pl_tex tex = luma_plane ? plane_ : params->tex;
  if (!tex || tex->params.w < 1 || tex->params.h < 1) return failed;
  const bool bilinear = tex->params.format && (tex->params.format->caps & PL_FMT_CAP_LINEAR);

  DetailInputs& in = inputs_;
  in.sharpen = sharpen_;
  in.clarity = clarity_;
  in.step[0] = 1.0f / static_cast<float>(tex->params.w);
  in.step[1] = 1.0f / static_cast<float>(tex->params.h);
  const float height = static_cast<float>(params->dst_rect.y1 - params->dst_rect.y0);
  const float outer = detail_outer_texels(height);
  in.outer[0] = in.step[0] * outer;
  in.outer[1] = in.step[1] * outer;
  in.structure = detail_structure(height);
  in.white = params->color.transfer == PL_COLOR_TRC_PQ ? pl_hdr_rescale(PL_HDR_NORM, PL_HDR_PQ, 1.0f) : 1.0f;
  const pl_raw_primaries* prim = pl_raw_primaries_get(params->color.primaries);
  const pl_matrix3x3 rgb2xyz = pl_get_rgb2xyz_matrix(prim);
  std::copy(std::begin(rgb2xyz.m[1]), std::end(rgb2xyz.m[1]), in.weights);
  in.luma_range[0] = 1;
  in.luma_range[1] = 0;
  if (luma_plane) detail_luma_range(plane_repr_, in.luma_range);

  // The coordinates the output covers, in the sampled texture: the source crop on the luma
  // plane, the whole scaled picture otherwise.
  float u0 = 0, v0 = 0, u1 = 1, v1 = 1;
  if (luma_plane) {
    u0 = params->src_rect.x0 / static_cast<float>(tex->params.w);
    u1 = params->src_rect.x1 / static_cast<float>(tex->params.w);
    v0 = params->src_rect.y0 / static_cast<float>(tex->params.h);
    v1 = params->src_rect.y1 / static_cast<float>(tex->params.h);
  }
  const float corners[4][2] = {{u0, v0}, {u1, v0}, {u0, v1}, {u1, v1}};
  std::memcpy(corners_, corners, sizeof corners_);

  prelude_ = "#define ZANDREL_LINEARIZE " + linearize_name_ + "\n";
  prelude_ += std::string("#define DETAIL_BILINEAR ") + (bilinear ? "1" : "0") + "\n";
  prelude_ += std::string("#define DETAIL_LUMA_PLANE ") + (luma_plane ? "1" : "0") + "\n";
  prelude_ += std::string("#define DETAIL_SHARPEN ") + (in.sharpen > 0 ? "1" : "0") + "\n";
  prelude_ += std::string("#define DETAIL_CLARITY ") + (in.clarity > 0 ? "1" : "0") + "\n";
  header_ = linearize_glsl_ + kDetailGlsl;

  const pl_shader_var vars[] = {float_var("detail_sharpen", &in.sharpen),
                                float_var("detail_clarity", &in.clarity),
                                vec2_var("detail_step", in.step),
                                vec2_var("detail_outer", in.outer),
                                float_var("detail_structure", &in.structure),
                                float_var("detail_white", &in.white),
                                vec3_var("detail_weights", in.weights),
                                vec2_var("detail_luma_range", in.luma_range)};
  pl_shader_desc desc{};
  desc.desc.name = "detail_tex";
  desc.desc.type = PL_DESC_SAMPLED_TEX;
  desc.binding.object = tex;
  desc.binding.address_mode = PL_TEX_ADDRESS_CLAMP;
  desc.binding.sample_mode = bilinear ? PL_TEX_SAMPLE_LINEAR : PL_TEX_SAMPLE_NEAREST;
  pl_shader_va va{};
  va.attr.name = "detail_pos";
  va.attr.fmt = pl_find_vertex_fmt(gpu_, PL_FMT_FLOAT, 2);
  if (!va.attr.fmt) return failed;
  for (int i = 0; i < 4; ++i) va.data[i] = corners_[i];

  pl_custom_shader custom{};
  custom.prelude = prelude_.c_str();
  custom.header = header_.c_str();
  custom.description = kDetailPassDescription;
  custom.body = luma_plane ? kLumaPlaneBody : kTextureBody;
  custom.input = luma_plane ? PL_SHADER_SIG_COLOR : PL_SHADER_SIG_NONE;
  custom.output = PL_SHADER_SIG_COLOR;
  custom.descriptors = &desc;
  custom.num_descriptors = 1;
  custom.variables = vars;
  custom.num_variables = static_cast<int>(std::size(vars));
  custom.vertex_attribs = &va;
  custom.num_vertex_attribs = 1;

  pl_shader sh = luma_plane ? params->sh : pl_dispatch_begin(params->dispatch);
  if (!sh) return failed;
  // The stage is not resizable: the output keeps the hooked picture's size.
  custom.output_w = luma_plane ? std::abs(params->dst_rect.x1 - params->dst_rect.x0) : params->tex->params.w;
  custom.output_h = luma_plane ? std::abs(params->dst_rect.y1 - params->dst_rect.y0) : params->tex->params.h;
  if (!pl_shader_custom(sh, &custom)) {
    if (!luma_plane) pl_dispatch_abort(params->dispatch, &sh);
    return failed;
  }
  pl_hook_res res{};
  res.output = PL_HOOK_SIG_COLOR;
  res.sh = sh;
  res.repr = params->repr;
  res.color = params->color;
  res.color.transfer = PL_COLOR_TRC_LINEAR;
  res.components = params->components;
  res.rect = params->rect;
  return res;
}

}  // namespace zandrel::render_placebo
