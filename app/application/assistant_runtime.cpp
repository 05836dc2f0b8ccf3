#include "application/assistant_runtime.h"

#include "application/inbox/device_inbox.h"
#include "application/inbox/inbox_auto_share.h"
#include "application/lan/lan_file_server.h"
#include "application/lan/lan_reachability_cache.h"
#include "application/p2p/p2p_transfer_coordinator.h"
#include "application/p2p/remote_p2p_connection.h"
#include "application/pool/shared_delete_receiver.h"
#include "application/pool/shared_export_source.h"
#include "application/pool/shared_pool_controller.h"
#include "application/pool/shared_pool_copy.h"
#include "application/pool/shared_pool_export.h"
#include "application/prelogin/prelogin_presence_controller.h"
#include "application/remote_desktop/desktop_preview_controller.h"
#include "application/remote_desktop/desktop_remote_controller.h"
#include "application/remote_desktop/desktop_remote_preferences_controller.h"
#include "application/remote_desktop/desktop_wake_controller.h"
#include "application/remote_desktop/native_rtc_desktop.h"
#include "application/remote_desktop/native_rtc_desktop_host.h"
#include "application/remote_desktop/peripheral_input_controller.h"
#include "application/remote_desktop/remote_host_facts.h"
#include "application/remote_desktop/remote_host_gateway.h"
#include "application/remote_desktop/remote_host_permissions_controller.h"
#include "application/remote_desktop/remote_host_request_coordinator.h"
#include "application/remote_desktop/remote_host_session_controller.h"
#include "application/remote_files/incoming_upload_coordinator.h"
#include "application/remote_files/outbound_file_sources.h"
#include "application/remote_files/remote_archive_transfers.h"
#include "application/remote_files/remote_download_preferences.h"
#include "application/remote_files/remote_file_download.h"
#include "application/remote_files/remote_file_platform.h"
#include "application/remote_files/remote_file_transfer_coordinator.h"
#include "application/remote_files/remote_transfer_queue.h"
#include "application/remote_files/share_upload_status.h"
#include "application/remote_files/shared_upload_receiver.h"
#include "application/session/assistant_realtime_gateway.h"
#include "application/session/assistant_session_controller.h"
#include "application/session/desktop_device_directory.h"
#include "application/session/qr_login_controller.h"
#include "application/sharing/catalog_sync_coordinator.h"
#include "application/sharing/sharing_services.h"
#include "application/thumbnails/shared_thumbnail_cache_clearing.h"
#include "application/thumbnails/shared_thumbnail_controller.h"
#include "application/thumbnails/shared_thumbnail_relay.h"
#include "application/thumbnails/shared_thumbnail_source.h"
#include "application/transfers/remote_request_coordinator.h"
#include "application/transfers/transfer_observer.h"
#include "application/updates/desktop_update_controller.h"
#include "application/updates/desktop_update_safety_monitor.h"
#include "core/async.h"
#include "data/pool/preferences_move_disposition_storage.h"
#include "data/pool/shared_delete_api.h"
#include "data/prelogin/windows_prelogin_presence.h"
#include "data/remote_desktop/desktop_preview_thumbnail_store.h"
#include "data/remote_desktop/desktop_remote_preferences_store.h"
#include "data/remote_desktop/platform_remote_host_adapter.h"
#include "data/remote_desktop/remote_host_identity.h"
#include "data/remote_files/incoming_upload_receipt_store.h"
#include "data/service/assistant_api.h"
#include "data/session/local_session_store.h"
#include "data/session/warehouse_desktop_remote_api.h"
#include "data/sharing/assistant_api_sharing.h"
#include "data/sharing/local_folder_catalog.h"
#include "data/sharing/shared_folder_bookmark_store.h"
#include "data/storage/preferences_store.h"
#include "data/storage/secure_assistant_store.h"
#include "data/thumbnails/native_shared_thumbnail.h"
#include "data/transfers/assistant_api_transfers.h"
#include "data/updates/windows_update_bridge.h"
#include "transport/lan/lan_interface_selection.h"

namespace velmora {

// The session calls of lifecycle events, filled with the session controller's sharing run.
class AssistantRuntime::SessionCalls : public DesktopLifecycleSession {
 public:
  LateSlot<DesktopLifecycleSession> session{"sharing session"};
  void interruptSharing() override { session.get().interruptSharing(); }
  QCoro::Task<void> suspendSharing() override { return session.get().suspendSharing(); }
  QCoro::Task<void> resumeSharing() override { return session.get().resumeSharing(); }
};

// What a QR sign-in needs of the session controller.
class AssistantRuntime::QrLoginCalls : public QrLoginController::Target {
 public:
  explicit QrLoginCalls(AssistantRuntime& r) : r_(r) {}
  QString deviceId() const override {
    return r_.sessionSlot_.filled() ? r_.sessionSlot_.get().state().deviceId : QString();
  }
  QString deviceName() const override { return r_.session_->state().deviceName; }
  QString platform() const override { return QStringLiteral("windows"); }
  QCoro::Task<bool> acceptLoginResult(LoginResult result) override {
    return r_.session_->acceptLoginResult(std::move(result));
  }

 private:
  AssistantRuntime& r_;
};

// Incoming uploads in a sharing run: the account's receipts are loaded and resent once; when
// the run stops (sign-out, sharing stopped) the running pulls stop with it.
class AssistantRuntime::IncomingUploads : public SharingService {
 public:
  explicit IncomingUploads(IncomingUploadCoordinator& uploads) : uploads_(uploads) {}
  QCoro::Task<void> start(AssistantScope) override {
    try {
      co_await uploads_.initialize();
      co_await uploads_.reconcile();
    } catch (const std::exception& failure) {
      AppLog::info(log_category::kLan, std::string("upload receipts were not resent: ") + failure.what());
    }
  }
  QCoro::Task<void> stop() override {
    uploads_.cancelPulls();
    co_return;
  }

 private:
  IncomingUploadCoordinator& uploads_;
};

// The start-services step of the pre-login presence: its state is read again for the account.
class AssistantRuntime::PreloginRefresh : public SharingService {
 public:
  explicit PreloginRefresh(PreloginPresenceController& controller) : controller_(controller) {}
  QCoro::Task<void> start(AssistantScope) override { return controller_.refresh(); }

 private:
  PreloginPresenceController& controller_;
};

// The remote files in a sharing run: stopping it ends the upload-task receiver with its pulls,
// the delete-task receiver, the exports under way, every transfer this computer started, and
// the serving of every temporary source share.
class AssistantRuntime::RemoteFiles : public SharingService {
 public:
  explicit RemoteFiles(RemoteFilesFeature& feature) : feature_(feature) {}
  QCoro::Task<void> stop() override { return feature_.stop(); }

 private:
  RemoteFilesFeature& feature_;
};

// The start-services step of the upload-task receiver; the remote files stop it.
class AssistantRuntime::UploadReceiver : public SharingService {
 public:
  explicit UploadReceiver(SharedUploadReceiver& receiver) : receiver_(receiver) {}
  QCoro::Task<void> start(AssistantScope) override {
    receiver_.start();
    co_return;
  }

 private:
  SharedUploadReceiver& receiver_;
};

// The start-services step of the delete-task receiver; the remote files stop it.
class AssistantRuntime::DeleteReceiver : public SharingService {
 public:
  explicit DeleteReceiver(SharedDeleteReceiver& receiver) : receiver_(receiver) {}
  QCoro::Task<void> start(AssistantScope) override {
    receiver_.start();
    co_return;
  }

 private:
  SharedDeleteReceiver& receiver_;
};

// The request intake joins a sharing run once the account socket has connected, and leaves it
// first when the run stops.
class AssistantRuntime::HostRequests : public SharingService {
 public:
  HostRequests(RemoteHostRequestCoordinator& requests, AssistantRealtimeGateway& realtime)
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
class AssistantRuntime::HostSession : public SharingService {
 public:
  explicit HostSession(RemoteHostSessionController& session) : session_(session) {}
  QCoro::Task<void> stop() override { return session_.reset(); }

 private:
  RemoteHostSessionController& session_;
};

// The sharing run's members among the services built here; the others join as they arrive.
class AssistantRuntime::SharingMembers {
 public:
  explicit SharingMembers(AssistantRuntime& r)
      : catalog_(*r.catalog_),
        inbox_(*r.inboxAutoShare_),
        realtime_(*r.realtime_),
        thumbnailRelay_(&r.remoteFiles_->thumbnailRelay()),
        devices_(*r.desktopRemote_, r.deviceDirectoryChanges_),
        previews_(*r.devicePreviews_),
        wake_(*r.desktopWake_),
        peripheral_(*r.peripheralInput_),
        transfers_(*r.transfers_),
        incomingUploads_(r.incomingUploadsService_.get()),
        p2pTransfers_(r.p2pTransfers_.get()),
        remoteRequests_(r.remoteRequests_.get()),
        prelogin_(r.preloginRefresh_.get()),
        uploadReceiver_(r.uploadReceiverService_.get()),
        deleteReceiver_(r.deleteReceiverService_.get()),
        remoteFiles_(r.remoteFilesService_.get()),
        hostRequests_(r.remoteHostRequestsService_.get()),
        hostSession_(r.remoteHostSessionService_.get()) {}

  SharingServices::Members members() {
    SharingServices::Members m;
    m.catalog = &catalog_;
    m.inboxAutoShare = &inbox_;
    m.incomingUploads = incomingUploads_;
    m.realtime = &realtime_;
    m.p2pTransfers = p2pTransfers_;
    m.remoteRequests = remoteRequests_;
    m.sharedUploadReceiver = uploadReceiver_;
    m.sharedDeleteReceiver = deleteReceiver_;
    m.thumbnailRelay = thumbnailRelay_;
    m.preloginPresence = prelogin_;
    m.remoteDesktop = &devices_;
    m.previews = &previews_;
    m.wake = &wake_;
    m.peripheralInput = &peripheral_;
    m.transferObserver = &transfers_;
    m.remoteFiles = remoteFiles_;
    m.remoteHostRequests = hostRequests_;
    m.remoteHostSession = hostSession_;
    return m;
  }

 private:
  class Catalog : public SharingService {
   public:
    explicit Catalog(CatalogSyncCoordinator& catalog) : catalog_(catalog) {}
    QCoro::Task<void> start(AssistantScope scope) override { return catalog_.initialize(std::move(scope)); }
    QCoro::Task<void> stop() override { return catalog_.stop(); }

   private:
    CatalogSyncCoordinator& catalog_;
  };
  class Inbox : public SharingService {
   public:
    explicit Inbox(InboxAutoShare& inbox) : inbox_(inbox) {}
    QCoro::Task<void> start(AssistantScope) override {
      inbox_.start();
      co_return;
    }
    QCoro::Task<void> stop() override {
      inbox_.stop();
      co_return;
    }

   private:
    InboxAutoShare& inbox_;
  };
  // The account socket: connected once signed in.
  class Realtime : public SharingService {
   public:
    explicit Realtime(AssistantRealtimeGateway& realtime) : realtime_(realtime) {}
    QCoro::Task<void> start(AssistantScope) override {
      realtime_.connect();
      co_return;
    }
    QCoro::Task<void> stop() override {
      realtime_.disconnect();
      co_return;
    }

   private:
    AssistantRealtimeGateway& realtime_;
  };
  // Only stopped: the computer list of the account that signs out is forgotten.
  class Devices : public SharingService {
   public:
    Devices(DesktopRemoteController& controller, Broadcast<int>& changes)
        : controller_(controller), changes_(changes) {}
    QCoro::Task<void> stop() override {
      co_await controller_.reset();
      changes_.add(0);
    }

   private:
    DesktopRemoteController& controller_;
    Broadcast<int>& changes_;
  };
  // Bound to the account's storage key while signed in.
  class Previews : public SharingService {
   public:
    explicit Previews(DesktopPreviewController& previews) : previews_(previews) {}
    QCoro::Task<void> start(AssistantScope scope) override {
      previews_.bind(QString::fromStdString(scope.storageKey()));
      co_return;
    }
    QCoro::Task<void> stop() override {
      previews_.bind(QString());
      co_return;
    }

   private:
    DesktopPreviewController& previews_;
  };
  class Wake : public SharingService {
   public:
    explicit Wake(DesktopWakeController& wake) : wake_(wake) {}
    QCoro::Task<void> stop() override {
      wake_.reset();
      co_return;
    }

   private:
    DesktopWakeController& wake_;
  };
  // Only stopped: a sign-out ends the keyboard and mouse sharing and drops what was asked for.
  class Peripheral : public SharingService {
   public:
    explicit Peripheral(PeripheralInputController& peripheral) : peripheral_(peripheral) {}
    QCoro::Task<void> stop() override { return peripheral_.reset(); }

   private:
    PeripheralInputController& peripheral_;
  };
  // Only stopped: the transfers of a finished run are forgotten.
  class Transfers : public SharingService {
   public:
    explicit Transfers(TransferObserver& transfers) : transfers_(transfers) {}
    QCoro::Task<void> stop() override {
      transfers_.clear();
      co_return;
    }

   private:
    TransferObserver& transfers_;
  };

  Catalog catalog_;
  Inbox inbox_;
  Realtime realtime_;
  SharingService* thumbnailRelay_;
  Devices devices_;
  Previews previews_;
  Wake wake_;
  Peripheral peripheral_;
  Transfers transfers_;
  SharingService* incomingUploads_;
  SharingService* p2pTransfers_;
  SharingService* remoteRequests_;
  SharingService* prelogin_;
  SharingService* uploadReceiver_;
  SharingService* deleteReceiver_;
  SharingService* remoteFiles_;
  SharingService* hostRequests_;
  SharingService* hostSession_;
};

AssistantRuntime::AssistantRuntime() = default;
AssistantRuntime::~AssistantRuntime() = default;

ThumbnailCacheClearer& AssistantRuntime::thumbnailClearing() { return *thumbnailClearing_; }
RemoteTransferQueue& AssistantRuntime::transferQueue() { return remoteFiles_->transfers().queue(); }

std::vector<SharedFolder> AssistantRuntime::servedFolders() const {
  std::vector<SharedFolder> served = catalog_ ? catalog_->folders() : std::vector<SharedFolder>();
  if (outboundSources_) {
    const std::vector<SharedFolder>& sources = outboundSources_->active();
    served.insert(served.end(), sources.begin(), sources.end());
  }
  return served;
}

std::unique_ptr<AssistantRuntime> AssistantRuntime::create(PreferencesStore& preferences,
                                                           channels::BinaryMessenger& messenger, ServiceConfig config,
                                                           SharePicker& picker) {
  std::unique_ptr<AssistantRuntime> runtime(new AssistantRuntime());
  auto& r = *runtime;
  AssistantRuntime* self = runtime.get();
  // Session probes read the session controller when called.
  auto tokenProbe = [self]() -> QString {
    return self->sessionSlot_.filled() ? self->sessionSlot_.get().state().token : QString();
  };

  // The build environment is always "dev" or "prod" here (start-up refuses others).
  r.preloginGateway_ = std::make_unique<WindowsPreloginPresence>(preferences, messenger, config);
  r.prelogin_ = std::make_unique<PreloginPresenceController>(
      *r.preloginGateway_, [self]() -> std::optional<PreloginPresenceController::Credentials> {
        if (!self->sessionSlot_.filled() || !self->sessionSlot_.get().loggedIn()) return std::nullopt;
        auto& session = self->sessionSlot_.get();
        return PreloginPresenceController::Credentials{session.scope(), session.state().token};
      });
  r.preloginRefresh_ = std::make_unique<PreloginRefresh>(*r.prelogin_);
  r.built("PreloginPresenceController");
  r.remotePreferencesStore_ = std::make_unique<DesktopRemotePreferencesStore>(preferences);
  DesktopRemotePreferencesStore* remotePreferencesStore = r.remotePreferencesStore_.get();
  r.remotePreferences_ = std::make_unique<DesktopRemotePreferencesController>(
      remotePreferencesStore->read(),
      [remotePreferencesStore](const DesktopRemotePreferences& value) { return remotePreferencesStore->write(value); });
  r.built("DesktopRemotePreferencesController");

  r.secureStore_ = std::make_unique<SecureAssistantStore>(preferences, messenger);
  r.built("SecureAssistantStore");
  r.hostIdentity_ =
      std::make_unique<RemoteHostIdentityStore>(*r.secureStore_, AssistantSessionController::kEnvironment);
  r.built("RemoteHostIdentityStore");
  r.remoteHostAdapter_ = std::make_unique<PlatformRemoteHostAdapter>(
      messenger, [] { return nativeRtcProgramPresent(QStringLiteral("orvane_native_rtc_host")); });
  r.built("PlatformRemoteHostAdapter");
  r.remoteHostFacts_ = std::make_unique<RemoteHostFacts>(*r.hostIdentity_, *r.remoteHostAdapter_, [] {
    return nativeRtcProgramPresent(QStringLiteral("orvane_native_rtc_peripheral"));
  });
  NativeRtcLauncherOptions launcherOptions;
  launcherOptions.connection.tls = config.sslConfiguration();
  r.viewerLauncher_ = std::make_unique<DesktopRemoteEngineLauncher>(config.apiBase(), tokenProbe, launcherOptions);
  r.built("DesktopRemoteEngineLauncher");
  r.peripheralViewerLauncher_ =
      std::make_unique<NativeRtcPeripheralViewerLauncher>(config.apiBase(), tokenProbe, launcherOptions);
  r.built("NativeRtcPeripheralViewerLauncher");

  NativeRtcDesktopHost::Options hostOptions;
  hostOptions.helper = nativeRtcProgramPath(QString::fromLatin1(kNativeRtcHostProgram));
  hostOptions.peripheralHelper = nativeRtcProgramPath(QString::fromLatin1(kNativeRtcPeripheralProgram));
  hostOptions.apiBase = config.apiBase();
  hostOptions.connection.tls = config.sslConfiguration();
  hostOptions.accessToken = tokenProbe;
  hostOptions.exited = [self](const QString& requestId, const std::optional<QString>& failureCode) {
    if (self->remoteHostSession_) detach(self->remoteHostSession_->transportExited(requestId, failureCode));
  };
  hostOptions.peripheralState = [self](const RemoteHostSession& session, PeripheralLendingState state) {
    if (self->remoteHostSession_) {
      self->remoteHostSession_->updatePeripheralState(state.elevatedBlocked, state.keyboard, state.mouse,
                                                      session.requestId);
    }
  };
  r.nativeRtcHost_ = std::make_unique<NativeRtcDesktopHost>(messenger, std::move(hostOptions));
  r.built("NativeRtcDesktopHost");
  r.remoteHostGateway_ = std::make_unique<OrvaneRemoteHostGateway>(*r.remoteHostAdapter_, *r.nativeRtcHost_, [self] {
    // The last heartbeat found the service's copy of the host key equal to ours.
    return self->sessionSlot_.filled() && self->sessionSlot_.get().heartbeat().remoteRegistered();
  });
  r.built("OrvaneRemoteHostGateway");

  // The host session: the challenge signed with the host key, the host registered with the
  // service, then the host program opened.
  RemoteHostSessionController::HostStarter hostStarter = [self](RemoteHostSession session) -> QCoro::Task<void> {
    return startRemoteHost(self, std::move(session));
  };
  // Status posts run on a chain of the host controller's own, which the runtime's end does not
  // wait for: a post still under way when the session is disposed (the stop's "closed") ends in
  // a later turn, once the runtime has gone; neither its heartbeat nor a post queued behind it
  // may reach the runtime then.
  std::weak_ptr<bool> alive = r.alive_;
  RemoteHostStatusPost statusPost = [self, alive](RemoteHostSession session, QString status,
                                                  QString failureCode) -> QCoro::Task<void> {
    if (alive.expired()) return []() -> QCoro::Task<void> { co_return; }();
    return self->transferApi_->updateRemoteSessionStatus(std::move(session), std::move(status), std::move(failureCode));
  };
  std::function<QCoro::Task<void>()> hostHeartbeat = [self, alive]() -> QCoro::Task<void> {
    if (alive.expired()) return []() -> QCoro::Task<void> { co_return; }();
    return self->sessionSlot_.get().heartbeat().beat();
  };
  r.remoteHostSession_ = std::make_unique<RemoteHostSessionController>(
      *r.remoteHostGateway_, std::move(hostStarter),
      remoteHostStatusPublisher(std::move(statusPost), std::move(hostHeartbeat)));
  r.remoteHostSessionService_ = std::make_unique<HostSession>(*r.remoteHostSession_);
  r.built("RemoteHostSessionController");

  r.realtime_ = std::make_unique<AssistantRealtimeGateway>(tokenProbe, config);
  r.built("AssistantRealtimeGateway");

  RemoteHostRequestCoordinator::Collaborators hostRequestCalls;
  hostRequestCalls.events = r.realtime_.get();
  hostRequestCalls.controller = r.remoteHostSession_.get();
  hostRequestCalls.deviceId = [self]() -> QString {
    return self->sessionSlot_.filled() && self->sessionSlot_.get().loggedIn()
               ? self->sessionSlot_.get().state().deviceId
               : QString();
  };
  hostRequestCalls.pendingSessions = [self](QString deviceId) {
    return self->transferApi_->pendingRemoteSessions(std::move(deviceId));
  };
  hostRequestCalls.sessionStatus = [self](std::int64_t id) { return self->transferApi_->remoteHostSessionStatus(id); };
  hostRequestCalls.closeStale = [self](RemoteHostSession session) {
    return self->transferApi_->updateRemoteSessionStatus(std::move(session), QStringLiteral("closed"));
  };
  r.remoteHostRequests_ = std::make_unique<RemoteHostRequestCoordinator>(std::move(hostRequestCalls));
  r.remoteHostRequestsService_ = std::make_unique<HostRequests>(*r.remoteHostRequests_, *r.realtime_);
  r.built("RemoteHostRequestCoordinator");

  r.qrGateway_ = std::make_unique<QrLoginRealtimeGateway>(config);
  r.built("QrLoginRealtimeGateway");

  r.transfers_ = std::make_unique<TransferObserver>();
  r.built("TransferObserver");

  // Thumbnails of this computer's shares: one cache for every account, one producer.
  r.thumbnailCache_ = std::make_unique<SharedThumbnailCache>();
  r.built("SharedThumbnailCache");
  r.nativeThumbnails_ = std::make_unique<NativeSharedThumbnail>(messenger);
  // The signed-in account's storage key, "" while signed out.
  const std::function<QString()> accountKey = [self]() -> QString {
    if (!self->sessionSlot_.filled() || !self->sessionSlot_.get().loggedIn()) return {};
    return QString::fromStdString(self->sessionSlot_.get().scope().storageKey());
  };
  SharedThumbnailSource::Probes thumbnailProbes;
  thumbnailProbes.deviceId = [self]() -> QString {
    return self->sessionSlot_.filled() ? self->sessionSlot_.get().state().deviceId : QString();
  };
  thumbnailProbes.folders = [self] { return self->catalog_ ? self->catalog_->folders() : std::vector<SharedFolder>(); };
  thumbnailProbes.scopeKey = accountKey;
  r.thumbnailSource_ =
      std::make_unique<SharedThumbnailSource>(*r.thumbnailCache_, thumbnailProbes, r.nativeThumbnails_->encoder());
  r.built("SharedThumbnailSource");
  r.thumbnailClearing_ = std::make_unique<SharedThumbnailCacheClearing>(*r.thumbnailCache_, *r.thumbnailSource_);

  r.bookmarks_ = std::make_unique<SharedFolderBookmarkStore>(r.secureStore_.get());
  r.folderCatalog_ = std::make_unique<LocalFolderCatalog>(preferences, *r.bookmarks_, picker);
  r.built("SharedFolderBookmarkStore");
  r.built("LocalFolderCatalog");

  // Temporary shares of pulled copies: published for their one target through whichever
  // client is current, withdrawn by the same; a removed one stops being served on the LAN and
  // peer-to-peer roads at once.
  r.filePublisher_ = std::make_unique<RuntimeFilePublisher>([self]() -> SharingApi& { return *self->sharingApi_; });
  r.outboundSources_ = std::make_unique<RuntimeOutboundFileSources>(
      *r.folderCatalog_,
      [self](const QString& localId) {
        if (self->lanServer_) self->lanServer_->cancelArchives(localId);
        if (self->p2pTransfers_) self->p2pTransfers_->cancelFolder(localId);
      },
      *r.filePublisher_,
      [self](QString deviceId, QString localId) {
        return self->sharingApi_->deleteFolder(std::move(deviceId), std::move(localId));
      },
      [self]() -> std::optional<AssistantScope> {
        if (!self->sessionSlot_.filled() || !self->sessionSlot_.get().loggedIn()) return std::nullopt;
        return self->sessionSlot_.get().scope();
      });

  // The receive folder, checked against the catalogue's shares (read when asked).
  SharePicker* savePicker = &picker;
  r.platform_ = std::make_unique<RemoteFilePlatform>(&messenger, &picker, [savePicker](QString suggestedName) {
    return savePicker->pickSaveFile(QString::fromUtf8(RemoteFilePlatform::kSaveTitle), std::move(suggestedName));
  });
  RemoteFilePlatform* platform = r.platform_.get();
  auto inboxFolder = std::make_unique<RemoteDownloadPreferences>(
      preferences, [platform] { return platform->pickInbox(); },
      []() -> QCoro::Task<QString> { co_return RemoteFilePlatform::systemInbox(); },
      QString::fromUtf8(RemoteDownloadPreferences::kInboxError),
      QString::fromUtf8(RemoteDownloadPreferences::kInboxKey));
  r.inbox_ = std::make_unique<DeviceInbox>(std::move(inboxFolder), [self] {
    return self->catalog_ ? self->catalog_->folders() : std::vector<SharedFolder>();
  });
  r.built("DeviceInbox");
  // VELMORA_LAN_ADDRESS, a private IPv4 address, is published for the LAN server in place of the
  // adapters' choice: a demo on one machine without a LAN, whose service stand-in reaches every
  // LAN server on loopback at its published port.
  if (const QString pinned = qEnvironmentVariable("VELMORA_LAN_ADDRESS"); isPrivateLanAddress(pinned)) {
    r.lanSelector_ = std::make_unique<LanInterfaceSelector>(
        [pinned] {
          return std::vector<LanSystemInterface>{{QStringLiteral("pinned"), 0, {pinned}}};
        },
        [] { return std::map<QString, LanAdapterFacts>(); });
  } else {
    r.lanSelector_ = std::make_unique<LanInterfaceSelector>();
  }
  LanFileServer::Collaborators lanCalls;
  lanCalls.servedFolders = [self] { return self->servedFolders(); };
  lanCalls.observer = r.transfers_.get();
  lanCalls.lanKey = [self]() -> QString {
    return self->sessionSlot_.filled() ? self->sessionSlot_.get().state().lanAccessToken : QString();
  };
  lanCalls.selector = r.lanSelector_.get();
  lanCalls.thumbnails = [self](QString folder, QString path, SharedThumbnailRevision expected) {
    return self->thumbnailSource_->resolve(std::move(folder), std::move(path), std::move(expected));
  };
  lanCalls.uploads = [self](HttpRequest& request, HttpResponse& response, LanUploadTicketClaims claims) {
    return self->incomingUploads_->handle(request, response, std::move(claims));
  };
  lanCalls.archiveUploads = [self](HttpRequest& request, HttpResponse& response, LanArchiveTicket ticket,
                                   std::optional<SharedFolder> folder, std::shared_ptr<RemoteFileCancellation> token) {
    return self->incomingUploads_->handleArchive(request, response, std::move(ticket), std::move(folder),
                                                 std::move(token));
  };
  r.lanServer_ = std::make_unique<LanFileServer>(std::move(lanCalls));
  r.built("LanFileServer");
  // Each road joins once the service behind it is wired; the heartbeat offers no other.
  r.servedRoads_.add(ServedRoad::lanArchive);
  r.servedRoads_.add(ServedRoad::deviceInbox);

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
  catalogCalls.cancelFolderTransfers = [self](QString localId) {
    self->lanServer_->cancelArchives(localId);
    if (self->remoteRequests_) self->remoteRequests_->cancelFolder(localId);
    if (self->p2pTransfers_) self->p2pTransfers_->cancelFolder(localId);
    if (self->incomingUploads_) self->incomingUploads_->cancelPullFolder(localId);
  };
  catalogCalls.permitsPublicShare = [self](const SharedFolder& share) {
    return self->inbox_->permitsPublicShare(share.path, share.entryKind);
  };
  catalogCalls.acceptsArrival = [self](const InboxItem& item) { return self->inbox_->acceptsArrival(item); };
  r.catalog_ = std::make_unique<CatalogSyncCoordinator>(std::move(catalogCalls));
  r.built("CatalogSyncCoordinator");

  r.fileRequests_ = std::make_unique<FileRequestApi>(r.api_->httpClientProvider());
  r.built("FileRequestApi");

  // Phone file requests over the relay, answered from the served shares.
  RemoteRequestCoordinator::Collaborators remoteRequestCalls;
  remoteRequestCalls.api = r.fileRequests_.get();
  remoteRequestCalls.deviceId = thumbnailProbes.deviceId;
  remoteRequestCalls.servedFolders = [self] { return self->servedFolders(); };
  remoteRequestCalls.observer = r.transfers_.get();
  remoteRequestCalls.gateway = r.realtime_.get();
  r.remoteRequests_ = std::make_unique<RemoteRequestCoordinator>(std::move(remoteRequestCalls));
  r.built("RemoteRequestCoordinator");

  // Thumbnail requests relayed by the service (the remote files hold the relay); with the LAN
  // route, the thumbnail road is served.
  r.servedRoads_.add(ServedRoad::fileThumbnail);
  r.inboxListener_ =
      QObject::connect(r.catalog_.get(), &CatalogSyncCoordinator::changed, r.inbox_.get(), &DeviceInbox::refresh);

  r.inboxAutoShare_ = std::make_unique<InboxAutoShare>(*r.catalog_);
  r.built("InboxAutoShare");

  r.transferApi_ = std::make_unique<TransferApi>(r.api_->httpClientProvider());
  r.uploadTasks_ = std::make_unique<TransferApiUploadTasks>(*r.transferApi_);
  r.receiptStore_ = std::make_unique<SharedPreferencesIncomingUploadReceiptStore>(preferences);
  IncomingUploadCoordinator::Collaborators uploadCalls;
  uploadCalls.api = r.uploadTasks_.get();
  uploadCalls.folders = [self] { return self->catalog_->folders(); };
  uploadCalls.inbox = r.inbox_.get();
  uploadCalls.observer = r.transfers_.get();
  uploadCalls.onInboxArrival = [self](InboxItem item) { self->inboxAutoShare_->receive(std::move(item)); };
  uploadCalls.onShareWritten = [self](const SharedFolder& share) { self->catalog_->syncAfterUpload(share); };
  uploadCalls.receiptStore = r.receiptStore_.get();
  uploadCalls.scopeKey = accountKey;
  r.incomingUploads_ = std::make_unique<IncomingUploadCoordinator>(std::move(uploadCalls));
  r.incomingUploadsService_ = std::make_unique<IncomingUploads>(*r.incomingUploads_);
  r.built("IncomingUploadCoordinator");

  // Peer-to-peer sessions of the account's other devices, answered from the served shares.
  P2PTransferCoordinator::Collaborators p2pCalls;
  p2pCalls.api = r.transferApi_.get();
  p2pCalls.gateway = r.realtime_.get();
  p2pCalls.observer = r.transfers_.get();
  p2pCalls.thumbnails = r.thumbnailSource_.get();
  p2pCalls.deviceId = thumbnailProbes.deviceId;
  p2pCalls.servedFolders = [self] { return self->servedFolders(); };
  p2pCalls.status = [self](QString text) {
    if (self->sessionSlot_.filled()) self->sessionSlot_.get().setStatusLine(std::move(text));
  };
  r.p2pTransfers_ = std::make_unique<P2PTransferCoordinator>(std::move(p2pCalls));
  r.built("P2PTransferCoordinator");
  r.servedRoads_.add(ServedRoad::p2pRange);
  r.servedRoads_.add(ServedRoad::p2pArchive);

  // The remote files and the shared pool, with the thumbnails of the pool's cards.
  RemoteFilesFeature::Inputs remoteFiles;
  remoteFiles.httpClient = r.api_->httpClientProvider();
  remoteFiles.catalog = r.catalog_.get();
  remoteFiles.inbox = r.inbox_.get();
  remoteFiles.incomingUploads = r.incomingUploads_.get();
  remoteFiles.localDevice = [self] { return self->thisDevice(); };
  remoteFiles.preferences = &preferences;
  remoteFiles.realtime = r.realtime_.get();
  remoteFiles.scope = accountKey;
  // Empty while signed out: the stored device id outlives the session.
  remoteFiles.deviceId = [self]() -> QString {
    return self->sessionSlot_.filled() && self->sessionSlot_.get().loggedIn()
               ? self->sessionSlot_.get().state().deviceId
               : QString();
  };
  remoteFiles.storedDeviceId = thumbnailProbes.deviceId;
  remoteFiles.sources = r.outboundSources_.get();
  remoteFiles.observer = r.transfers_.get();
  remoteFiles.thumbnailSource = r.thumbnailSource_.get();
  remoteFiles.thumbnailCache = r.thumbnailCache_.get();
  remoteFiles.platform = platform;
  remoteFiles.messenger = &messenger;
  remoteFiles.built = [self](const char* name) { self->built(name); };
  r.remoteFiles_ = RemoteFilesFeature::create(std::move(remoteFiles));
  r.built("RemoteFilesFeature");
  r.uploadReceiverService_ = std::make_unique<UploadReceiver>(r.remoteFiles_->uploadReceiver());
  r.deleteReceiverService_ = std::make_unique<DeleteReceiver>(r.remoteFiles_->deleteReceiver());
  r.remoteFilesService_ = std::make_unique<RemoteFiles>(*r.remoteFiles_);
  // Pull tasks for this computer are picked up: other computers may copy here by pull, and
  // may move items out of this one's shares.
  r.servedRoads_.add(ServedRoad::sharedFilePull);
  r.servedRoads_.add(ServedRoad::remoteDeleteEntry);

  // The account's computers' screen pictures, read from the user's cache folder.
  const std::filesystem::path previewBase = DesktopPreviewThumbnailStore::defaultBase();
  r.devicePreviews_ = std::make_unique<DesktopPreviewController>(
      previewBase.empty() ? nullptr : std::make_shared<DesktopPreviewThumbnailStore>(previewBase));
  r.built("DesktopPreviewController");
  // The account's computers, read through a fresh API object bound to the signed-in client;
  // viewer sessions and peripherals are offered while their programs are beside the app.
  auto remoteApi = [self]() {
    return std::make_shared<WarehouseDesktopRemoteApi>(self->api_->httpClientProvider()(),
                                                       self->viewerLauncher_->available(),
                                                       self->peripheralViewerLauncher_->available());
  };
  auto deviceId = [self]() -> std::string {
    if (!self->sessionSlot_.filled()) return {};
    const auto& state = self->sessionSlot_.get().state();
    if (state.token.isEmpty() || state.userId.isEmpty()) return {};
    return state.deviceId.toStdString();
  };
  r.desktopRemote_ = std::make_unique<DesktopRemoteController>(
      [remoteApi]() -> std::shared_ptr<DesktopRemoteSessionApi> { return remoteApi(); },
      [remoteApi]() -> std::unique_ptr<DesktopRemoteApi> {
        return std::make_unique<WarehouseDesktopRemoteApi>(*remoteApi());
      },
      deviceId, *r.viewerLauncher_,
      [self](const std::vector<DesktopRemoteComputer>& list) {
        self->desktopWake_->reconcileDevices(list);
        detach(self->devicePreviews_->load(list));
      },
      [self](const DesktopRemoteComputer& computer, DesktopRemoteWindow& window) {
        self->devicePreviews_->sessionFrame(computer, window);
      },
      [self] { return self->remotePreferences_->value(); }, *r.realtime_, Clock::instance());
  QObject::connect(r.desktopRemote_.get(), &DesktopViewerSession::changed, r.desktopRemote_.get(),
                   [self] { self->deviceDirectoryChanges_.add(0); });
  r.built("DesktopRemoteController");
  r.desktopWake_ = std::make_unique<DesktopWakeController>(
      [self] { return self->desktopRemote_->computers(); },
      [remoteApi]() -> std::unique_ptr<DesktopWakeGateway> {
        return std::make_unique<WarehouseDesktopRemoteApi>(*remoteApi());
      },
      [self]() -> QCoro::Task<void> { return self->desktopRemote_->refresh(true); }, Clock::instance());
  r.built("DesktopWakeController");
  // Keyboard and mouse sharing: never beside a viewing session, whose message for the chosen
  // computer goes when sharing starts; its key mapping habit is stored with the remote preferences.
  r.peripheralInput_ = std::make_unique<PeripheralInputController>(
      [remoteApi] {
        auto api = remoteApi();
        return PeripheralInputController::RemoteApi{api, api};
      },
      [self] { return self->desktopRemote_->sessionExists(); }, deviceId, *r.peripheralViewerLauncher_,
      [] { return std::string("windows"); },
      [self](const DesktopRemoteComputer& computer) {
        if (self->desktopRemote_->messageFor(computer)) self->desktopRemote_->clearMessage();
      },
      [self](bool mapping) {
        DesktopRemotePreferences preferences = self->remotePreferences_->value();
        preferences.habitMapping = mapping;
        return self->remotePreferences_->save(preferences);
      },
      [self] { return self->remotePreferences_->value(); }, Clock::instance());
  r.peripheralListener_ =
      QObject::connect(r.desktopRemote_.get(), &DesktopViewerSession::changed, r.peripheralInput_.get(),
                       [self] { self->peripheralInput_->desktopStateChanged(); });
  r.built("PeripheralInputController");

  r.sessionStore_ = std::make_unique<LocalSessionStore>(preferences, *r.secureStore_);
  r.built("LocalSessionStore");

  AssistantSessionController::Collaborators collaborators;
  r.sharingMembers_ = std::make_unique<SharingMembers>(r);
  r.sharingServices_ = std::make_unique<SharingServices>(r.sharingMembers_->members());
  collaborators.services = r.sharingServices_.get();
  collaborators.lanServer = r.lanServer_.get();
  collaborators.servedRoads = &r.servedRoads_;
  collaborators.heartbeatSources = r.remoteHostFacts_.get();
  collaborators.prelogin = r.prelogin_.get();
  r.session_ = std::make_unique<AssistantSessionController>(*r.api_, *r.sessionStore_, std::move(collaborators));
  r.sessionSlot_.fill(r.session_.get());
  r.built("AssistantSessionController");
  // The account's stored relay switch on connecting, and every change of it in the settings.
  RemoteRequestCoordinator* remoteRequests = r.remoteRequests_.get();
  QObject::connect(r.session_.get(), &AssistantSessionController::cloudRelayChanged, r.session_.get(),
                   [remoteRequests](bool enabled) { remoteRequests->setCloudRelay(enabled); });
  DeviceInbox* inbox = r.inbox_.get();
  r.session_->heartbeat().setInboxCheck([inbox] { return inbox->checkCapability(); });
  r.sessionCalls_ = std::make_unique<SessionCalls>();
  r.sessionCalls_->session.fill(r.session_.get());

  r.qrLoginCalls_ = std::make_unique<QrLoginCalls>(r);
  r.qrLogin_ = std::make_unique<QrLoginController>(*r.api_, *r.qrLoginCalls_, *r.qrGateway_);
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
  r.updateBridge_ = WindowsUpdateBridge::forCurrentUser(std::move(prepareWindowsInstall), std::move(resumeSharing),
                                                        messenger, config);
  r.built("WindowsUpdateBridge");

  // Watched so far: sign-in and sign-out, shared-folder operations, this computer's host
  // session, transfers and the transfer queue. The other remote sessions join as their services
  // arrive.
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
  safetySources.desktopRemote.busy = [self] { return self->desktopRemote_->sessionExists(); };
  safetySources.desktopRemote.subscribe = [self](std::function<void()> listener) {
    auto connection = QObject::connect(self->desktopRemote_.get(), &DesktopViewerSession::changed, listener);
    return std::function<void()>([connection] { QObject::disconnect(connection); });
  };
  safetySources.peripheral.busy = [self] { return self->peripheralInput_->engaged(); };
  safetySources.peripheral.subscribe = [self](std::function<void()> listener) {
    auto connection = QObject::connect(self->peripheralInput_.get(), &PeripheralInputSession::changed, listener);
    return std::function<void()>([connection] { QObject::disconnect(connection); });
  };
  safetySources.hostSession.busy = [self] {
    const auto& session = self->remoteHostSession_->session();
    return session && remoteHostSessionRunning(session->status);
  };
  safetySources.hostSession.subscribe = [self](std::function<void()> listener) {
    auto connection = QObject::connect(self->remoteHostSession_.get(), &RemoteHostSessionController::changed, listener);
    return std::function<void()>([connection] { QObject::disconnect(connection); });
  };
  safetySources.transferObserver.busy = [self] { return self->transfers_->activeCount().value() > 0; };
  safetySources.transferObserver.subscribe = [self](std::function<void()> listener) {
    auto subscription = std::make_shared<Broadcast<int>::Subscription>(
        self->transfers_->activeCount().listen([listener](const int&) { listener(); }));
    return std::function<void()>([subscription] { subscription->cancel(); });
  };
  safetySources.transferQueue.busy = [self] { return self->transferQueue().busy(); };
  safetySources.transferQueue.subscribe = [self](std::function<void()> listener) {
    auto subscription = std::make_shared<Broadcast<int>::Subscription>(self->transferQueue().listen(listener));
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
      [controller](DesktopLifecycleEvent event) { return controller->handle(event); }, std::move(prepareLocalInstall),
      std::move(permitsUpdateQuit), messenger);
  r.built("DesktopLifecycleBridge");
  return runtime;
}

QCoro::Task<void> AssistantRuntime::startRemoteHost(AssistantRuntime* self, RemoteHostSession session) {
  QCoro::Task<RemoteHostChallengeProof> signing = self->hostIdentity_->signChallenge(session.challenge);
  RemoteHostChallengeProof proof = co_await signing;
  QCoro::Task<void> registering = self->transferApi_->registerNativeRtcHost(session, proof);
  co_await registering;
  QCoro::Task<void> opening = self->nativeRtcHost_->open(std::move(session));
  co_await opening;
}

QCoro::Task<void> AssistantRuntime::initialize() {
  co_await lifecycle_->start();
  // The update controller and both folder preferences join the session restore here.
  std::vector<QCoro::Task<void>> startUp;
  startUp.push_back(session_->initialize());
  startUp.push_back(updates_->initialize());
  startUp.push_back(remoteFiles_->downloadPreferences().initialize());
  startUp.push_back(inbox_->preferences().initialize());
  co_await allSettled(std::move(startUp));
  co_await lifecycle_->markInitialized();
}

RemoteComputerFileDevice AssistantRuntime::thisDevice() const {
  RemoteComputerFileDevice me;
  me.computerId = 0;
  me.platform = QStringLiteral("windows");
  me.status = QStringLiteral("offline");
  if (!session_) return me;
  const auto& state = session_->state();
  if (session_->loggedIn()) me.deviceId = state.deviceId;
  me.name = state.deviceName;
  if (session_->loggedIn() && session_->heartbeat().online()) me.status = QStringLiteral("online");
  return me;
}

RemoteHostGateway& AssistantRuntime::remoteHostGateway() { return *remoteHostGateway_; }

DesktopDeviceDirectory& AssistantRuntime::deviceDirectory() { return desktopRemote_->devices(); }

QCoro::Task<void> AssistantRuntime::dispose() {
  QObject::disconnect(inboxListener_);
  disposed("DeviceInbox.unlisten");
  // Delete tasks, exports, waiting transfers and batches are cancelled before any service they
  // would use goes.
  disposed("RemoteFilesFeature");
  co_await remoteFiles_->dispose([this](std::string step) { disposed(std::move(step)); });
  remotePreferences_->dispose();
  disposed("DesktopRemotePreferencesController");
  prelogin_->dispose();
  disposed("PreloginPresenceController");
  lifecycle_->dispose();
  disposed("DesktopLifecycleBridge");
  updates_->dispose();
  disposed("DesktopUpdateController");
  QObject::disconnect(peripheralListener_);
  disposed("PeripheralInputController.unlisten");
  desktopWake_->dispose();
  disposed("DesktopWakeController");
  devicePreviews_->dispose();
  disposed("DesktopPreviewController");
  qrLogin_->dispose();
  disposed("QrLoginController");
  remoteRequests_->dispose();
  disposed("RemoteRequestCoordinator");
  remoteHostRequests_->stop();
  disposed("RemoteHostRequestCoordinator.stop");
  co_await peripheralInput_->stop();
  disposed("PeripheralInputController.stop");
  peripheralInput_->dispose();
  disposed("PeripheralInputController");
  co_await desktopRemote_->stopSession();
  disposed("DesktopRemoteController.stop");
  desktopRemote_->dispose();
  disposed("DesktopRemoteController");
  try {
    co_await remoteHostSession_->stop();
  } catch (...) {
    // The host is stopped once more below; a host that cannot be stopped cannot hold the end.
  }
  disposed("RemoteHostSessionController.stop");
  try {
    co_await remoteHostGateway_->stop();
  } catch (...) {
  }
  disposed("OrvaneRemoteHostGateway.stop");
  remoteHostSession_->dispose();
  disposed("RemoteHostSessionController");
  p2pTransfers_->dispose();
  disposed("P2PTransferCoordinator");
  realtime_->dispose();
  disposed("AssistantRealtimeGateway");
  // A publication under way is cancelled (its manifest aborted on the service) and waited for
  // while the session, its token and its requests are still there.
  co_await catalog_->stop();
  disposed("CatalogSyncCoordinator.stop");
  catalog_->dispose();
  disposed("CatalogSyncCoordinator");
  session_->dispose();
  disposed("AssistantSessionController");
  inbox_->dispose();
  disposed("DeviceInbox");
}

}  // namespace velmora
