#pragma once
// The platform layer's one error type and its small stateless helpers.

#include <cstdint>
#include <string>

namespace zandrel::platform_linux {

enum class PlatformErrorKind : uint8_t { Unavailable = 0, Configuration = 1 };

struct PlatformError {
  PlatformErrorKind kind = PlatformErrorKind::Unavailable;
  std::string text;
  bool operator==(const PlatformError&) const = default;
};

inline constexpr const char* kWindowSurfaceUnavailable = "DXGI window surface";
inline constexpr const char* kAudioOutputUnavailable = "WASAPI shared-mode audio output";

// "platform unavailable: " or "platform configuration: " followed by the text.
std::string platform_error_text(const PlatformError& error);

// True for a path on a network file system (resolved against the current directory first);
// anything that cannot be resolved counts as local.
bool is_network_path(const std::string& path);

// Degrees to quarter turns 0..=3, halfway angles going to the larger turn (45 -> 1, -45 -> 0).
uint32_t rotation_quarter_turns(int32_t degrees);

// 0 for NaN, infinities and negatives; 1 above 1.
float clamp_unit(float value);

}  // namespace zandrel::platform_linux
