#pragma once

#include <functional>
#include <memory>

#include "application/sharing/computer_heartbeat.h"
#include "application/sharing/sharing_services.h"

namespace velmora {

class AssistantApi;
class AssistantSessionController;
class DesktopLifecycleController;
class DeviceInbox;
class LocalSessionStore;
class PreferencesStore;
class PreloginPresence;
class QrLoginController;
class QrLoginRealtimeGateway;
class RemoteRequestCoordinator;
class SecureAssistantStore;
class ServedRoads;
class SessionAccount;
class SharingLanServer;

// The signed-in session with its stored credentials and the sharing run it starts, signing in
// by QR code, and the lifecycle events of the window host that suspend and resume the sharing.
class SessionFeature {
 public:
  struct Inputs {
    PreferencesStore* preferences = nullptr;
    SecureAssistantStore* secureStore = nullptr;
    AssistantApi* api = nullptr;
    // Every feature's part of a sharing run.
    SharingServices::Members members;
    SharingLanServer* lanServer = nullptr;
    const ServedRoads* servedRoads = nullptr;
    ComputerHeartbeat::Sources* heartbeatSources = nullptr;
    PreloginPresence* prelogin = nullptr;
    // Follows the account's relay switch.
    RemoteRequestCoordinator* remoteRequests = nullptr;
    // Its capability is checked at each heartbeat.
    DeviceInbox* inbox = nullptr;
    QrLoginRealtimeGateway* qrGateway = nullptr;
    // Attached to the session once it exists.
    SessionAccount* account = nullptr;
    // Each object's name as it is built, in order.
    std::function<void(const char*)> built;
  };

  static std::unique_ptr<SessionFeature> create(Inputs inputs);
  ~SessionFeature();

  AssistantSessionController& session() { return *session_; }
  QrLoginController& qrLogin() { return *qrLogin_; }
  DesktopLifecycleController& lifecycle() { return *lifecycle_; }

 private:
  class LifecycleCalls;
  class QrLoginCalls;

  SessionFeature() = default;
  void buildSession(Inputs& in);
  void buildQrLogin(Inputs& in);

  std::unique_ptr<LocalSessionStore> store_;
  std::unique_ptr<SharingServices> services_;
  std::unique_ptr<LifecycleCalls> lifecycleCalls_;
  std::unique_ptr<QrLoginCalls> qrLoginCalls_;
  std::unique_ptr<DesktopLifecycleController> lifecycle_;
  std::unique_ptr<AssistantSessionController> session_;
  std::unique_ptr<QrLoginController> qrLogin_;
};

}  // namespace velmora
