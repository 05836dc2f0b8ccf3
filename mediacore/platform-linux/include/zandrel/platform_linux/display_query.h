#pragma once
// What the output path knows of the monitor that shows a window: size, DPI scale, refresh rate,
// luminance from its EDID, and the ICC profile the session published for it. Every query opens
// and closes its own X connection and keeps no state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zandrel::platform_linux {

struct NativeDisplayInfo {
  int32_t width = 0;
  int32_t height = 0;
  double dpi_scale = 1.0;
  double refresh_hz = 60.0;
  double peak_nits = 80.0;
  double min_nits = 0.0;
  double sdr_white_nits = 80.0;
  bool hdr_active = false;
  bool wide_gamut = false;
  bool advanced_color_active = false;
};

struct DisplayEnvironment {
  double edr_headroom = 1.0;
  double max_edr_headroom = 1.0;
  double refresh_rate_hz = 60.0;
  std::optional<std::vector<uint8_t>> icc_profile;
  bool supports_display_p3 = false;
  bool operator==(const DisplayEnvironment&) const = default;
};

// Where to find the X server; none: $DISPLAY.
using DisplayName = std::optional<std::string>;

// The monitor under the window's centre (the first monitor for window 0 or a window that cannot
// be placed). False, with `info` untouched, when the X server or its monitors cannot be read.
bool query_native_display_info(const DisplayName& display, uint32_t window, NativeDisplayInfo& info);

// Refresh rate of a mode line: dot clock / (htotal x vtotal), doubled for interlaced and halved
// for double-scan modes; 0 when it cannot be computed.
double mode_refresh_hz(uint32_t dot_clock, uint16_t htotal, uint16_t vtotal, uint32_t mode_flags);

struct EdidLuminance {
  std::optional<double> max_nits;
  std::optional<double> min_nits;
  bool wide_gamut = false;
};
// The HDR static metadata block of an EDID's CTA-861 extension, and the red primary from the
// base block (wide gamut when x >= 0.66). Any length; bytes beyond 32 KiB are not looked at.
EdidLuminance parse_edid_luminance(std::span<const uint8_t> edid);

// Bytes of the window's monitor's "_ICC_PROFILE" (or "_ICC_PROFILE_<n>") root property when they
// are 128 bytes to 16 MiB long; 0 otherwise. With a buffer: 0 unless it holds the whole profile.
uint32_t read_display_icc_profile(const DisplayName& display, uint32_t window, uint8_t* buffer, size_t length);

DisplayEnvironment query_display_environment(const DisplayName& display, uint32_t window, bool read_icc);

}  // namespace zandrel::platform_linux
