#pragma once

#include "domain/remote_desktop/desktop_remote_preferences.h"

namespace velmora {

class PreferencesStore;

// The remote-desktop preferences in the key-value store, as one JSON text.
class DesktopRemotePreferencesStore {
 public:
  explicit DesktopRemotePreferencesStore(PreferencesStore& preferences) : preferences_(preferences) {}
  // The stored record; unreadable text reads as the defaults.
  DesktopRemotePreferences read() const;
  // Whether the store kept the record.
  bool write(const DesktopRemotePreferences& value);

 private:
  PreferencesStore& preferences_;
};

}  // namespace velmora
