#include "m1/viewer/viewer_settings.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/text.h"

namespace m1::viewer {

namespace {
const char kPlainTitle[] = "Velmora远程";
}

std::string choose_app_id(const char* value) {
  if (!value) return kDevelopmentAppId;
  const std::string_view read(value, strnlen(value, 63));
  return read == kProductionAppId ? kProductionAppId : kDevelopmentAppId;
}

std::string window_title(const char* value, std::string* peer_name) {
  if (peer_name) peer_name->clear();
  if (!value || !*value) return kPlainTitle;
  const auto code_points = text::decodeUtf8(value);
  if (!code_points) return kPlainTitle;
  size_t units = 0;
  for (char32_t c : *code_points) units += c > 0xFFFF ? 2 : 1;
  if (units > 128) return kPlainTitle;
  if (peer_name) *peer_name = value;
  return std::string(value) + " — " + kPlainTitle;
}

bool env_is(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v && std::strcmp(v, value) == 0;
}

ViewerSettings read_viewer_settings() {
  ViewerSettings s;
  if (env_is("M1_VIEWER_AUDIO_ENABLED", "0"))
    s.audio_enabled = false;
  else if (env_is("M1_VIEWER_AUDIO_ENABLED", "1"))
    s.audio_enabled = true;
  if (env_is("M1_VIEWER_INITIAL_QUALITY", "low") || env_is("M1_VIEWER_INITIAL_QUALITY", "balanced"))
    s.initial_quality = std::getenv("M1_VIEWER_INITIAL_QUALITY");
  s.show_stats = env_is("M1_VIEWER_SHOW_STATS", "1");
  s.click_arm = std::getenv("M1_CLICK_ARM") != nullptr;
  s.app_id = choose_app_id(std::getenv("M1_WINDOWS_APP_USER_MODEL_ID"));
  s.title = window_title(std::getenv("M1_REMOTE_PEER_NAME"), &s.peer_name);
  return s;
}

}  // namespace m1::viewer
