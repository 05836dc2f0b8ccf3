#pragma once

// Header only: the file layer itself has no Qt; app code that owns the PreferencesStore
// includes this to hand it to MoveDispositionPreferences.
#include "data/files/move_disposition_preferences.h"
#include "data/preferences_store.h"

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
