#include "domain/remote_desktop/desktop_remote_preferences.h"

#include <nlohmann/json.hpp>

namespace velmora {

using nlohmann::ordered_json;

const char* remoteQualityName(RemoteQuality quality) {
  switch (quality) {
    case RemoteQuality::balanced:
      return "balanced";
    case RemoteQuality::low:
      return "low";
    case RemoteQuality::best:
      break;
  }
  return "best";
}

const char* remoteQualityLabel(RemoteQuality quality) {
  switch (quality) {
    case RemoteQuality::balanced:
      return "均衡 · 最高 1440p";
    case RemoteQuality::low:
      return "流畅 · 最高 720p";
    case RemoteQuality::best:
      break;
  }
  return "超清 · 最高 2160p";
}

DesktopRemotePreferences readDesktopRemotePreferences(const std::optional<std::string>& stored) {
  DesktopRemotePreferences p;
  if (!stored) return p;
  const ordered_json value = ordered_json::parse(*stored, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return p;
  const auto exactly = [&](const char* key, bool wanted) {
    const auto it = value.find(key);
    return it != value.end() && it->is_boolean() && it->get<bool>() == wanted;
  };
  p.allowRemoteControl = !exactly("allowRemoteControl", false);
  p.audio = !exactly("audio", false);
  p.eightBitOnly = exactly("eightBitOnly", true);
  p.staticSavings = exactly("staticSavings", true);
  p.cas = exactly("cas", true);
  p.hud = exactly("hud", true);
  p.habitMapping = exactly("habitMapping", true);
  const auto quality = value.find("quality");
  if (quality != value.end() && quality->is_string()) {
    for (RemoteQuality q : {RemoteQuality::best, RemoteQuality::balanced, RemoteQuality::low}) {
      if (quality->get<std::string>() == remoteQualityName(q)) {
        p.quality = q;
        break;
      }
    }
  }
  return p;
}

std::string desktopRemotePreferencesJson(const DesktopRemotePreferences& p) {
  ordered_json json = ordered_json::object();
  json["allowRemoteControl"] = p.allowRemoteControl;
  json["quality"] = remoteQualityName(p.quality);
  json["eightBitOnly"] = p.eightBitOnly;
  json["staticSavings"] = p.staticSavings;
  json["cas"] = p.cas;
  json["audio"] = p.audio;
  json["hud"] = p.hud;
  json["habitMapping"] = p.habitMapping;
  return json.dump();
}

}  // namespace velmora
