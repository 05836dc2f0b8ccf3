#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "domain/sharing/shared_folder.h"

namespace velmora {

class DeviceInbox;
class PreferencesStore;
class RemoteFilePlatform;

// The receive folder other devices send into, its setting, and the checks against this
// computer's shares.
class InboxFeature {
 public:
  struct Inputs {
    PreferencesStore* preferences = nullptr;
    // Picks the folder in the settings; it outlives the feature.
    RemoteFilePlatform* platform = nullptr;
    // This computer's shares now.
    std::function<std::vector<SharedFolder>()> folders;
    // Each object's name as it is built, in order.
    std::function<void(const char*)> built;
  };

  static std::unique_ptr<InboxFeature> create(Inputs inputs);
  ~InboxFeature();

  DeviceInbox& inbox() { return *inbox_; }

 private:
  InboxFeature() = default;

  std::unique_ptr<DeviceInbox> inbox_;
};

}  // namespace velmora
