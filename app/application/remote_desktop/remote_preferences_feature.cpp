#include "application/remote_desktop/remote_preferences_feature.h"

#include "application/remote_desktop/desktop_remote_preferences_controller.h"
#include "data/remote_desktop/desktop_remote_preferences_store.h"

namespace velmora {

RemotePreferencesFeature::~RemotePreferencesFeature() = default;

std::unique_ptr<RemotePreferencesFeature> RemotePreferencesFeature::create(
    PreferencesStore& preferences, const std::function<void(const char*)>& built) {
  std::unique_ptr<RemotePreferencesFeature> feature(new RemotePreferencesFeature());
  feature->store_ = std::make_unique<DesktopRemotePreferencesStore>(preferences);
  DesktopRemotePreferencesStore* store = feature->store_.get();
  feature->controller_ = std::make_unique<DesktopRemotePreferencesController>(
      store->read(), [store](const DesktopRemotePreferences& value) { return store->write(value); });
  built("DesktopRemotePreferencesController");
  return feature;
}

}  // namespace velmora
