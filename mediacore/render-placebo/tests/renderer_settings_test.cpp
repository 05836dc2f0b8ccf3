// The renderer's settings, framing, render parameters and subtitle fitting, without a GPU.

#include "zandrel/render_placebo/renderer_settings.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <numbers>
#include <vector>

#include "../src/overlay_slots.h"
#include "../src/render_params.h"

namespace zandrel::render_placebo {
namespace {

using player_core::AspectMode;
using player_core::RenderSettings;

TEST(RendererSettingsDecode, FieldsComeFromTheirPositions) {
  RenderSettings s;
  s.picture_flags = {1, 2, 4, 1};
  s.picture_adjustments = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
  s.display_headroom = 2.5;
  s.display_scale = 4.0;
  s.display_extra = 144.0f;
  s.display_flags = 1;
  s.icc_profile = std::vector<uint8_t>{1, 2, 3};
  s.rotation_quarter_turns = 3;
  s.flip_horizontal = true;
  s.aspect_mode = AspectMode::Standard4x3;
  const RendererSettings r = renderer_settings_from(s);
  EXPECT_EQ(r.color_management, ColorManagementMode::IccProfile);
  EXPECT_EQ(r.quality_preset, QualityPreset::HighQuality);
  EXPECT_EQ(r.tone_mapping, ToneMappingMode::Clip);
  EXPECT_TRUE(r.deinterlace);
  EXPECT_EQ(r.brightness, 0.1f);
  EXPECT_EQ(r.contrast, 0.2f);
  EXPECT_EQ(r.saturation, 0.3f);
  EXPECT_EQ(r.gamma, 0.4f);
  EXPECT_EQ(r.hue, 0.5f);
  EXPECT_EQ(r.edr_headroom, 2.5);
  EXPECT_EQ(r.max_edr_headroom, 4.0);
  EXPECT_EQ(r.refresh_rate_hz, 144.0);
  EXPECT_TRUE(r.supports_display_p3);
  EXPECT_EQ(r.icc_profile, s.icc_profile);
  EXPECT_EQ(r.rotation, 3);
  EXPECT_TRUE(r.mirror_horizontal);
  EXPECT_FALSE(r.mirror_vertical);
  EXPECT_EQ(r.forced_ratio, 1.3333334f);
  EXPECT_FALSE(r.fill);
  // And back: the engine's record a host builds from the typed one gives the same settings.
  const RendererSettings again = renderer_settings_from(render_settings_from(r));
  EXPECT_EQ(again.quality_preset, r.quality_preset);
  EXPECT_EQ(again.tone_mapping, r.tone_mapping);
  EXPECT_EQ(again.forced_ratio, r.forced_ratio);
  EXPECT_EQ(again.rotation, r.rotation);
  EXPECT_EQ(again.icc_profile, r.icc_profile);
}

TEST(RendererSettingsDecode, OutOfRangeBytesReadAsTheFirstVariant) {
  RenderSettings s;
  s.picture_flags = {2, 3, 5, 0};
  s.rotation_quarter_turns = 6;
  const RendererSettings r = renderer_settings_from(s);
  EXPECT_EQ(r.color_management, ColorManagementMode::System);
  EXPECT_EQ(r.quality_preset, QualityPreset::PowerSaving);
  EXPECT_EQ(r.tone_mapping, ToneMappingMode::Auto);
  EXPECT_EQ(r.rotation, 2);
}

TEST(RendererSettingsDecode, AspectModes) {
  struct Case {
    AspectMode mode;
    float ratio;
    bool fill;
  };
  for (const Case& c : {Case{AspectMode::Picture, 0, false}, Case{AspectMode::Wide16x9, 1.7777778f, false},
                        Case{AspectMode::Standard4x3, 1.3333334f, false}, Case{AspectMode::Cinema235, 2.35f, false},
                        Case{AspectMode::Fill, 0, true}}) {
    RenderSettings s;
    s.aspect_mode = c.mode;
    const RendererSettings r = renderer_settings_from(s);
    EXPECT_EQ(r.forced_ratio, c.ratio) << static_cast<int>(c.mode);
    EXPECT_EQ(r.fill, c.fill) << static_cast<int>(c.mode);
    EXPECT_EQ(render_settings_from(r).aspect_mode, c.mode);
  }
}

struct PlaceCase {
  const char* name;
  Rect source;
  Rect target;
  double sar;
  uint8_t rotation;
  float forced;
  bool fill, mirror_h, mirror_v;
  Rect want_source, want_target;
};

TEST(Placement, Table) {
  const Rect s64{0, 0, 64, 48};
  const Rect t640{0, 0, 640, 480};
  const PlaceCase cases[] = {
      {"auto square pixels fills a same-shaped target", s64, t640, 1.0, 0, 0, false, false, false, s64, t640},
      {"auto with SAR 4:3 letterboxes to 16:9",
       s64,
       t640,
       4.0 / 3.0,
       0,
       0,
       false,
       false,
       false,
       s64,
       {0, 60, 640, 420}},
      {"auto turned a quarter pillarboxes to 3:4", s64, t640, 1.0, 1, 0, false, false, false, s64, {140, 0, 500, 480}},
      {"an unknown SAR counts as 1", s64, t640, 0.0, 0, 0, false, false, false, s64, t640},
      {"a negative SAR counts as 1", s64, t640, -2.0, 0, 0, false, false, false, s64, t640},
      {"a NaN SAR counts as 1", s64, t640, std::nan(""), 0, 0, false, false, false, s64, t640},
      {"fill crops the source to the target's 16:9",
       s64,
       {0, 0, 640, 360},
       1.0,
       0,
       0,
       true,
       false,
       false,
       {0, 6, 64, 42},
       {0, 0, 640, 360}},
      {"fill turned a quarter crops the source to 9:16",
       s64,
       {0, 0, 640, 360},
       1.0,
       1,
       0,
       true,
       false,
       false,
       {18.5f, 0, 45.5f, 48},
       {0, 0, 640, 360}},
      {"forced 16:9 crops and letterboxes",
       s64,
       t640,
       1.0,
       0,
       1.7777778f,
       false,
       false,
       false,
       {0, 6, 64, 42},
       {0, 60, 640, 420}},
      {"forced 2.35 crops and letterboxes",
       {0, 0, 470, 400},
       {0, 0, 470, 400},
       1.0,
       0,
       2.35f,
       false,
       false,
       false,
       {0, 100, 470, 300},
       {0, 100, 470, 300}},
      {"270 with 4:3 crops the source to 3:4",
       s64,
       t640,
       1.0,
       3,
       1.3333334f,
       false,
       false,
       false,
       {14, 0, 50, 48},
       t640},
      {"a forced ratio counts the SAR", s64, t640, 4.0 / 3.0, 0, 1.3333334f, false, false, false, {8, 0, 56, 48}, t640},
      {"mirror horizontal swaps the target's x edges",
       s64,
       t640,
       4.0 / 3.0,
       0,
       0,
       false,
       true,
       false,
       s64,
       {640, 60, 0, 420}},
      {"mirror vertical swaps the target's y edges", s64, t640, 1.0, 0, 0, false, false, true, s64, {0, 480, 640, 0}},
  };
  for (const PlaceCase& c : cases) {
    RendererSettings settings;
    settings.forced_ratio = c.forced;
    settings.fill = c.fill;
    settings.mirror_horizontal = c.mirror_h;
    settings.mirror_vertical = c.mirror_v;
    const Placement p = place_picture(c.source, c.target, c.sar, c.rotation, settings);
    constexpr float kEps = 0.02f;
    EXPECT_NEAR(p.source.x0, c.want_source.x0, kEps) << c.name;
    EXPECT_NEAR(p.source.y0, c.want_source.y0, kEps) << c.name;
    EXPECT_NEAR(p.source.x1, c.want_source.x1, kEps) << c.name;
    EXPECT_NEAR(p.source.y1, c.want_source.y1, kEps) << c.name;
    EXPECT_NEAR(p.target.x0, c.want_target.x0, kEps) << c.name;
    EXPECT_NEAR(p.target.y0, c.want_target.y0, kEps) << c.name;
    EXPECT_NEAR(p.target.x1, c.want_target.x1, kEps) << c.name;
    EXPECT_NEAR(p.target.y1, c.want_target.y1, kEps) << c.name;
  }
}

TEST(Placement, ClearsOnlyBeyondAHundredthOfAPixel) {
  const Rect full{0, 0, 640, 480};
  EXPECT_FALSE(placement_needs_clear(full, full));
  EXPECT_FALSE(placement_needs_clear({0.005f, 0, 640, 479.995f}, full));
  EXPECT_TRUE(placement_needs_clear({1, 0, 640, 480}, full));
  EXPECT_TRUE(placement_needs_clear({0, 0, 640, 479}, full));
  // Mirrored edges of the whole target still cover it.
  EXPECT_FALSE(placement_needs_clear({640, 480, 0, 0}, full));
  EXPECT_TRUE(placement_needs_clear({640, 420, 0, 60}, full));
}

std::vector<uint8_t> icc_header(size_t size) {
  std::vector<uint8_t> p(size, 0);
  if (size >= 20) std::copy_n("RGB ", 4, p.begin() + 16);
  if (size >= 40) std::copy_n("acsp", 4, p.begin() + 36);
  return p;
}

TEST(IccProfile, Validity) {
  EXPECT_TRUE(icc_profile_valid(icc_header(128)));
  EXPECT_FALSE(icc_profile_valid(icc_header(127)));
  EXPECT_FALSE(icc_profile_valid({}));
  auto no_acsp = icc_header(400);
  no_acsp[36] = 'x';
  EXPECT_FALSE(icc_profile_valid(no_acsp));
  auto gray = icc_header(400);
  std::copy_n("GRAY", 4, gray.begin() + 16);
  EXPECT_FALSE(icc_profile_valid(gray));
}

TEST(RenderParams, PowerSavingIsTheFastSetWithBilinearScalers) {
  RendererSettings s;
  RenderParamsSet p;
  build_render_params(p, s, pl_color_space_bt709);
  EXPECT_EQ(p.params.upscaler, &pl_filter_bilinear);
  EXPECT_EQ(p.params.downscaler, &pl_filter_bilinear);
  EXPECT_EQ(p.params.plane_upscaler, &pl_filter_bilinear);
  EXPECT_EQ(p.params.plane_downscaler, &pl_filter_bilinear);
  EXPECT_TRUE(p.params.skip_anti_aliasing);
  EXPECT_EQ(p.params.deband_params, nullptr);
  EXPECT_EQ(p.params.peak_detect_params, nullptr);
  EXPECT_EQ(p.params.frame_mixer, pl_render_fast_params.frame_mixer);
  EXPECT_EQ(p.params.dither_params, pl_render_fast_params.dither_params);
  ASSERT_EQ(p.params.color_map_params, &p.color_map);
  EXPECT_EQ(p.color_map.tone_mapping_function, &pl_tone_map_reinhard);
}

TEST(RenderParams, ToneMappingFunctionPerModeAndPreset) {
  struct Case {
    QualityPreset preset;
    ToneMappingMode mode;
    const pl_tone_map_function* want;
  };
  const Case cases[] = {
      {QualityPreset::PowerSaving, ToneMappingMode::Auto, &pl_tone_map_reinhard},
      {QualityPreset::Balanced, ToneMappingMode::Auto, &pl_tone_map_bt2390},
      {QualityPreset::HighQuality, ToneMappingMode::Auto, &pl_tone_map_spline},
      {QualityPreset::PowerSaving, ToneMappingMode::Clip, &pl_tone_map_clip},
      {QualityPreset::Balanced, ToneMappingMode::Spline, &pl_tone_map_spline},
      {QualityPreset::HighQuality, ToneMappingMode::Bt2390, &pl_tone_map_bt2390},
      {QualityPreset::HighQuality, ToneMappingMode::Reinhard, &pl_tone_map_reinhard},
  };
  for (const Case& c : cases) {
    RendererSettings s;
    s.quality_preset = c.preset;
    s.tone_mapping = c.mode;
    RenderParamsSet p;
    build_render_params(p, s, pl_color_space_bt709);
    EXPECT_EQ(p.color_map.tone_mapping_function, c.want)
        << static_cast<int>(c.preset) << "/" << static_cast<int>(c.mode);
    // Only the function differs from the base's colour map.
    pl_color_map_params base = pl_color_map_default_params;
    base.tone_mapping_function = c.want;
    EXPECT_EQ(p.color_map.gamut_mode, base.gamut_mode);
    EXPECT_EQ(p.color_map.tone_mapping_param, base.tone_mapping_param);
    EXPECT_EQ(p.color_map.lut_size, base.lut_size);
  }
}

TEST(RenderParams, BalancedScalersDebandAndPeakDetection) {
  RendererSettings s;
  s.quality_preset = QualityPreset::Balanced;
  RenderParamsSet sdr;
  build_render_params(sdr, s, pl_color_space_bt709);
  EXPECT_EQ(sdr.params.upscaler, &pl_filter_lanczos);
  EXPECT_EQ(sdr.params.downscaler, &pl_filter_ewa_lanczos);
  EXPECT_EQ(sdr.params.plane_upscaler, &pl_filter_bilinear);
  EXPECT_EQ(sdr.params.plane_downscaler, &pl_filter_bilinear);
  ASSERT_EQ(sdr.params.deband_params, &sdr.deband);
  EXPECT_EQ(sdr.deband.iterations, 1);
  EXPECT_EQ(sdr.deband.threshold, 2.0f);
  EXPECT_EQ(sdr.deband.radius, 12.0f);
  EXPECT_EQ(sdr.deband.grain, 0.0f);
  EXPECT_NE(sdr.params.peak_detect_params, nullptr);

  pl_color_space hdr = pl_color_space_hdr10;
  RenderParamsSet unknown_peak;
  build_render_params(unknown_peak, s, hdr);
  EXPECT_NE(unknown_peak.params.peak_detect_params, nullptr);
  for (int which = 0; which < 2; ++which) {
    pl_color_space with_peak = hdr;
    (which == 0 ? with_peak.hdr.max_luma : with_peak.hdr.max_cll) = 1000.0f;
    RenderParamsSet own_peak;
    build_render_params(own_peak, s, with_peak);
    EXPECT_EQ(own_peak.params.peak_detect_params, nullptr) << which;
  }
}

TEST(RenderParams, HighQualityKeepsItsBase) {
  RendererSettings s;
  s.quality_preset = QualityPreset::HighQuality;
  RenderParamsSet p;
  build_render_params(p, s, pl_color_space_bt709);
  EXPECT_EQ(p.params.upscaler, pl_render_high_quality_params.upscaler);
  EXPECT_EQ(p.params.downscaler, pl_render_high_quality_params.downscaler);
  EXPECT_EQ(p.params.deband_params != nullptr, pl_render_high_quality_params.deband_params != nullptr);
  EXPECT_EQ(p.params.peak_detect_params != nullptr, pl_render_high_quality_params.peak_detect_params != nullptr);
  EXPECT_FALSE(p.params.skip_anti_aliasing);
}

TEST(RenderParams, AdjustmentsOnTheNeutralOne) {
  RendererSettings s;
  s.brightness = 0.5f;
  s.contrast = -0.5f;
  s.saturation = 0.25f;
  s.gamma = -0.25f;
  s.hue = 0.5f;
  const pl_color_adjustment a = color_adjustment(s);
  EXPECT_FLOAT_EQ(a.brightness, 0.5f);
  EXPECT_FLOAT_EQ(a.contrast, 0.5f);
  EXPECT_FLOAT_EQ(a.saturation, 1.25f);
  EXPECT_FLOAT_EQ(a.gamma, 0.75f);
  EXPECT_FLOAT_EQ(a.hue, 0.5f * std::numbers::pi_v<float>);
  EXPECT_EQ(a.temperature, pl_color_adjustment_neutral.temperature);
  const pl_color_adjustment neutral = color_adjustment(RendererSettings{});
  EXPECT_EQ(neutral.contrast, pl_color_adjustment_neutral.contrast);
  EXPECT_EQ(neutral.gamma, pl_color_adjustment_neutral.gamma);
}

using subtitles::OverlayRectRecord;

TEST(OverlayFitting, Table) {
  struct Case {
    const char* name;
    std::vector<OverlayRectRecord> rects;
    float max_scale, anchor;
    OverlayFit want;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"a negative anchor draws where the canvas puts them", {{10, 20, 30, 40, nullptr}}, 1.0f, -1.0f, {1, 0, 0}},
      {"a NaN anchor turns fitting off", {{10, 20, 30, 40, nullptr}}, 1.0f, nan, {1, 0, 0}},
      // 200 wide on a 100 canvas: half size, about the centre, vertical centre at 90.
      {"too wide: shrunk to the canvas, centred at 90 %",
       {{-50, 70, 200, 20, nullptr}},
       1.0f,
       0.9f,
       {0.5f, 25.0f, 85.0f - 35.0f}},
      // 10x10 at (45,45) enlarged twice: box 20x20 centred horizontally at 50, vertical centre 50.
      {"small and max_scale 2: enlarged twice", {{45, 45, 10, 10, nullptr}}, 2.0f, 0.5f, {2, -50, -50}},
      // A NaN limit leaves the canvas limit: 100/10 = 10, the box fills the canvas.
      {"a NaN max_scale is limited by the canvas", {{45, 45, 10, 10, nullptr}}, nan, 0.5f, {10, -450, -450}},
      // Anchor 1.0 would put the centre on the bottom edge: kept inside.
      {"kept inside the canvas", {{40, 10, 20, 20, nullptr}}, 1.0f, 1.0f, {1, 0, 70}},
      {"the group's bounding box counts",
       {{0, 80, 10, 10, nullptr}, {90, 90, 10, 10, nullptr}},
       1.0f,
       0.5f,
       {1, 0, -40}},
  };
  for (const Case& c : cases) {
    const OverlayFit f =
        fit_overlay_group(100, 100, c.rects.data(), static_cast<int32_t>(c.rects.size()), c.max_scale, c.anchor);
    EXPECT_NEAR(f.scale, c.want.scale, 1e-4) << c.name;
    EXPECT_NEAR(f.offset_x, c.want.offset_x, 1e-3) << c.name;
    EXPECT_NEAR(f.offset_y, c.want.offset_y, 1e-3) << c.name;
  }
}

}  // namespace
}  // namespace zandrel::render_placebo
