#include "application/assistant_runtime.h"

#include "application/assistant_realtime_gateway.h"
#include "application/assistant_session_controller.h"
#include "application/async.h"
#include "application/qr_login_controller.h"
#include "application/sharing_services.h"
#include "data/assistant_api.h"
#include "data/local_session_store.h"
#include "data/preferences_store.h"
#include "data/secure_assistant_store.h"

namespace velmora {

// The session calls of lifecycle events, filled with the session controller's sharing run.
class AssistantRuntime::SessionCalls : public DesktopLifecycleSession {
 public:
  LateSlot<DesktopLifecycleSession> session{"sharing session"};
  void interruptSharing() override { session.get().interruptSharing(); }
  QCoro::Task<void> suspendSharing() override { return session.get().suspendSharing(); }
  QCoro::Task<void> resumeSharing() override { return session.get().resumeSharing(); }
};

// The sharing sequences' steps whose services exist; the others stay empty until they arrive.
SharingServices::StartSteps AssistantRuntime::sharingStartSteps(AssistantRuntime& r) {
  SharingServices::StartSteps steps;
  AssistantRuntime* self = &r;
  steps.connectRealtime = [self]() -> QCoro::Task<void> {
    self->realtime_->connect();
    co_return;
  };
  return steps;
}

SharingServices::StopSteps AssistantRuntime::sharingStopSteps(AssistantRuntime& r) {
  SharingServices::StopSteps steps;
  AssistantRuntime* self = &r;
  steps.disconnectRealtime = [self]() -> QCoro::Task<void> {
    self->realtime_->disconnect();
    co_return;
  };
  return steps;
}

AssistantRuntime::AssistantRuntime() = default;
AssistantRuntime::~AssistantRuntime() = default;

std::unique_ptr<AssistantRuntime> AssistantRuntime::create(PreferencesStore& preferences,
                                                           channels::BinaryMessenger& messenger,
                                                           ServiceConfig config) {
  std::unique_ptr<AssistantRuntime> runtime(new AssistantRuntime());
  auto& r = *runtime;
  AssistantRuntime* self = runtime.get();
  // Session probes read the session controller when called.
  auto tokenProbe = [self]() -> QString {
    return self->sessionSlot_.filled() ? self->sessionSlot_.get().token() : QString();
  };
  auto deviceIdProbe = [self]() -> QString {
    return self->sessionSlot_.filled() ? self->sessionSlot_.get().deviceId() : QString();
  };

  r.secureStore_ = std::make_unique<SecureAssistantStore>(preferences, messenger);
  r.built("SecureAssistantStore");

  r.realtime_ = std::make_unique<AssistantRealtimeGateway>(tokenProbe, config);
  r.built("AssistantRealtimeGateway");

  r.qrGateway_ = std::make_unique<QrLoginRealtimeGateway>(config);
  r.built("QrLoginRealtimeGateway");

  r.api_ = std::make_unique<AssistantApi>(
      [self] {
        if (!self->sessionSlot_.filled()) return;
        auto& session = self->sessionSlot_.get();
        if (session.loggedIn()) detach(session.logout());
      },
      tokenProbe, config);
  r.apiSlot_.fill(r.api_.get());
  r.built("AssistantApi");

  r.sessionStore_ = std::make_unique<LocalSessionStore>(preferences, *r.secureStore_);
  r.built("LocalSessionStore");

  AssistantSessionController::Collaborators collaborators;
  r.sharingServices_ = std::make_unique<SharingServices>(
      [self] { return self->session_->scope(); }, sharingStartSteps(r), sharingStopSteps(r));
  collaborators.startServices = [self](std::function<bool()> isCurrent) {
    return self->sharingServices_->start(std::move(isCurrent));
  };
  collaborators.stopServices = [self] { return self->sharingServices_->stop(); };
  r.session_ = std::make_unique<AssistantSessionController>(*r.api_, *r.sessionStore_,
                                                            std::move(collaborators));
  r.sessionSlot_.fill(r.session_.get());
  r.built("AssistantSessionController");
  r.sessionCalls_ = std::make_unique<SessionCalls>();
  r.sessionCalls_->session.fill(r.session_.get());

  QrLoginController::Providers providers;
  providers.deviceId = deviceIdProbe;
  providers.deviceName = [self] { return self->session_->deviceName(); };
  providers.platform = [] { return QStringLiteral("windows"); };
  providers.acceptLoginResult = [self](LoginResult result) {
    return self->session_->acceptLoginResult(std::move(result));
  };
  r.qrLogin_ = std::make_unique<QrLoginController>(*r.api_, std::move(providers), *r.qrGateway_);
  r.built("QrLoginController");

  r.lifecycleController_ = std::make_unique<DesktopLifecycleController>(*r.sessionCalls_);
  r.built("DesktopLifecycleController");

  auto* controller = r.lifecycleController_.get();
  r.lifecycle_ = std::make_unique<DesktopLifecycleBridge>(
      [controller](DesktopLifecycleEvent event) { return controller->handle(event); },
      DesktopLifecycleBridge::PrepareLocalInstall(), DesktopLifecycleBridge::PermitsUpdateQuit(),
      messenger);
  r.built("DesktopLifecycleBridge");
  return runtime;
}

QCoro::Task<void> AssistantRuntime::initialize() {
  co_await lifecycle_->start();
  // The update controller and both folder preferences join the session restore here.
  std::vector<QCoro::Task<void>> startUp;
  startUp.push_back(session_->initialize());
  co_await allSettled(std::move(startUp));
  co_await lifecycle_->markInitialized();
}

QCoro::Task<void> AssistantRuntime::dispose() {
  lifecycle_->dispose();
  disposed("DesktopLifecycleBridge");
  qrLogin_->dispose();
  disposed("QrLoginController");
  realtime_->dispose();
  disposed("AssistantRealtimeGateway");
  session_->dispose();
  disposed("AssistantSessionController");
  co_return;
}

}  // namespace velmora
