#include "m1/viewer/video_shader.h"

#include <libplacebo/shaders/custom.h>

namespace m1::viewer {

namespace {

// `src`, `sampling` and `fullRange` are per-frame uniforms; `coord` is the interpolated texture
// coordinate; planeY/planeU/planeV sample linearly with clamped addressing.
const char kHeader[] = R"GLSL(
vec4 filterWeights(float f, float s) {
  if (s > 1.0) return vec4(0.25);
  float f2 = f * f;
  float f3 = f2 * f;
  return vec4(-0.5 * f + f2 - 0.5 * f3, 1.0 - 2.5 * f2 + 1.5 * f3, 0.5 * f + 2.0 * f2 - 1.5 * f3,
              -0.5 * f2 + 0.5 * f3);
}

vec4 filterTaps(float pos, float s) {
  if (s > 1.0) return pos + (vec4(0.0, 1.0, 2.0, 3.0) - 1.5) * s * 0.25;
  return floor(pos) + vec4(-1.0, 0.0, 1.0, 2.0);
}

float sampleLuma(vec2 c) {
#if LUMA_MODE == 0
  return texture(planeY, c).r;
#else
  vec2 size = vec2(textureSize(planeY, 0));
  vec2 lower = round(src.xy * size);
  vec2 upper = lower + round(src.zw * size) - 1.0;
  vec2 pos = c * size - 0.5;
#if LUMA_MODE == 1
  return texelFetch(planeY, ivec2(clamp(floor(pos + 0.5), lower, upper)), 0).r;
#else
  vec4 wx = filterWeights(fract(pos.x), sampling.x);
  vec4 wy = filterWeights(fract(pos.y), sampling.y);
  vec4 tx = filterTaps(pos.x, sampling.x);
  vec4 ty = filterTaps(pos.y, sampling.y);
  float sum = 0.0;
  float low = 1.0;
  float high = 0.0;
  for (int j = 0; j < 4; ++j) {
    for (int i = 0; i < 4; ++i) {
      vec2 tap = clamp(vec2(tx[i], ty[j]), lower, upper);
      float v = texture(planeY, (tap + 0.5) / size).r;
      sum += wx[i] * wy[j] * v;
      low = min(low, v);
      high = max(high, v);
    }
  }
#if LUMA_MODE == 3
  float contrast = high - low;
  float centre = texture(planeY, c).r;
  sum += clamp((centre - sum) * (1.0 - contrast) * 0.25, -0.025, 0.025);
#endif
  return clamp(sum, low, high);
#endif
#endif
}

vec2 chromaTap(vec2 c, vec2 lower, vec2 upper) {
  c = clamp(c, lower, upper);
#if INTERLEAVED
  return texture(planeU, c).rg;
#else
  return vec2(texture(planeU, c).r, texture(planeV, c).r);
#endif
}

vec2 sampleChroma(vec2 c) {
#if TEN_BIT == 0 && CHROMA_DETAIL == 0
  return chromaTap(c, vec2(0.0), vec2(1.0));
#else
  vec2 size = vec2(textureSize(planeU, 0));
  c.x += 0.25 / size.x;
  vec2 first = ceil(src.xy * size - vec2(0.25, 0.5));
  vec2 last = ceil((src.xy + src.zw) * size - vec2(0.25, 0.5)) - 1.0;
  vec2 lower = (first + 0.5) / size;
  vec2 upper = (max(first, last) + 0.5) / size;
#if CHROMA_DETAIL
  vec2 span = max(sampling.xy - 2.0, 0.0) / (8.0 * size);
#else
  vec2 span = vec2(0.0);
#endif
  if (span.x == 0.0 && span.y == 0.0) return chromaTap(c, lower, upper);
  return 0.25 * (chromaTap(c + span, lower, upper) + chromaTap(c - span, lower, upper) +
                 chromaTap(c + vec2(span.x, -span.y), lower, upper) +
                 chromaTap(c + vec2(-span.x, span.y), lower, upper));
#endif
}

int bayer2(ivec2 p) { return ((p.x & 1) * 2) ^ ((p.y & 1) * 3); }

float dither8(vec2 screen) {
  ivec2 q = ivec2(screen);
  int rank = 4 * bayer2(q) + bayer2(q >> 1);
  return ((float(rank) + 0.5) / 16.0 - 0.5) / 255.0;
}

vec4 videoColor(vec2 c, vec2 screen) {
  float y = sampleLuma(c);
  vec2 uv = sampleChroma(c);
#if TEN_BIT
  y = (y * 65535.0 / 64.0 - 64.0) / 876.0;
  uv = (uv * 65535.0 / 64.0 - 512.0) / 896.0;
#else
  uv -= 128.0 / 255.0;
  y = mix((y - 16.0 / 255.0) * (255.0 / 219.0), y, fullRange);
  uv *= mix(255.0 / 224.0, 1.0, fullRange);
#endif
  vec3 rgb = vec3(y + 1.5748 * uv.y, y - 0.187324 * uv.x - 0.468124 * uv.y, y + 1.8556 * uv.x);
#if TEN_BIT && CHROMA_DETAIL
  rgb += vec3(dither8(screen));
#endif
  return vec4(clamp(rgb, 0.0, 1.0), 1.0);
}

#if OVERLAY
vec4 overOverlay(vec4 c, vec2 screen) {
  vec2 t = (screen - overlayMap.xy) * overlayMap.zw;
  if (any(lessThan(t, vec2(0.0))) || any(greaterThanEqual(t, overlaySize))) return c;
  vec4 o = texelFetch(overlayTex, ivec2(t), 0);
  return o + c * (1.0 - o.a);
}
#endif
)GLSL";

}  // namespace

std::string video_shader_prelude(const ShaderVariant& v) {
  return "#define LUMA_MODE " + std::to_string(v.luma_mode) + "\n#define INTERLEAVED " +
         std::to_string(v.interleaved ? 1 : 0) + "\n#define TEN_BIT " + std::to_string(v.ten_bit ? 1 : 0) +
         "\n#define CHROMA_DETAIL " + std::to_string(v.chroma_detail ? 1 : 0) + "\n#define OVERLAY " +
         std::to_string(v.overlay ? 1 : 0) + "\n";
}

const char* video_shader_header() { return kHeader; }

void interleave_chroma(const uint8_t* u, int32_t u_stride, const uint8_t* v, int32_t v_stride, int32_t width,
                       int32_t height, uint8_t* out, size_t out_stride) {
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* ur = u + static_cast<ptrdiff_t>(y) * u_stride;
    const uint8_t* vr = v + static_cast<ptrdiff_t>(y) * v_stride;
    uint8_t* o = out + static_cast<size_t>(y) * out_stride;
    for (int32_t x = 0; x < width; ++x) {
      o[2 * x] = ur[x];
      o[2 * x + 1] = vr[x];
    }
  }
}

std::array<std::array<float, 2>, 4> corner_coords(const std::array<float, 4>& s) {
  return {{{s[0], s[1]}, {s[0] + s[2], s[1]}, {s[0], s[1] + s[3]}, {s[0] + s[2], s[1] + s[3]}}};
}

bool VideoShaderPass::draw(pl_dispatch dispatch, pl_tex target, const pl_rect2d& rect,
                           const std::array<pl_tex, 3>& planes, const ShaderVariant& variant, const ShaderFrame& frame,
                           const ShaderOverlay& overlay) {
  auto [it, added] = preludes_.try_emplace(variant);
  if (added) it->second = video_shader_prelude(variant);
  pl_fmt vec2_fmt = pl_find_vertex_fmt(gpu_, PL_FMT_FLOAT, 2);
  if (!vec2_fmt || !planes[0] || !planes[1] || (!variant.interleaved && !planes[2])) return false;
  if (variant.overlay && !overlay.tex) return false;

  const auto corners = corner_coords(frame.src);
  const float sampling[4] = {frame.sampling[0], frame.sampling[1], variant.chroma_detail ? 1.0f : 0.0f, 0.0f};
  const float full_range = frame.full_range ? 1.0f : 0.0f;
  pl_shader_va attrib{};
  attrib.attr.name = "coord";
  attrib.attr.fmt = vec2_fmt;
  for (int i = 0; i < 4; ++i) attrib.data[i] = corners[static_cast<size_t>(i)].data();
  pl_shader_var vars[5] = {};
  vars[0].var = pl_var_vec4("src");
  vars[0].data = frame.src.data();
  vars[1].var = pl_var_vec4("sampling");
  vars[1].data = sampling;
  vars[2].var = pl_var_float("fullRange");
  vars[2].data = &full_range;
  vars[3].var = pl_var_vec4("overlayMap");
  vars[3].data = overlay.map.data();
  vars[4].var = pl_var_vec2("overlaySize");
  vars[4].data = overlay.size.data();
  const int num_vars = variant.overlay ? 5 : 3;
  for (auto& v : vars) v.dynamic = true;
  const char* names[3] = {"planeY", "planeU", "planeV"};
  pl_shader_desc descs[4] = {};
  int num_descs = variant.interleaved ? 2 : 3;
  for (int i = 0; i < num_descs; ++i) {
    descs[i].desc.name = names[i];
    descs[i].desc.type = PL_DESC_SAMPLED_TEX;
    descs[i].binding.object = planes[static_cast<size_t>(i)];
    descs[i].binding.address_mode = PL_TEX_ADDRESS_CLAMP;
    descs[i].binding.sample_mode = PL_TEX_SAMPLE_LINEAR;
  }
  if (variant.overlay) {
    pl_shader_desc& d = descs[num_descs++];
    d.desc.name = "overlayTex";
    d.desc.type = PL_DESC_SAMPLED_TEX;
    d.binding.object = overlay.tex;
    d.binding.address_mode = PL_TEX_ADDRESS_CLAMP;
    d.binding.sample_mode = PL_TEX_SAMPLE_NEAREST;
  }
  pl_shader sh = pl_dispatch_begin(dispatch);
  pl_custom_shader custom{};
  custom.prelude = it->second.c_str();
  custom.header = kHeader;
  custom.description = "viewer video";
  custom.body = variant.overlay ? "color = overOverlay(videoColor(coord, gl_FragCoord.xy), gl_FragCoord.xy);"
                                : "color = videoColor(coord, gl_FragCoord.xy);";
  custom.input = PL_SHADER_SIG_NONE;
  custom.output = PL_SHADER_SIG_COLOR;
  custom.descriptors = descs;
  custom.num_descriptors = num_descs;
  custom.variables = vars;
  custom.num_variables = num_vars;
  custom.vertex_attribs = &attrib;
  custom.num_vertex_attribs = 1;
  if (!pl_shader_custom(sh, &custom)) {
    pl_dispatch_abort(dispatch, &sh);
    return false;
  }
  pl_dispatch_params params{};
  params.shader = &sh;
  params.target = target;
  params.rect = rect;
  return pl_dispatch_finish(dispatch, &params);
}

}  // namespace m1::viewer
