#include "application/remote_desktop/remote_host_feature.h"

#include "application/remote_desktop/native_rtc_desktop.h"
#include "application/remote_desktop/native_rtc_desktop_host.h"
#include "application/remote_desktop/remote_host_facts.h"
#include "application/remote_desktop/remote_host_gateway.h"
#include "application/remote_desktop/remote_host_request_coordinator.h"
#include "application/remote_desktop/remote_host_session_controller.h"
#include "application/session/assistant_realtime_gateway.h"
#include "application/session/assistant_session_controller.h"
#include "application/session/signed_in_account.h"
#include "core/async.h"
#include "data/remote_desktop/platform_remote_host_adapter.h"
#include "data/remote_desktop/remote_host_identity.h"
#include "data/storage/secure_assistant_store.h"
#include "data/transfers/assistant_api_transfers.h"

namespace velmora {

// The request intake joins a sharing run once the account socket has connected, and leaves it
// first when the run stops.
class RemoteHostFeature::RequestsService : public SharingService {
 public:
  RequestsService(RemoteHostRequestCoordinator& requests, AssistantRealtimeGateway& realtime)
      : requests_(requests), realtime_(realtime) {}
  QCoro::Task<void> start(AssistantScope) override {
    waiting_.cancel();
    if (realtime_.socketOpen()) {
      requests_.start();
      co_return;
    }
    waiting_ = realtime_.connectionStates().listen([this](const RealtimeConnectionState& state) {
      if (state != RealtimeConnectionState::connected) return;
      waiting_.cancel();
      requests_.start();
    });
  }
  QCoro::Task<void> stop() override {
    waiting_.cancel();
    requests_.stop();
    co_return;
  }

 private:
  RemoteHostRequestCoordinator& requests_;
  AssistantRealtimeGateway& realtime_;
  Broadcast<RealtimeConnectionState>::Subscription waiting_;
};

// Only stopped: the session of the account that signs out is stopped and forgotten.
class RemoteHostFeature::SessionService : public SharingService {
 public:
  explicit SessionService(RemoteHostSessionController& session) : session_(session) {}
  QCoro::Task<void> stop() override { return session_.reset(); }

 private:
  RemoteHostSessionController& session_;
};

RemoteHostFeature::RemoteHostFeature(Inputs inputs) : inputs_(std::move(inputs)) {}

RemoteHostFeature::~RemoteHostFeature() = default;

SharingService& RemoteHostFeature::sessionService() { return *sessionService_; }

SharingService& RemoteHostFeature::requestsService() { return *requestsService_; }

std::unique_ptr<RemoteHostFeature> RemoteHostFeature::create(Inputs inputs) {
  std::unique_ptr<RemoteHostFeature> feature(new RemoteHostFeature(std::move(inputs)));
  RemoteHostFeature& f = *feature;
  f.identity_ =
      std::make_unique<RemoteHostIdentityStore>(*f.inputs_.secureStore, AssistantSessionController::kEnvironment);
  f.inputs_.built("RemoteHostIdentityStore");
  f.adapter_ = std::make_unique<PlatformRemoteHostAdapter>(
      *f.inputs_.messenger, [] { return nativeRtcProgramPresent(QStringLiteral("orvane_native_rtc_host")); });
  f.inputs_.built("PlatformRemoteHostAdapter");
  f.facts_ = std::make_unique<RemoteHostFacts>(*f.identity_, *f.adapter_, [] {
    return nativeRtcProgramPresent(QStringLiteral("orvane_native_rtc_peripheral"));
  });
  f.buildLaunchers();
  f.buildHost();
  f.buildSession();
  return feature;
}

void RemoteHostFeature::buildLaunchers() {
  const SignedInAccount* account = inputs_.account;
  auto token = [account] { return account->token(); };
  NativeRtcLauncherOptions options;
  options.connection.tls = inputs_.config.sslConfiguration();
  viewerLauncher_ = std::make_unique<DesktopRemoteEngineLauncher>(inputs_.config.apiBase(), token, options);
  inputs_.built("DesktopRemoteEngineLauncher");
  peripheralLauncher_ = std::make_unique<NativeRtcPeripheralViewerLauncher>(inputs_.config.apiBase(), token, options);
  inputs_.built("NativeRtcPeripheralViewerLauncher");
}

void RemoteHostFeature::buildHost() {
  const SignedInAccount* account = inputs_.account;
  RemoteHostFeature* f = this;
  NativeRtcDesktopHost::Options options;
  options.helper = nativeRtcProgramPath(QString::fromLatin1(kNativeRtcHostProgram));
  options.peripheralHelper = nativeRtcProgramPath(QString::fromLatin1(kNativeRtcPeripheralProgram));
  options.apiBase = inputs_.config.apiBase();
  options.connection.tls = inputs_.config.sslConfiguration();
  options.accessToken = [account] { return account->token(); };
  options.exited = [f](const QString& requestId, const std::optional<QString>& failureCode) {
    if (f->session_) detach(f->session_->transportExited(requestId, failureCode));
  };
  options.peripheralState = [f](const RemoteHostSession& session, PeripheralLendingState state) {
    if (f->session_) {
      f->session_->updatePeripheralState(state.elevatedBlocked, state.keyboard, state.mouse, session.requestId);
    }
  };
  host_ = std::make_unique<NativeRtcDesktopHost>(*inputs_.messenger, std::move(options));
  inputs_.built("NativeRtcDesktopHost");
  gateway_ =
      std::make_unique<OrvaneRemoteHostGateway>(*adapter_, *host_, [account] { return account->hostKeyRegistered(); });
  inputs_.built("OrvaneRemoteHostGateway");
}

// The host session: the challenge signed with the host key, the host registered with the
// service, then the host program opened.
void RemoteHostFeature::buildSession() {
  RemoteHostFeature* f = this;
  RemoteHostSessionController::HostStarter starter = [f](RemoteHostSession session) {
    return f->startHost(std::move(session));
  };
  // Status posts run on a chain of the host controller's own, which the app's end does not
  // wait for: a post still under way when the session is disposed (the stop's "closed") ends in
  // a later turn, once the services have gone; neither its heartbeat nor a post queued behind it
  // may reach them then.
  std::weak_ptr<bool> alive = inputs_.alive;
  std::function<TransferApi&()> api = inputs_.transferApi;
  RemoteHostStatusPost statusPost = [api, alive](RemoteHostSession session, QString status,
                                                 QString failureCode) -> QCoro::Task<void> {
    if (alive.expired()) return []() -> QCoro::Task<void> { co_return; }();
    return api().updateRemoteSessionStatus(std::move(session), std::move(status), std::move(failureCode));
  };
  SessionRequests* requests = inputs_.session;
  std::function<QCoro::Task<void>()> heartbeat = [requests, alive]() -> QCoro::Task<void> {
    if (alive.expired()) return []() -> QCoro::Task<void> { co_return; }();
    return requests->heartbeat();
  };
  session_ = std::make_unique<RemoteHostSessionController>(
      *gateway_, std::move(starter), remoteHostStatusPublisher(std::move(statusPost), std::move(heartbeat)));
  sessionService_ = std::make_unique<SessionService>(*session_);
  inputs_.built("RemoteHostSessionController");
}

void RemoteHostFeature::acceptRequests(AssistantRealtimeGateway& realtime) {
  const SignedInAccount* account = inputs_.account;
  std::function<TransferApi&()> api = inputs_.transferApi;
  RemoteHostRequestCoordinator::Collaborators calls;
  calls.events = &realtime;
  calls.controller = session_.get();
  calls.deviceId = [account] { return account->deviceId(); };
  calls.pendingSessions = [api](QString deviceId) { return api().pendingRemoteSessions(std::move(deviceId)); };
  calls.sessionStatus = [api](std::int64_t id) { return api().remoteHostSessionStatus(id); };
  calls.closeStale = [api](RemoteHostSession session) {
    return api().updateRemoteSessionStatus(std::move(session), QStringLiteral("closed"));
  };
  requests_ = std::make_unique<RemoteHostRequestCoordinator>(std::move(calls));
  requestsService_ = std::make_unique<RequestsService>(*requests_, realtime);
  inputs_.built("RemoteHostRequestCoordinator");
}

QCoro::Task<void> RemoteHostFeature::startHost(RemoteHostSession session) {
  QCoro::Task<RemoteHostChallengeProof> signing = identity_->signChallenge(session.challenge);
  RemoteHostChallengeProof proof = co_await signing;
  QCoro::Task<void> registering = inputs_.transferApi().registerNativeRtcHost(session, proof);
  co_await registering;
  QCoro::Task<void> opening = host_->open(std::move(session));
  co_await opening;
}

}  // namespace velmora
