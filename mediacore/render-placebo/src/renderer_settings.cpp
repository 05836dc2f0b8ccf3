#include "zandrel/render_placebo/renderer_settings.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <libplacebo/colorspace.h>
#include <libplacebo/common.h>
#include <libplacebo/filters.h>
#include <libplacebo/tone_mapping.h>
#include <numbers>
#include <utility>

#include "render_params.h"

namespace zandrel::render_placebo {

namespace {
namespace settings_impl {

template <class E>
E enum_or_first(uint8_t value, uint8_t last) {
  return static_cast<E>(value <= last ? value : 0);
}

pl_rect2df to_pl(const Rect& r) { return {r.x0, r.y0, r.x1, r.y1}; }
Rect from_pl(const pl_rect2df& r) { return {r.x0, r.y0, r.x1, r.y1}; }

}  // namespace settings_impl
}  // namespace

RendererSettings renderer_settings_from(const player_core::RenderSettings& s) {
  using namespace settings_impl;
  RendererSettings r;
  r.color_management = enum_or_first<ColorManagementMode>(s.picture_flags[0], 1);
  r.quality_preset = enum_or_first<QualityPreset>(s.picture_flags[1], 2);
  r.tone_mapping = enum_or_first<ToneMappingMode>(s.picture_flags[2], 4);
  r.deinterlace = s.picture_flags[3] != 0;
  r.brightness = s.picture_adjustments[0];
  r.contrast = s.picture_adjustments[1];
  r.saturation = s.picture_adjustments[2];
  r.gamma = s.picture_adjustments[3];
  r.hue = s.picture_adjustments[4];
  r.edr_headroom = s.display_headroom;
  r.max_edr_headroom = s.display_scale;
  r.refresh_rate_hz = s.display_extra;
  r.supports_display_p3 = (s.display_flags & 1) != 0;
  r.icc_profile = s.icc_profile;
  switch (s.aspect_mode) {
    case player_core::AspectMode::Wide16x9:
      r.forced_ratio = 1.7777778f;
      break;
    case player_core::AspectMode::Standard4x3:
      r.forced_ratio = 1.3333334f;
      break;
    case player_core::AspectMode::Cinema235:
      r.forced_ratio = 2.35f;
      break;
    case player_core::AspectMode::Fill:
      r.fill = true;
      break;
    default:
      break;
  }
  r.rotation = s.rotation_quarter_turns & 3;
  r.mirror_horizontal = s.flip_horizontal;
  r.mirror_vertical = s.flip_vertical;
  r.upscaler_preset = enum_or_first<UpscalerPreset>(s.enhancement_flags[0], 4);
  r.deband_mode = enum_or_first<DebandMode>(s.enhancement_flags[1], 4);
  r.chroma_enhance = s.enhancement_flags[2] != 0;
  r.sharpen_strength = s.enhancement_values[0];
  r.clarity_strength = s.enhancement_values[1];
  if (s.compare_split_enabled) r.compare_split = s.compare_split;
  r.custom_shaders = s.user_shaders;
  return r;
}

player_core::RenderSettings render_settings_from(const RendererSettings& r) {
  player_core::RenderSettings s;
  s.picture_flags = {static_cast<uint8_t>(r.color_management), static_cast<uint8_t>(r.quality_preset),
                     static_cast<uint8_t>(r.tone_mapping), static_cast<uint8_t>(r.deinterlace ? 1 : 0)};
  s.picture_adjustments = {r.brightness, r.contrast, r.saturation, r.gamma, r.hue};
  s.display_headroom = r.edr_headroom;
  s.display_scale = r.max_edr_headroom;
  s.display_extra = static_cast<float>(r.refresh_rate_hz);
  s.display_flags = r.supports_display_p3 ? 1 : 0;
  s.icc_profile = r.icc_profile;
  if (r.fill)
    s.aspect_mode = player_core::AspectMode::Fill;
  else if (r.forced_ratio == 1.7777778f)
    s.aspect_mode = player_core::AspectMode::Wide16x9;
  else if (r.forced_ratio == 1.3333334f)
    s.aspect_mode = player_core::AspectMode::Standard4x3;
  else if (r.forced_ratio == 2.35f)
    s.aspect_mode = player_core::AspectMode::Cinema235;
  s.rotation_quarter_turns = r.rotation & 3;
  s.flip_horizontal = r.mirror_horizontal;
  s.flip_vertical = r.mirror_vertical;
  s.enhancement_flags = {static_cast<uint8_t>(r.upscaler_preset), static_cast<uint8_t>(r.deband_mode),
                         static_cast<uint8_t>(r.chroma_enhance ? 1 : 0)};
  s.enhancement_values = {r.sharpen_strength, r.clarity_strength};
  s.compare_split_enabled = r.compare_split.has_value();
  s.compare_split = r.compare_split.value_or(0.5f);
  s.user_shaders = r.custom_shaders;
  return s;
}

bool icc_profile_valid(const std::vector<uint8_t>& p) {
  return p.size() >= 128 && std::memcmp(p.data() + 16, "RGB ", 4) == 0 && std::memcmp(p.data() + 36, "acsp", 4) == 0;
}

uint8_t frame_quarter_turns(int32_t degrees) {
  switch (degrees) {
    case 90:
      return 1;
    case 180:
      return 2;
    case 270:
      return 3;
    default:
      return 0;
  }
}

bool take_picture_settings(RendererSettings& cur, const RendererSettings& next) {
  const bool framing = next.forced_ratio != cur.forced_ratio || next.rotation != cur.rotation ||
                       next.fill != cur.fill || next.mirror_horizontal != cur.mirror_horizontal ||
                       next.mirror_vertical != cur.mirror_vertical;
  cur.forced_ratio = next.forced_ratio;
  cur.rotation = next.rotation;
  cur.fill = next.fill;
  cur.mirror_horizontal = next.mirror_horizontal;
  cur.mirror_vertical = next.mirror_vertical;
  cur.quality_preset = next.quality_preset;
  cur.tone_mapping = next.tone_mapping;
  cur.color_management = next.color_management;
  cur.deinterlace = next.deinterlace;  // kept: this libplacebo cannot deinterlace
  cur.brightness = next.brightness;
  cur.contrast = next.contrast;
  cur.saturation = next.saturation;
  cur.gamma = next.gamma;
  cur.hue = next.hue;
  return framing;
}

void take_icc_profile(RendererSettings& cur, std::optional<std::vector<uint8_t>> next, IccProfileState& state) {
  if (next == cur.icc_profile) return;
  if (!next || next->empty()) {
    cur.icc_profile.reset();
    state = {};
    return;
  }
  cur.icc_profile = std::move(next);
  pl_icc_profile profile{cur.icc_profile->data(), cur.icc_profile->size(), 0};
  pl_icc_profile_compute_signature(&profile);
  state.signature = profile.signature;
  state.valid = icc_profile_valid(*cur.icc_profile);
}

Placement place_picture(const Rect& source, const Rect& target, double sample_aspect, uint8_t rotation,
                        const RendererSettings& settings) {
  using namespace settings_impl;
  const float sar = sample_aspect > 0 && std::isfinite(sample_aspect) ? static_cast<float>(sample_aspect) : 1.0f;
  const bool odd = (rotation & 1) != 0;
  pl_rect2df src = to_pl(source);
  pl_rect2df dst = to_pl(target);
  float a = 0;
  if (settings.fill)
    a = pl_rect2df_aspect(&dst);
  else if (settings.forced_ratio > 0)
    a = settings.forced_ratio;
  if (a > 0 && std::isfinite(a)) {
    pl_rect2df_aspect_set(&src, (odd ? 1.0f / a : a) / sar, 0.0f);
  } else {
    pl_rect2df stretched = src;
    stretched.x1 = stretched.x0 + (stretched.x1 - stretched.x0) * sar;
    a = pl_rect2df_aspect(&stretched);
    if (odd && a > 0) a = 1.0f / a;
  }
  // Letterboxing: with no pan and scan the target only ever shrinks to the ratio.
  if (a > 0 && std::isfinite(a)) pl_rect2df_aspect_set(&dst, a, 0.0f);
  Placement out{from_pl(src), from_pl(dst)};
  if (settings.mirror_horizontal) std::swap(out.target.x0, out.target.x1);
  if (settings.mirror_vertical) std::swap(out.target.y0, out.target.y1);
  return out;
}

bool placement_needs_clear(const Rect& placed, const Rect& full) {
  const float px0 = std::min(placed.x0, placed.x1), px1 = std::max(placed.x0, placed.x1);
  const float py0 = std::min(placed.y0, placed.y1), py1 = std::max(placed.y0, placed.y1);
  constexpr float kSlack = 0.01f;
  return std::fabs(px0 - full.x0) > kSlack || std::fabs(px1 - full.x1) > kSlack || std::fabs(py0 - full.y0) > kSlack ||
         std::fabs(py1 - full.y1) > kSlack;
}

}  // namespace zandrel::render_placebo

namespace zandrel::render_placebo {

const pl_tone_map_function* tone_map_function(const RendererSettings& s) {
  switch (s.tone_mapping) {
    case ToneMappingMode::Bt2390:
      return &pl_tone_map_bt2390;
    case ToneMappingMode::Spline:
      return &pl_tone_map_spline;
    case ToneMappingMode::Reinhard:
      return &pl_tone_map_reinhard;
    case ToneMappingMode::Clip:
      return &pl_tone_map_clip;
    case ToneMappingMode::Auto:
      break;
  }
  switch (s.quality_preset) {
    case QualityPreset::Balanced:
      return &pl_tone_map_bt2390;
    case QualityPreset::HighQuality:
      return &pl_tone_map_spline;
    case QualityPreset::PowerSaving:
      break;
  }
  return &pl_tone_map_reinhard;
}

pl_color_adjustment color_adjustment(const RendererSettings& s) {
  pl_color_adjustment a = pl_color_adjustment_neutral;
  a.brightness = s.brightness;
  a.contrast = 1.0f + s.contrast;
  a.saturation = 1.0f + s.saturation;
  a.hue = s.hue * std::numbers::pi_v<float>;
  a.gamma = 1.0f + s.gamma;
  return a;
}

void build_render_params(RenderParamsSet& out, const RendererSettings& s, const pl_color_space& frame_color,
                         bool cpu_device) {
  const bool hq = s.quality_preset == QualityPreset::HighQuality;
  out.params = hq ? pl_render_high_quality_params : pl_render_fast_params;
  out.color_map = out.params.color_map_params ? *out.params.color_map_params : pl_color_map_default_params;
  out.color_map.tone_mapping_function = tone_map_function(s);
  out.params.color_map_params = &out.color_map;
  out.adjustment = color_adjustment(s);
  out.params.color_adjustment = &out.adjustment;
  switch (s.quality_preset) {
    case QualityPreset::PowerSaving:
      out.params.upscaler = &pl_filter_bilinear;
      out.params.downscaler = &pl_filter_bilinear;
      out.params.plane_upscaler = &pl_filter_bilinear;
      out.params.plane_downscaler = &pl_filter_bilinear;
      out.params.skip_anti_aliasing = true;
      out.params.deband_params = nullptr;
      out.params.peak_detect_params = nullptr;
      break;
    case QualityPreset::Balanced: {
      out.params.upscaler = &pl_filter_lanczos;
      out.params.downscaler = cpu_device ? &pl_filter_lanczos : &pl_filter_ewa_lanczos;
      out.params.plane_upscaler = &pl_filter_bilinear;
      out.params.plane_downscaler = &pl_filter_bilinear;
      out.deband = pl_deband_default_params;
      out.deband.iterations = 1;
      out.deband.threshold = 2.0f;
      out.deband.radius = 12.0f;
      out.deband.grain = 0.0f;
      // Debanding crashes lavapipe (heap corruption or a fence that never signals) within a few
      // hundred pictures: the software rasteriser draws without it.
      out.params.deband_params = cpu_device ? nullptr : &out.deband;
      const bool own_peak = frame_color.hdr.max_luma > 0 || frame_color.hdr.max_cll > 0;
      out.peak_detect = pl_peak_detect_default_params;
      out.params.peak_detect_params = pl_color_space_is_hdr(&frame_color) && own_peak ? nullptr : &out.peak_detect;
      break;
    }
    case QualityPreset::HighQuality:
      // This libplacebo has no separate high-quality peak detection: the preset's own is used.
      if (out.params.peak_detect_params) {
        out.peak_detect = *out.params.peak_detect_params;
        out.params.peak_detect_params = &out.peak_detect;
      }
      if (out.params.deband_params) {
        out.deband = *out.params.deband_params;
        out.params.deband_params = &out.deband;
      }
      break;
  }
}

}  // namespace zandrel::render_placebo
