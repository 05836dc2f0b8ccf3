#include "application/remote_desktop/desktop_remote_preferences_controller.h"

#include "core/app_log.h"

namespace velmora {

DesktopRemotePreferencesController::DesktopRemotePreferencesController(DesktopRemotePreferences initial, Writer writer,
                                                                       QObject* parent)
    : DesktopRemoteQualitySetting(parent), value_(initial), writer_(std::move(writer)) {}

bool DesktopRemotePreferencesController::save(const DesktopRemotePreferences& preferences) {
  if (saving_ || disposed_) return false;
  saving_ = true;
  saveFailed_ = false;
  emit changed();
  bool stored = false;
  try {
    stored = writer_ && writer_(preferences);
  } catch (const std::exception& error) {
    AppLog::info(log_category::kRemoteDesktop, std::string("remote preferences not stored: ") + error.what());
  }
  saving_ = false;
  if (disposed_) return stored;
  saveFailed_ = !stored;
  if (stored) value_ = preferences;
  emit changed();
  return stored;
}

void DesktopRemotePreferencesController::saveQuality(RemoteQuality quality) {
  DesktopRemotePreferences next = value_;
  next.quality = quality;
  save(next);
}

void DesktopRemotePreferencesController::dispose() {
  disposed_ = true;
  disconnect(this, nullptr, nullptr, nullptr);
}

}  // namespace velmora
