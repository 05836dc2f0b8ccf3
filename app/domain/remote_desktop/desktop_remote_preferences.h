#pragma once

#include <optional>
#include <string>

namespace velmora {

enum class RemoteQuality { best, balanced, low };

// The stored name of a quality ("best", "balanced", "low") and the label the screens show.
const char* remoteQualityName(RemoteQuality quality);
const char* remoteQualityLabel(RemoteQuality quality);

// The user's remote-desktop preferences; one record for the whole computer.
struct DesktopRemotePreferences {
  static constexpr const char* kPreferenceKey = "assistant.desktop_remote_preferences";

  bool allowRemoteControl = true;
  RemoteQuality quality = RemoteQuality::best;
  bool eightBitOnly = false;
  bool staticSavings = false;
  bool cas = false;
  bool audio = true;
  bool hud = false;
  bool habitMapping = false;

  friend bool operator==(const DesktopRemotePreferences&, const DesktopRemotePreferences&) = default;
};

// The record from its stored JSON text. Nothing stored, text that is not JSON and JSON that is
// not an object all give the defaults; "allowRemoteControl" and "audio" are off only when
// exactly false, the other switches on only when exactly true, and an unknown quality is best.
DesktopRemotePreferences readDesktopRemotePreferences(const std::optional<std::string>& stored);

// The stored JSON text, members in the record's order.
std::string desktopRemotePreferencesJson(const DesktopRemotePreferences& preferences);

}  // namespace velmora
