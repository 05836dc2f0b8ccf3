#include "application/session/session_feature.h"

#include "application/inbox/device_inbox.h"
#include "application/session/assistant_session_controller.h"
#include "application/session/desktop_lifecycle.h"
#include "application/session/qr_login_controller.h"
#include "application/session/session_account.h"
#include "application/transfers/remote_request_coordinator.h"
#include "core/late_slot.h"
#include "data/service/assistant_api.h"
#include "data/session/local_session_store.h"
#include "data/storage/preferences_store.h"
#include "data/storage/secure_assistant_store.h"

namespace velmora {

// The session calls of lifecycle events, filled with the session controller's sharing run.
class SessionFeature::LifecycleCalls : public DesktopLifecycleSession {
 public:
  LateSlot<DesktopLifecycleSession> session{"sharing session"};
  void interruptSharing() override { session.get().interruptSharing(); }
  QCoro::Task<void> suspendSharing() override { return session.get().suspendSharing(); }
  QCoro::Task<void> resumeSharing() override { return session.get().resumeSharing(); }
};

// What a QR sign-in needs of the session controller.
class SessionFeature::QrLoginCalls : public QrLoginController::Target {
 public:
  QrLoginCalls(const SignedInAccount& account, AssistantSessionController& session)
      : account_(account), session_(session) {}
  QString deviceId() const override { return account_.storedDeviceId(); }
  QString deviceName() const override { return session_.state().deviceName; }
  QString platform() const override { return QStringLiteral("windows"); }
  QCoro::Task<bool> acceptLoginResult(LoginResult result) override {
    return session_.acceptLoginResult(std::move(result));
  }
  bool signedIn() const override { return session_.loggedIn(); }

 private:
  const SignedInAccount& account_;
  AssistantSessionController& session_;
};

SessionFeature::~SessionFeature() = default;

std::unique_ptr<SessionFeature> SessionFeature::create(Inputs in) {
  std::unique_ptr<SessionFeature> feature(new SessionFeature());
  feature->buildSession(in);
  feature->buildQrLogin(in);
  feature->lifecycle_ = std::make_unique<DesktopLifecycleController>(*feature->lifecycleCalls_);
  in.built("DesktopLifecycleController");
  return feature;
}

// The session, with the sharing run's members, then what follows its sign-in.
void SessionFeature::buildSession(Inputs& in) {
  store_ = std::make_unique<LocalSessionStore>(*in.preferences, *in.secureStore);
  in.built("LocalSessionStore");
  services_ = std::make_unique<SharingServices>(in.members);
  AssistantSessionController::Collaborators calls;
  calls.services = services_.get();
  calls.lanServer = in.lanServer;
  calls.servedRoads = in.servedRoads;
  calls.heartbeatSources = in.heartbeatSources;
  calls.prelogin = in.prelogin;
  session_ = std::make_unique<AssistantSessionController>(*in.api, *store_, std::move(calls));
  in.account->attach(*session_);
  in.built("AssistantSessionController");
  // The account's stored relay switch on connecting, and every change of it in the settings.
  RemoteRequestCoordinator* remoteRequests = in.remoteRequests;
  QObject::connect(session_.get(), &AssistantSessionController::cloudRelayChanged, session_.get(),
                   [remoteRequests](bool enabled) { remoteRequests->setCloudRelay(enabled); });
  DeviceInbox* inbox = in.inbox;
  session_->heartbeat().setInboxCheck([inbox] { return inbox->checkCapability(); });
  lifecycleCalls_ = std::make_unique<LifecycleCalls>();
  lifecycleCalls_->session.fill(session_.get());
}

void SessionFeature::buildQrLogin(Inputs& in) {
  qrLoginCalls_ = std::make_unique<QrLoginCalls>(*in.account, *session_);
  qrLogin_ = std::make_unique<QrLoginController>(*in.api, *qrLoginCalls_, *in.qrGateway);
  in.built("QrLoginController");
}

}  // namespace velmora
