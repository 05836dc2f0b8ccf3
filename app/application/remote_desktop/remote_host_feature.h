#pragma once

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "application/sharing/sharing_services.h"
#include "data/service/service_config.h"

namespace velmora {

namespace channels {
class BinaryMessenger;
}
class AssistantRealtimeGateway;
class DesktopRemoteEngineLauncher;
class NativeRtcDesktopHost;
class NativeRtcPeripheralViewerLauncher;
class OrvaneRemoteHostGateway;
class PlatformRemoteHostAdapter;
class RemoteHostFacts;
class RemoteHostIdentityStore;
class RemoteHostRequestCoordinator;
class RemoteHostSessionController;
class SecureAssistantStore;
class SessionRequests;
class SignedInAccount;
class TransferApi;
struct RemoteHostSession;

// This computer's side of remote desktop, with the native programs that carry every remote
// session: the host key, the host program and its approved sessions, the requests that arrive
// for them, and the launchers of the viewer programs.
class RemoteHostFeature {
 public:
  struct Inputs {
    channels::BinaryMessenger* messenger = nullptr;
    ServiceConfig config;
    SecureAssistantStore* secureStore = nullptr;
    const SignedInAccount* account = nullptr;
    SessionRequests* session = nullptr;
    // Built after the feature; only called once a session is under way.
    std::function<TransferApi&()> transferApi;
    // Expires when the app's services go: status posts may end after that.
    std::weak_ptr<bool> alive;
    // Each object's name as it is built, in order.
    std::function<void(const char*)> built;
  };

  static std::unique_ptr<RemoteHostFeature> create(Inputs inputs);
  ~RemoteHostFeature();
  // The request intake, on the account socket.
  void acceptRequests(AssistantRealtimeGateway& realtime);

  RemoteHostIdentityStore& identity() { return *identity_; }
  PlatformRemoteHostAdapter& adapter() { return *adapter_; }
  RemoteHostFacts& facts() { return *facts_; }
  DesktopRemoteEngineLauncher& viewerLauncher() { return *viewerLauncher_; }
  NativeRtcPeripheralViewerLauncher& peripheralLauncher() { return *peripheralLauncher_; }
  NativeRtcDesktopHost& host() { return *host_; }
  OrvaneRemoteHostGateway& gateway() { return *gateway_; }
  RemoteHostSessionController& session() { return *session_; }
  RemoteHostRequestCoordinator& requests() { return *requests_; }
  // Their parts of a sharing run.
  SharingService& sessionService();
  SharingService& requestsService();

 private:
  class RequestsService;
  class SessionService;

  explicit RemoteHostFeature(Inputs inputs);
  void buildLaunchers();
  void buildHost();
  void buildSession();
  QCoro::Task<void> startHost(RemoteHostSession session);

  Inputs inputs_;
  std::unique_ptr<RemoteHostIdentityStore> identity_;
  std::unique_ptr<PlatformRemoteHostAdapter> adapter_;
  std::unique_ptr<RemoteHostFacts> facts_;
  std::unique_ptr<DesktopRemoteEngineLauncher> viewerLauncher_;
  std::unique_ptr<NativeRtcPeripheralViewerLauncher> peripheralLauncher_;
  std::unique_ptr<NativeRtcDesktopHost> host_;
  std::unique_ptr<OrvaneRemoteHostGateway> gateway_;
  std::unique_ptr<RemoteHostSessionController> session_;
  std::unique_ptr<SessionService> sessionService_;
  std::unique_ptr<RemoteHostRequestCoordinator> requests_;
  std::unique_ptr<RequestsService> requestsService_;
};

}  // namespace velmora
