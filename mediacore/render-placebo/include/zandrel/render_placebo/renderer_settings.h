#pragma once
// The renderer's typed view of the engine's picture settings record, and the libplacebo render
// parameters and placement a picture is drawn with.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "zandrel/player_core/rendering/render_settings.h"

namespace zandrel::render_placebo {

// Positions in the engine's RenderSettings record:
//  picture_adjustments: brightness, contrast, saturation, gamma, hue (-1..=1 each);
//  picture_flags: colour management, quality preset, tone mapping, deinterlace;
//  enhancement_values: sharpen, clarity; enhancement_flags: upscaler preset, deband mode, chroma;
//  display_headroom: EDR headroom; display_scale: its maximum; display_extra: refresh rate;
//  display_flags: Display P3 support.
// The enum bytes count from 0 (the exported variant number minus one).
enum class ColorManagementMode : uint8_t { System = 0, IccProfile = 1 };
enum class QualityPreset : uint8_t { PowerSaving = 0, Balanced = 1, HighQuality = 2 };
enum class ToneMappingMode : uint8_t { Auto = 0, Bt2390 = 1, Spline = 2, Reinhard = 3, Clip = 4 };
enum class UpscalerPreset : uint8_t { Off = 0, CinemaBalanced = 1, CinemaUltra = 2, AnimeBalanced = 3, AnimeUltra = 4 };
enum class DebandMode : uint8_t { Auto = 0, Off = 1, Low = 2, Medium = 3, High = 4 };

struct RendererSettings {
  ColorManagementMode color_management = ColorManagementMode::System;
  QualityPreset quality_preset = QualityPreset::PowerSaving;
  ToneMappingMode tone_mapping = ToneMappingMode::Auto;
  bool deinterlace = false;
  float brightness = 0, contrast = 0, saturation = 0, gamma = 0, hue = 0;
  double edr_headroom = 1.0;
  double max_edr_headroom = 1.0;
  double refresh_rate_hz = 0.0;
  bool supports_display_p3 = false;
  std::optional<std::vector<uint8_t>> icc_profile;
  float forced_ratio = 0;  // 0: the picture's own
  bool fill = false;
  uint8_t rotation = 0;  // extra quarter turns
  bool mirror_horizontal = false;
  bool mirror_vertical = false;
  // Enhancement (strengths as the host gave them: the renderers clamp them).
  UpscalerPreset upscaler_preset = UpscalerPreset::Off;
  DebandMode deband_mode = DebandMode::Auto;
  bool chroma_enhance = false;
  float sharpen_strength = 0;
  float clarity_strength = 0;
  std::optional<float> compare_split;  // none: off
  std::shared_ptr<const std::vector<player_core::UserShader>> custom_shaders;
};

// Out-of-range enum bytes read as the first variant.
RendererSettings renderer_settings_from(const player_core::RenderSettings& settings);
// The other way round, for hosts and tests that build the engine's record.
player_core::RenderSettings render_settings_from(const RendererSettings& settings);

// True when the profile can be used for output: at least 128 bytes, "RGB " at 16..19 and
// "acsp" at 36..39.
bool icc_profile_valid(const std::vector<uint8_t>& profile);

// A decoded frame's rotation in degrees as the renderers turn it: 90, 180 and 270 are 1, 2 and 3
// quarter turns, anything else none.
uint8_t frame_quarter_turns(int32_t degrees);

// What both renderers take of an apply's picture settings: framing, preset, tone mapping, colour
// management, deinterlacing and the adjustments. True when the framing changed.
bool take_picture_settings(RendererSettings& cur, const RendererSettings& next);

// The stored ICC profile: equal bytes change nothing, none or empty drops it, else a copy with
// libplacebo's signature and whether it can be used for output.
struct IccProfileState {
  uint64_t signature = 0;
  bool valid = false;
};
void take_icc_profile(RendererSettings& cur, std::optional<std::vector<uint8_t>> next, IccProfileState& state);

struct Rect {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool operator==(const Rect&) const = default;
};

struct Placement {
  Rect source;  // the crop of the picture drawn
  Rect target;  // where it lands; mirrors swap its edges
};

// The aspect, rotation and mirror rule: Fill crops the source to the target's aspect, a forced
// ratio crops it to that ratio, Auto letterboxes by the sample aspect ratio (1 when either part
// is not positive). `rotation` is the picture's total quarter turns.
Placement place_picture(const Rect& source, const Rect& target, double sample_aspect, uint8_t rotation,
                        const RendererSettings& settings);

}  // namespace zandrel::render_placebo
