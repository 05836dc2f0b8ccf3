#include "data/remote_desktop/desktop_remote_preferences_store.h"

#include "data/storage/preferences_store.h"

namespace velmora {

DesktopRemotePreferences DesktopRemotePreferencesStore::read() const {
  return readDesktopRemotePreferences(preferences_.getString(DesktopRemotePreferences::kPreferenceKey));
}

bool DesktopRemotePreferencesStore::write(const DesktopRemotePreferences& value) {
  return preferences_.setString(DesktopRemotePreferences::kPreferenceKey, desktopRemotePreferencesJson(value));
}

}  // namespace velmora
