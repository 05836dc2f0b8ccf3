#include "application/assistant_runtime.h"

#include "application/inbox/device_inbox.h"
#include "application/inbox/inbox_feature.h"
#include "application/lan/lan_feature.h"
#include "application/lan/lan_file_server.h"
#include "application/p2p/p2p_feature.h"
#include "application/p2p/p2p_transfer_coordinator.h"
#include "application/prelogin/prelogin_feature.h"
#include "application/prelogin/prelogin_presence_controller.h"
#include "application/remote_desktop/desktop_preview_controller.h"
#include "application/remote_desktop/desktop_remote_controller.h"
#include "application/remote_desktop/desktop_remote_preferences_controller.h"
#include "application/remote_desktop/desktop_viewing_feature.h"
#include "application/remote_desktop/desktop_wake_controller.h"
#include "application/remote_desktop/native_rtc_desktop_host.h"
#include "application/remote_desktop/peripheral_input_controller.h"
#include "application/remote_desktop/remote_host_facts.h"
#include "application/remote_desktop/remote_host_feature.h"
#include "application/remote_desktop/remote_host_gateway.h"
#include "application/remote_desktop/remote_host_request_coordinator.h"
#include "application/remote_desktop/remote_host_session_controller.h"
#include "application/remote_desktop/remote_preferences_feature.h"
#include "application/remote_files/incoming_upload_coordinator.h"
#include "application/remote_files/incoming_uploads_feature.h"
#include "application/remote_files/outbound_file_sources.h"
#include "application/remote_files/remote_download_preferences.h"
#include "application/remote_files/remote_file_platform.h"
#include "application/remote_files/remote_file_transfer_coordinator.h"
#include "application/remote_files/remote_transfer_queue.h"
#include "application/session/assistant_realtime_gateway.h"
#include "application/session/assistant_session_controller.h"
#include "application/session/desktop_device_directory.h"
#include "application/session/qr_login_controller.h"
#include "application/session/session_account.h"
#include "application/session/session_feature.h"
#include "application/sharing/catalog_sync_coordinator.h"
#include "application/sharing/shared_folders_feature.h"
#include "application/sharing/sharing_feature.h"
#include "application/sharing/sharing_services.h"
#include "application/thumbnails/shared_thumbnail_cache_clearing.h"
#include "application/thumbnails/shared_thumbnail_relay.h"
#include "application/thumbnails/shared_thumbnail_source.h"
#include "application/thumbnails/thumbnails_feature.h"
#include "application/transfers/remote_request_coordinator.h"
#include "application/transfers/transfer_observer.h"
#include "application/updates/desktop_update_controller.h"
#include "application/updates/updates_feature.h"
#include "core/async.h"
#include "data/service/assistant_api.h"
#include "data/storage/secure_assistant_store.h"

namespace velmora {

// The sharing run's members: every feature's parts, and those of two services built here.
class AssistantRuntime::SharingMembers {
 public:
  explicit SharingMembers(AssistantRuntime& r)
      : r_(r),
        // The account socket: connected once signed in.
        realtime_([realtime = r.realtime_.get()] { realtime->connect(); },
                  [realtime = r.realtime_.get()] { realtime->disconnect(); }),
        // Only stopped: the transfers of a finished run are forgotten.
        transfers_(nullptr, [transfers = r.transfers_.get()] { transfers->clear(); }) {}

  SharingServices::Members members() {
    SharingServices::Members m;
    m.catalog = &r_.sharing_->catalogService();
    m.inboxAutoShare = &r_.sharing_->autoShareService();
    m.incomingUploads = &r_.incomingUploads_->service();
    m.realtime = &realtime_;
    m.p2pTransfers = &r_.p2p_->coordinator();
    m.remoteRequests = &r_.sharing_->requestsService();
    m.sharedUploadReceiver = &r_.remoteFiles_->uploadReceiverService();
    m.sharedDeleteReceiver = &r_.remoteFiles_->deleteReceiverService();
    m.thumbnailRelay = &r_.remoteFiles_->thumbnailRelay();
    m.preloginPresence = &r_.prelogin_->service();
    m.remoteDesktop = &r_.viewing_->devicesService();
    m.previews = &r_.viewing_->previewsService();
    m.wake = &r_.viewing_->wakeService();
    m.peripheralInput = &r_.viewing_->peripheralService();
    m.transferObserver = &transfers_;
    m.remoteFiles = &r_.remoteFiles_->service();
    m.remoteHostRequests = &r_.remoteHost_->requestsService();
    m.remoteHostSession = &r_.remoteHost_->sessionService();
    return m;
  }

 private:
  AssistantRuntime& r_;
  CallingSharingService realtime_;
  CallingSharingService transfers_;
};

AssistantRuntime::AssistantRuntime() = default;
AssistantRuntime::~AssistantRuntime() = default;

ThumbnailCacheClearer& AssistantRuntime::thumbnailClearing() { return thumbnails_->clearing(); }
RemoteTransferQueue& AssistantRuntime::transferQueue() { return remoteFiles_->transfers().queue(); }

std::vector<SharedFolder> AssistantRuntime::servedFolders() const {
  std::vector<SharedFolder> served = sharing_ ? sharing_->catalog().folders() : std::vector<SharedFolder>();
  if (folders_) {
    const std::vector<SharedFolder>& sources = folders_->sources().active();
    served.insert(served.end(), sources.begin(), sources.end());
  }
  return served;
}

std::unique_ptr<AssistantRuntime> AssistantRuntime::create(PreferencesStore& preferences,
                                                           channels::BinaryMessenger& messenger, ServiceConfig config,
                                                           SharePicker& picker) {
  std::unique_ptr<AssistantRuntime> runtime(new AssistantRuntime());
  const Given in{preferences, messenger, std::move(config), picker};
  runtime->buildPresence(in);
  runtime->buildRemoteHost(in);
  runtime->buildThumbnails(in);
  runtime->buildFolders(in);
  runtime->buildLan();
  runtime->buildSharing(in);
  runtime->buildTransfers(in);
  runtime->buildRemoteFiles(in);
  runtime->buildViewing();
  runtime->buildSession(in);
  runtime->buildUpdates(in);
  return runtime;
}

std::function<void(const char*)> AssistantRuntime::builtHook() {
  return [this](const char* name) { built(name); };
}

std::function<std::vector<SharedFolder>()> AssistantRuntime::servedFoldersHook() {
  return [this] { return servedFolders(); };
}

// The catalogue's shares; none before the catalogue is built.
std::function<std::vector<SharedFolder>()> AssistantRuntime::catalogFolders() {
  return [this] { return sharing_ ? sharing_->catalog().folders() : std::vector<SharedFolder>(); };
}

// The pre-login presence and the stores read before anything else.
void AssistantRuntime::buildPresence(const Given& in) {
  PreloginFeature::Inputs prelogin;
  prelogin.preferences = &in.preferences;
  prelogin.messenger = &in.messenger;
  prelogin.config = in.config;
  prelogin.account = &account_;
  prelogin.built = builtHook();
  prelogin_ = PreloginFeature::create(std::move(prelogin));
  remotePreferences_ = RemotePreferencesFeature::create(in.preferences, builtHook());
  secureStore_ = std::make_unique<SecureAssistantStore>(in.preferences, in.messenger);
  built("SecureAssistantStore");
}

// The host side of remote desktop and the account socket its requests arrive on.
void AssistantRuntime::buildRemoteHost(const Given& in) {
  RemoteHostFeature::Inputs host;
  host.messenger = &in.messenger;
  host.config = in.config;
  host.secureStore = secureStore_.get();
  host.account = &account_;
  host.session = &account_;
  host.transferApi = [this]() -> TransferApi& { return incomingUploads_->transferApi(); };
  host.alive = alive_;
  host.built = builtHook();
  remoteHost_ = RemoteHostFeature::create(std::move(host));
  SessionAccount* account = &account_;
  realtime_ = std::make_unique<AssistantRealtimeGateway>([account] { return account->token(); }, in.config);
  built("AssistantRealtimeGateway");
  remoteHost_->acceptRequests(*realtime_);
  qrGateway_ = std::make_unique<QrLoginRealtimeGateway>(in.config);
  built("QrLoginRealtimeGateway");
  transfers_ = std::make_unique<TransferObserver>();
  built("TransferObserver");
}

void AssistantRuntime::buildThumbnails(const Given& in) {
  ThumbnailsFeature::Inputs thumbnails;
  thumbnails.messenger = &in.messenger;
  thumbnails.account = &account_;
  thumbnails.folders = catalogFolders();
  thumbnails.built = builtHook();
  thumbnails_ = ThumbnailsFeature::create(std::move(thumbnails));
}

// The shares' local side: the catalogue of folders, temporary source shares, the receive folder.
void AssistantRuntime::buildFolders(const Given& in) {
  SharedFoldersFeature::Inputs folders;
  folders.preferences = &in.preferences;
  folders.secureStore = secureStore_.get();
  folders.picker = &in.picker;
  folders.account = &account_;
  folders.sharingApi = [this]() -> SharingApi& { return sharing_->sharingApi(); };
  // A withdrawn source stops being served on the LAN and peer-to-peer roads at once.
  folders.sourceRemoved = [this](const QString& localId) {
    if (lan_) lan_->server().cancelArchives(localId);
    if (p2p_) p2p_->coordinator().cancelFolder(localId);
  };
  folders.built = builtHook();
  folders_ = SharedFoldersFeature::create(std::move(folders));
  // The window host's file dialogs and file actions, for the receive folder and the remote files.
  SharePicker* savePicker = &in.picker;
  platform_ = std::make_unique<RemoteFilePlatform>(&in.messenger, &in.picker, [savePicker](QString suggestedName) {
    return savePicker->pickSaveFile(QString::fromUtf8(RemoteFilePlatform::kSaveTitle), std::move(suggestedName));
  });
  // The receive folder, checked against the catalogue's shares (read when asked).
  InboxFeature::Inputs inbox;
  inbox.preferences = &in.preferences;
  inbox.platform = platform_.get();
  inbox.folders = catalogFolders();
  inbox.built = builtHook();
  inbox_ = InboxFeature::create(std::move(inbox));
}

void AssistantRuntime::buildLan() {
  LanFeature::Inputs lan;
  lan.account = &account_;
  lan.servedFolders = servedFoldersHook();
  lan.observer = transfers_.get();
  lan.thumbnails = &thumbnails_->source();
  lan.uploads = [this]() -> IncomingUploadCoordinator& { return incomingUploads_->coordinator(); };
  lan.built = builtHook();
  lan_ = LanFeature::create(std::move(lan));
  // Each road joins once the service behind it is wired; the heartbeat offers no other.
  servedRoads_.add(ServedRoad::lanArchive);
  servedRoads_.add(ServedRoad::deviceInbox);
}

// The service API, the catalogue's sync with it, and phone file requests over the relay.
void AssistantRuntime::buildSharing(const Given& in) {
  SharingFeature::Inputs sharing;
  sharing.config = in.config;
  sharing.account = &account_;
  sharing.session = &account_;
  sharing.folders = &folders_->catalog();
  sharing.inbox = &inbox_->inbox();
  sharing.cancelFolderTransfers = [this](QString localId) {
    lan_->server().cancelArchives(localId);
    if (sharing_) sharing_->requests().cancelFolder(localId);
    if (p2p_) p2p_->coordinator().cancelFolder(localId);
    if (incomingUploads_) incomingUploads_->coordinator().cancelPullFolder(localId);
  };
  sharing.servedFolders = servedFoldersHook();
  sharing.observer = transfers_.get();
  sharing.realtime = realtime_.get();
  sharing.built = builtHook();
  sharing_ = SharingFeature::create(std::move(sharing));
  // Thumbnail requests relayed by the service (the remote files hold the relay); with the LAN
  // route, the thumbnail road is served.
  servedRoads_.add(ServedRoad::fileThumbnail);
}

// Uploads other devices send here, and the peer-to-peer sessions of the account's devices.
void AssistantRuntime::buildTransfers(const Given& in) {
  IncomingUploadsFeature::Inputs uploads;
  uploads.httpClient = sharing_->api().httpClientProvider();
  uploads.preferences = &in.preferences;
  uploads.catalog = &sharing_->catalog();
  uploads.inbox = &inbox_->inbox();
  uploads.autoShare = &sharing_->autoShare();
  uploads.observer = transfers_.get();
  uploads.account = &account_;
  uploads.built = builtHook();
  incomingUploads_ = IncomingUploadsFeature::create(std::move(uploads));
  P2PFeature::Inputs p2p;
  p2p.transferApi = &incomingUploads_->transferApi();
  p2p.realtime = realtime_.get();
  p2p.observer = transfers_.get();
  p2p.thumbnails = &thumbnails_->source();
  p2p.account = &account_;
  p2p.session = &account_;
  p2p.servedFolders = servedFoldersHook();
  p2p.built = builtHook();
  p2p_ = P2PFeature::create(std::move(p2p));
  servedRoads_.add(ServedRoad::p2pRange);
  servedRoads_.add(ServedRoad::p2pArchive);
}

// The remote files and the shared pool, with the thumbnails of the pool's cards.
void AssistantRuntime::buildRemoteFiles(const Given& in) {
  RemoteFilesFeature::Inputs remoteFiles;
  remoteFiles.httpClient = sharing_->api().httpClientProvider();
  remoteFiles.catalog = &sharing_->catalog();
  remoteFiles.inbox = &inbox_->inbox();
  remoteFiles.incomingUploads = &incomingUploads_->coordinator();
  remoteFiles.localDevice = [this] { return thisDevice(); };
  remoteFiles.preferences = &in.preferences;
  remoteFiles.realtime = realtime_.get();
  remoteFiles.account = &account_;
  remoteFiles.sources = &folders_->sources();
  remoteFiles.observer = transfers_.get();
  remoteFiles.thumbnailSource = &thumbnails_->source();
  remoteFiles.thumbnailCache = &thumbnails_->cache();
  remoteFiles.platform = platform_.get();
  remoteFiles.messenger = &in.messenger;
  remoteFiles.built = builtHook();
  remoteFiles_ = RemoteFilesFeature::create(std::move(remoteFiles));
  built("RemoteFilesFeature");
  // Pull tasks for this computer are picked up: other computers may copy here by pull, and
  // may move items out of this one's shares.
  servedRoads_.add(ServedRoad::sharedFilePull);
  servedRoads_.add(ServedRoad::remoteDeleteEntry);
}

void AssistantRuntime::buildViewing() {
  DesktopViewingFeature::Inputs viewing;
  viewing.httpClient = sharing_->api().httpClientProvider();
  viewing.account = &account_;
  viewing.viewerLauncher = &remoteHost_->viewerLauncher();
  viewing.peripheralLauncher = &remoteHost_->peripheralLauncher();
  viewing.preferences = &remotePreferences_->controller();
  viewing.realtime = realtime_.get();
  viewing.built = builtHook();
  viewing_ = DesktopViewingFeature::create(std::move(viewing));
}

// The session, with the sharing run's members, then what follows its sign-in.
void AssistantRuntime::buildSession(const Given& in) {
  sharingMembers_ = std::make_unique<SharingMembers>(*this);
  SessionFeature::Inputs session;
  session.preferences = &in.preferences;
  session.secureStore = secureStore_.get();
  session.api = &sharing_->api();
  session.members = sharingMembers_->members();
  session.lanServer = &lan_->server();
  session.servedRoads = &servedRoads_;
  session.heartbeatSources = &remoteHost_->facts();
  session.prelogin = &prelogin_->controller();
  session.remoteRequests = &sharing_->requests();
  session.inbox = &inbox_->inbox();
  session.qrGateway = qrGateway_.get();
  session.account = &account_;
  session.built = builtHook();
  session_ = SessionFeature::create(std::move(session));
}

void AssistantRuntime::buildUpdates(const Given& in) {
  UpdatesFeature::Inputs updates;
  updates.preferences = &in.preferences;
  updates.messenger = &in.messenger;
  updates.config = in.config;
  updates.session = &session_->session();
  updates.lifecycle = &session_->lifecycle();
  updates.catalog = &sharing_->catalog();
  updates.viewing = &viewing_->remote();
  updates.peripheral = &viewing_->peripheral();
  updates.hostSession = &remoteHost_->session();
  updates.transfers = transfers_.get();
  updates.transferQueue = &transferQueue();
  updates.built = builtHook();
  updates_ = UpdatesFeature::create(std::move(updates));
}

QCoro::Task<void> AssistantRuntime::initialize() {
  co_await updates_->lifecycle().start();
  // The update controller and both folder preferences join the session restore here.
  std::vector<QCoro::Task<void>> startUp;
  startUp.push_back(session_->session().initialize());
  startUp.push_back(updates_->updates().initialize());
  startUp.push_back(remoteFiles_->downloadPreferences().initialize());
  startUp.push_back(inbox_->inbox().preferences().initialize());
  co_await allSettled(std::move(startUp));
  co_await updates_->lifecycle().markInitialized();
}

RemoteComputerFileDevice AssistantRuntime::thisDevice() const {
  RemoteComputerFileDevice me;
  me.computerId = 0;
  me.platform = QStringLiteral("windows");
  me.status = QStringLiteral("offline");
  if (!session_) return me;
  AssistantSessionController& session = session_->session();
  const auto& state = session.state();
  if (session.loggedIn()) me.deviceId = state.deviceId;
  me.name = state.deviceName;
  if (session.loggedIn() && session.heartbeat().online()) me.status = QStringLiteral("online");
  return me;
}

RemoteHostGateway& AssistantRuntime::remoteHostGateway() { return remoteHost_->gateway(); }

DesktopDeviceDirectory& AssistantRuntime::deviceDirectory() { return viewing_->remote().devices(); }

QCoro::Task<void> AssistantRuntime::dispose() {
  sharing_->unlisten();
  disposed("DeviceInbox.unlisten");
  // Delete tasks, exports, waiting transfers and batches are cancelled before any service they
  // would use goes.
  disposed("RemoteFilesFeature");
  co_await remoteFiles_->dispose([this](std::string step) { disposed(std::move(step)); });
  remotePreferences_->controller().dispose();
  disposed("DesktopRemotePreferencesController");
  prelogin_->controller().dispose();
  disposed("PreloginPresenceController");
  updates_->lifecycle().dispose();
  disposed("DesktopLifecycleBridge");
  updates_->updates().dispose();
  disposed("DesktopUpdateController");
  viewing_->unlisten();
  disposed("PeripheralInputController.unlisten");
  viewing_->wake().dispose();
  disposed("DesktopWakeController");
  viewing_->previews().dispose();
  disposed("DesktopPreviewController");
  session_->qrLogin().dispose();
  disposed("QrLoginController");
  sharing_->requests().dispose();
  disposed("RemoteRequestCoordinator");
  remoteHost_->requests().stop();
  disposed("RemoteHostRequestCoordinator.stop");
  co_await viewing_->peripheral().stop();
  disposed("PeripheralInputController.stop");
  viewing_->peripheral().dispose();
  disposed("PeripheralInputController");
  co_await viewing_->remote().stopSession();
  disposed("DesktopRemoteController.stop");
  viewing_->remote().dispose();
  disposed("DesktopRemoteController");
  try {
    co_await remoteHost_->session().stop();
  } catch (...) {
    // The host is stopped once more below; a host that cannot be stopped cannot hold the end.
  }
  disposed("RemoteHostSessionController.stop");
  try {
    co_await remoteHost_->gateway().stop();
  } catch (...) {
  }
  disposed("OrvaneRemoteHostGateway.stop");
  remoteHost_->session().dispose();
  disposed("RemoteHostSessionController");
  p2p_->coordinator().dispose();
  disposed("P2PTransferCoordinator");
  realtime_->dispose();
  disposed("AssistantRealtimeGateway");
  // A publication under way is cancelled (its manifest aborted on the service) and waited for
  // while the session, its token and its requests are still there.
  co_await sharing_->catalog().stop();
  disposed("CatalogSyncCoordinator.stop");
  sharing_->catalog().dispose();
  disposed("CatalogSyncCoordinator");
  session_->session().dispose();
  disposed("AssistantSessionController");
  inbox_->inbox().dispose();
  disposed("DeviceInbox");
}

}  // namespace velmora
