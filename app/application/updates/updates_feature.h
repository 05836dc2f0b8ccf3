#pragma once

#include <functional>
#include <memory>

#include "data/service/service_config.h"

namespace velmora {

namespace channels {
class BinaryMessenger;
}
class AssistantSessionController;
class CatalogSyncCoordinator;
class DesktopLifecycleBridge;
class DesktopLifecycleController;
class DesktopUpdateController;
class DesktopUpdateSafetyMonitor;
class DesktopRemoteController;
class PeripheralInputController;
class PreferencesStore;
class RemoteHostSessionController;
class RemoteTransferQueue;
class TransferObserver;
class WindowsUpdateBridge;

// Self-update and the window host's lifecycle events: an install, the updater's or one the
// host asks for, only goes ahead while nothing watched is busy, with sharing suspended first.
class UpdatesFeature {
 public:
  struct Inputs {
    PreferencesStore* preferences = nullptr;
    channels::BinaryMessenger* messenger = nullptr;
    ServiceConfig config;
    AssistantSessionController* session = nullptr;
    DesktopLifecycleController* lifecycle = nullptr;
    // What an install waits for.
    CatalogSyncCoordinator* catalog = nullptr;
    DesktopRemoteController* viewing = nullptr;
    PeripheralInputController* peripheral = nullptr;
    RemoteHostSessionController* hostSession = nullptr;
    TransferObserver* transfers = nullptr;
    RemoteTransferQueue* transferQueue = nullptr;
    // Each object's name as it is built, in order.
    std::function<void(const char*)> built;
  };

  static std::unique_ptr<UpdatesFeature> create(Inputs inputs);
  ~UpdatesFeature();

  DesktopUpdateController& updates() { return *updates_; }
  DesktopLifecycleBridge& lifecycle() { return *lifecycle_; }

 private:
  explicit UpdatesFeature(Inputs inputs);
  void buildBridge();
  void buildSafety();
  void buildLifecycle();

  Inputs inputs_;
  std::unique_ptr<WindowsUpdateBridge> bridge_;
  std::unique_ptr<DesktopUpdateSafetyMonitor> safety_;
  std::unique_ptr<DesktopUpdateController> updates_;
  std::unique_ptr<DesktopLifecycleBridge> lifecycle_;
};

}  // namespace velmora
