#pragma once

#include <functional>
#include <memory>

#include "application/sharing/sharing_service.h"
#include "data/service/service_config.h"

namespace velmora {

namespace channels {
class BinaryMessenger;
}
class PreferencesStore;
class PreloginPresenceController;
class SignedInAccount;
class WindowsPreloginPresence;

// The presence this computer keeps at the service before anyone signs in on it, read again for
// the account whenever a sharing run starts.
class PreloginFeature {
 public:
  struct Inputs {
    PreferencesStore* preferences = nullptr;
    channels::BinaryMessenger* messenger = nullptr;
    // Its environment is "dev" or "prod" (start-up refuses others).
    ServiceConfig config;
    const SignedInAccount* account = nullptr;
    // Each object's name as it is built, in order.
    std::function<void(const char*)> built;
  };

  static std::unique_ptr<PreloginFeature> create(Inputs inputs);
  ~PreloginFeature();

  PreloginPresenceController& controller() { return *controller_; }
  // Its part of a sharing run.
  SharingService& service();

 private:
  class Refresh;

  PreloginFeature() = default;

  std::unique_ptr<WindowsPreloginPresence> gateway_;
  std::unique_ptr<PreloginPresenceController> controller_;
  std::unique_ptr<Refresh> refresh_;
};

}  // namespace velmora
