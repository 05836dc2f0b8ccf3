#pragma once

#include <functional>
#include <memory>

namespace velmora {

class DesktopRemotePreferencesController;
class DesktopRemotePreferencesStore;
class PreferencesStore;

// The remote-desktop settings: read once from the stored preferences, written back on change.
class RemotePreferencesFeature {
 public:
  // `built` hears each object's name as it is built.
  static std::unique_ptr<RemotePreferencesFeature> create(PreferencesStore& preferences,
                                                          const std::function<void(const char*)>& built);
  ~RemotePreferencesFeature();

  DesktopRemotePreferencesController& controller() { return *controller_; }

 private:
  RemotePreferencesFeature() = default;

  std::unique_ptr<DesktopRemotePreferencesStore> store_;
  std::unique_ptr<DesktopRemotePreferencesController> controller_;
};

}  // namespace velmora
