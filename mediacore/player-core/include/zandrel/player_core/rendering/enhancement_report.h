#pragma once
// What the enhancement passes did for the last rendered picture, as the renderer reports it.

#include <cstdint>

namespace zandrel::player_core {

// Upscaler bytes: 0 Off, 1 CinemaBalanced, 2 CinemaUltra, 3 AnimeBalanced, 4 AnimeUltra.
// Deband bytes: 0 Auto, 1 Off, 2 Low, 3 Medium, 4 High.
struct EnhancementReport {
  uint8_t requested_upscaler = 0;
  uint8_t effective_upscaler = 0;
  bool upscaler_bypassed_no_scale = false;
  bool upscaler_bypassed_ratio = false;
  bool upscaler_downgraded = false;
  bool anime_restore = false;
  bool anime_restore_bypassed_hdr = false;
  float sharpen_strength = 0;
  float clarity_strength = 0;
  bool deband_active = false;
  uint8_t deband_mode = 0;
  bool chroma_active = false;
  bool chroma_bypassed_format = false;
  uint32_t failed_hooks = 0;  // bit n: built-in slot n failed to parse or to run
  bool operator==(const EnhancementReport&) const = default;
};

}  // namespace zandrel::player_core
