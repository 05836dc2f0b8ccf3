#pragma once

// What the viewer reads of its environment (the app sets it; nothing else configures it).

#include <cstdint>
#include <optional>
#include <string>

namespace m1::viewer {

inline constexpr const char* kProductionAppId = "Orvane.DesktopAssistant.Prod";
inline constexpr const char* kDevelopmentAppId = "Orvane.DesktopAssistant.Dev";

struct ViewerSettings {
  std::optional<bool> audio_enabled;  // M1_VIEWER_AUDIO_ENABLED exactly "0" or "1"
  std::string initial_quality;        // "low", "balanced" or empty
  bool show_stats = false;
  bool click_arm = false;  // M1_CLICK_ARM present: no overlay
  std::string app_id;      // the process's application id (WM_CLASS)
  std::string title;       // the window title (UTF-8)
  std::string peer_name;   // empty when absent or unusable
};

// The application id for a value of M1_WINDOWS_APP_USER_MODEL_ID (at most 63 characters read).
std::string choose_app_id(const char* value);
// The window title for M1_REMOTE_PEER_NAME: the name when it is 1 to 128 UTF-16 units of valid
// UTF-8, followed by " — Velmora远程"; otherwise "Velmora远程". `peer_name` gets the name used.
std::string window_title(const char* value, std::string* peer_name = nullptr);

ViewerSettings read_viewer_settings();

// An environment variable that is exactly `value`.
bool env_is(const char* name, const char* value);

}  // namespace m1::viewer
