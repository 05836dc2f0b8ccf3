#include "application/assistant_runtime.h"

#include "application/assistant_realtime_gateway.h"
#include "application/assistant_session_controller.h"
#include "application/catalog_sync_coordinator.h"
#include "application/inbox_auto_share.h"
#include "application/lan_file_server.h"
#include "application/transfer_observer.h"
#include "core/async.h"
#include "application/desktop_update_controller.h"
#include "application/desktop_update_safety_monitor.h"
#include "application/qr_login_controller.h"
#include "application/sharing_services.h"
#include "data/assistant_api.h"
#include "data/assistant_api_sharing.h"
#include "data/assistant_api_transfers.h"
#include "data/local_folder_catalog.h"
#include "data/shared_folder_bookmark_store.h"
#include "data/local_session_store.h"
#include "data/preferences_store.h"
#include "data/secure_assistant_store.h"
#include "data/windows_update_bridge.h"
#include "transport/lan_interface_selection.h"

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
  steps.initializeCatalog = [self](AssistantScope scope) { return self->catalog_->initialize(scope); };
  steps.startInboxAutoShare = [self] { self->inboxAutoShare_->start(); };
  steps.connectRealtime = [self]() -> QCoro::Task<void> {
    self->realtime_->connect();
    co_return;
  };
  return steps;
}

SharingServices::StopSteps AssistantRuntime::sharingStopSteps(AssistantRuntime& r) {
  SharingServices::StopSteps steps;
  AssistantRuntime* self = &r;
  steps.stopInboxAutoShare = [self] { self->inboxAutoShare_->stop(); };
  steps.stopCatalog = [self] { return self->catalog_->stop(); };
  steps.clearTransferObserver = [self] { self->transfers_->clear(); };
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
                                                           ServiceConfig config, SharePicker& picker) {
  std::unique_ptr<AssistantRuntime> runtime(new AssistantRuntime());
  auto& r = *runtime;
  AssistantRuntime* self = runtime.get();
  // Session probes read the session controller when called.
  auto tokenProbe = [self]() -> QString {
    return self->sessionSlot_.filled() ? self->sessionSlot_.get().state().token : QString();
  };
  auto deviceIdProbe = [self]() -> QString {
    return self->sessionSlot_.filled() ? self->sessionSlot_.get().state().deviceId : QString();
  };

  r.secureStore_ = std::make_unique<SecureAssistantStore>(preferences, messenger);
  r.built("SecureAssistantStore");

  r.realtime_ = std::make_unique<AssistantRealtimeGateway>(tokenProbe, config);
  r.built("AssistantRealtimeGateway");

  r.qrGateway_ = std::make_unique<QrLoginRealtimeGateway>(config);
  r.built("QrLoginRealtimeGateway");

  r.transfers_ = std::make_unique<TransferObserver>();
  r.built("TransferObserver");

  r.bookmarks_ = std::make_unique<SharedFolderBookmarkStore>(r.secureStore_.get());
  r.folderCatalog_ = std::make_unique<LocalFolderCatalog>(preferences, *r.bookmarks_, picker);
  r.built("SharedFolderBookmarkStore");
  r.built("LocalFolderCatalog");

  // Uploads pushed by other devices and thumbnails arrive with their own services; until then
  // the server answers those routes without them.
  r.lanSelector_ = std::make_unique<LanInterfaceSelector>();
  LanFileServer::Collaborators lanCalls;
  lanCalls.servedFolders = [self] { return self->catalog_->folders(); };
  lanCalls.observer = r.transfers_.get();
  lanCalls.lanKey = [self]() -> QString {
    return self->sessionSlot_.filled() ? self->sessionSlot_.get().state().lanAccessToken : QString();
  };
  lanCalls.selector = r.lanSelector_.get();
  r.lanServer_ = std::make_unique<LanFileServer>(std::move(lanCalls));
  r.built("LanFileServer");

  r.api_ = std::make_unique<AssistantApi>(
      [self] {
        if (!self->sessionSlot_.filled()) return;
        auto& session = self->sessionSlot_.get();
        if (session.loggedIn()) detach(session.logout());
      },
      tokenProbe, config);
  r.apiSlot_.fill(r.api_.get());
  r.built("AssistantApi");

  r.sharingApi_ = std::make_unique<SharingApi>(r.api_->httpClientProvider());
  CatalogSyncCoordinator::Collaborators catalogCalls;
  catalogCalls.folders = r.sharingApi_.get();
  catalogCalls.heartbeat = [self] { return self->sessionSlot_.get().heartbeat().beat(); };
  catalogCalls.manifests = r.sharingApi_.get();
  catalogCalls.catalog = r.folderCatalog_.get();
  catalogCalls.cancelFolderTransfers = [self](QString localId) { self->lanServer_->cancelArchives(localId); };
  r.catalog_ = std::make_unique<CatalogSyncCoordinator>(std::move(catalogCalls));
  r.built("CatalogSyncCoordinator");

  r.fileRequests_ = std::make_unique<FileRequestApi>(r.api_->httpClientProvider());
  r.built("FileRequestApi");

  r.inboxAutoShare_ = std::make_unique<InboxAutoShare>(*r.catalog_);
  r.built("InboxAutoShare");

  r.sessionStore_ = std::make_unique<LocalSessionStore>(preferences, *r.secureStore_);
  r.built("LocalSessionStore");

  AssistantSessionController::Collaborators collaborators;
  r.sharingServices_ = std::make_unique<SharingServices>(
      [self] { return self->session_->scope(); }, sharingStartSteps(r), sharingStopSteps(r));
  collaborators.startServices = [self](std::function<bool()> isCurrent) {
    return self->sharingServices_->start(std::move(isCurrent));
  };
  collaborators.stopServices = [self] { return self->sharingServices_->stop(); };
  collaborators.startLanServer = [self] { return self->lanServer_->start(); };
  collaborators.refreshLanAddress = [self] { return self->lanServer_->refreshAddress(); };
  collaborators.disposeLanServer = [self] { return self->lanServer_->dispose(); };
  r.session_ = std::make_unique<AssistantSessionController>(*r.api_, *r.sessionStore_,
                                                            std::move(collaborators));
  r.sessionSlot_.fill(r.session_.get());
  r.built("AssistantSessionController");
  r.sessionCalls_ = std::make_unique<SessionCalls>();
  r.sessionCalls_->session.fill(r.session_.get());

  QrLoginController::Providers providers;
  providers.deviceId = deviceIdProbe;
  providers.deviceName = [self] { return self->session_->state().deviceName; };
  providers.platform = [] { return QStringLiteral("windows"); };
  providers.acceptLoginResult = [self](LoginResult result) {
    return self->session_->acceptLoginResult(std::move(result));
  };
  r.qrLogin_ = std::make_unique<QrLoginController>(*r.api_, std::move(providers), *r.qrGateway_);
  r.built("QrLoginController");

  r.lifecycleController_ = std::make_unique<DesktopLifecycleController>(*r.sessionCalls_);
  r.built("DesktopLifecycleController");

  // Self-update. Before an install the safety is read and sharing suspended.
  WindowsUpdateBridge::PrepareInstall prepareWindowsInstall = [self]() -> QCoro::Task<std::optional<QString>> {
    DesktopUpdateSafety safety = co_await self->updateSafetySlot_.get().read();
    if (!safety.safe()) co_return safety.message();
    std::exception_ptr failure;
    try {
      co_await self->session_->suspendSharing();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      co_await self->session_->resumeSharing();
      std::rethrow_exception(failure);
    }
    co_return std::nullopt;
  };
  WindowsUpdateBridge::ResumeSharing resumeSharing = [self] { return self->session_->resumeSharing(); };
  r.updateBridge_ =
      WindowsUpdateBridge::forCurrentUser(std::move(prepareWindowsInstall), std::move(resumeSharing), messenger, config);
  r.built("WindowsUpdateBridge");

  // Watched so far: sign-in and sign-out, shared-folder operations and transfers. Remote
  // sessions and the remote-files queue join as their services arrive.
  DesktopUpdateSafetySources safetySources;
  safetySources.session.busy = [self] { return self->session_->state().busy; };
  safetySources.session.subscribe = [self](std::function<void()> listener) {
    auto connection = QObject::connect(self->session_.get(), &AssistantSessionController::changed, listener);
    return std::function<void()>([connection] { QObject::disconnect(connection); });
  };
  safetySources.catalogSync.busy = [self] { return self->catalog_->busy(); };
  safetySources.catalogSync.subscribe = [self](std::function<void()> listener) {
    auto connection = QObject::connect(self->catalog_.get(), &CatalogSyncCoordinator::changed, listener);
    return std::function<void()>([connection] { QObject::disconnect(connection); });
  };
  safetySources.transferObserver.busy = [self] { return self->transfers_->activeCount().value() > 0; };
  safetySources.transferObserver.subscribe = [self](std::function<void()> listener) {
    auto subscription = std::make_shared<Broadcast<int>::Subscription>(
        self->transfers_->activeCount().listen([listener](const int&) { listener(); }));
    return std::function<void()>([subscription] { subscription->cancel(); });
  };
  safetySources.freeSpace = [self] { return self->updateBridge_->availableDiskBytes(); };
  r.updateSafety_ = std::make_unique<DesktopUpdateSafetyMonitor>(std::move(safetySources));
  r.updateSafetySlot_.fill(r.updateSafety_.get());
  r.built("DesktopUpdateSafetyMonitor");

  PreferencesStore* store = &preferences;
  bool automaticUpdates = preferences.getBool(DesktopUpdateController::kAutomaticUpdatesKey).value_or(true);
  r.updates_ = std::make_unique<DesktopUpdateController>(
      automaticUpdates, *r.updateBridge_, *r.updateSafety_, [store](bool value) -> QCoro::Task<bool> {
        co_return store->setBool(DesktopUpdateController::kAutomaticUpdatesKey, value);
      });
  r.built("DesktopUpdateController");

  auto* controller = r.lifecycleController_.get();
  DesktopLifecycleBridge::PrepareLocalInstall prepareLocalInstall =
      [self, controller]() -> QCoro::Task<std::optional<std::string>> {
    DesktopUpdateSafety safety = co_await self->updateSafetySlot_.get().read();
    if (!safety.safe()) co_return safety.message().toStdString();
    try {
      co_await controller->handle(DesktopLifecycleEvent::terminate);
    } catch (...) {
    }
    co_return std::nullopt;
  };
  DesktopLifecycleBridge::PermitsUpdateQuit permitsUpdateQuit = [self]() -> QCoro::Task<bool> {
    DesktopUpdateSafety safety = co_await self->updateSafetySlot_.get().read();
    co_return safety.safe();
  };
  r.lifecycle_ = std::make_unique<DesktopLifecycleBridge>(
      [controller](DesktopLifecycleEvent event) { return controller->handle(event); },
      std::move(prepareLocalInstall), std::move(permitsUpdateQuit), messenger);
  r.built("DesktopLifecycleBridge");
  return runtime;
}

QCoro::Task<void> AssistantRuntime::initialize() {
  co_await lifecycle_->start();
  // The update controller and both folder preferences join the session restore here.
  std::vector<QCoro::Task<void>> startUp;
  startUp.push_back(session_->initialize());
  startUp.push_back(updates_->initialize());
  co_await allSettled(std::move(startUp));
  co_await lifecycle_->markInitialized();
}

QCoro::Task<void> AssistantRuntime::dispose() {
  lifecycle_->dispose();
  disposed("DesktopLifecycleBridge");
  updates_->dispose();
  disposed("DesktopUpdateController");
  qrLogin_->dispose();
  disposed("QrLoginController");
  realtime_->dispose();
  disposed("AssistantRealtimeGateway");
  session_->dispose();
  disposed("AssistantSessionController");
  catalog_->dispose();
  co_return;
}

}  // namespace velmora
