#pragma once

// The file layer has no Qt: this adapter hands the app's PreferencesStore to
// MoveDispositionPreferences.
#include "data/storage/preferences_store.h"
#include "files/move_disposition_preferences.h"

namespace velmora {

class PreferencesMoveDispositionStorage final : public MoveDispositionStorage {
 public:
  explicit PreferencesMoveDispositionStorage(PreferencesStore& store) : store_(store) {}
  std::optional<bool> readBool(const std::string& key) override { return store_.getBool(key); }
  bool writeBool(const std::string& key, bool value) override { return store_.setBool(key, value); }

 private:
  PreferencesStore& store_;
};

}  // namespace velmora
