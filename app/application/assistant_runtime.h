#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <qcoro/qcorotask.h>

#include "application/inbox/inbox_feature.h"
#include "application/lan/lan_feature.h"
#include "application/p2p/p2p_feature.h"
#include "application/prelogin/prelogin_feature.h"
#include "application/remote_desktop/desktop_viewing_feature.h"
#include "application/remote_desktop/remote_host_feature.h"
#include "application/remote_desktop/remote_preferences_feature.h"
#include "application/remote_files/incoming_uploads_feature.h"
#include "application/remote_files/remote_files_feature.h"
#include "application/session/desktop_lifecycle.h"
#include "application/session/session_account.h"
#include "application/session/session_feature.h"
#include "application/sharing/shared_folders_feature.h"
#include "application/sharing/sharing_feature.h"
#include "application/sharing/sharing_services.h"
#include "application/thumbnails/thumbnails_feature.h"
#include "application/updates/updates_feature.h"
#include "channels/binary_messenger.h"
#include "core/broadcast.h"
#include "core/late_slot.h"
#include "data/service/service_config.h"
#include "domain/remote_files/remote_files.h"
#include "domain/sharing/computer_capabilities.h"
#include "domain/sharing/shared_folder.h"

namespace velmora {

class AssistantApi;
class DesktopPreviewController;
class DesktopRemoteController;
class PeripheralInputController;
class DesktopWakeController;
class AssistantRealtimeGateway;
class AssistantSessionController;
class CatalogSyncCoordinator;
class DeviceInbox;
class IncomingUploadCoordinator;
class RemoteDownloadPreferences;
class LanReachabilityCache;
class RemoteFilePlatform;
class RemoteFileTransferCoordinator;
class RuntimeOutboundFileSources;
class RealtimeShareUploadStatus;
class SharedUploadReceiver;
class RemoteWebRtcDownload;
class RemoteP2PArchive;
class RemoteP2PArchiveRoad;
class RemoteTransferQueue;
class TransferApi;
class RemoteRequestCoordinator;
class LanFileServer;
class ThumbnailCacheClearer;
class LanInterfaceSelector;
class NativeSharedThumbnail;
class SharedThumbnailCache;
class SharedThumbnailCacheClearing;
class RemoteHostFacts;
class OrvaneRemoteHostGateway;
struct RemoteHostSession;
class RemoteHostRequestCoordinator;
class SharedThumbnailRelaySource;
class SharedThumbnailSource;
class DesktopDeviceDirectory;
class DesktopRemoteEngineLauncher;
class NativeRtcPeripheralViewerLauncher;
class DesktopRemotePreferencesController;
class PlatformRemoteHostAdapter;
class NativeRtcDesktopHost;
class RemoteHostGateway;
class RemoteHostSessionController;
class RemoteHostIdentityStore;
class DesktopUpdateController;
class MoveDispositionPreferences;
class PreferencesMoveDispositionStorage;
class LocalSessionStore;
class P2PTransferCoordinator;
class PreferencesStore;
class PreloginPresenceController;
class QrLoginController;
class QrLoginRealtimeGateway;
class SecureAssistantStore;
class SharePicker;
class SharedDeleteReceiver;
class SharedExportSource;
class SharedPoolController;
class RemoteThumbnailLoader;
class SharedPoolCopy;
class SharedThumbnailController;
class SharedPoolExport;
class TransferObserver;

// The composition root: builds every long-lived service once, in a fixed order, wires them
// through constructor arguments, small interfaces and callbacks only, and owns them until dispose.
class AssistantRuntime {
 public:
  // Starts nothing: no timer, socket, server or channel handler is active when it returns.
  // The picker is the screens' (file dialogs); it outlives the runtime.
  static std::unique_ptr<AssistantRuntime> create(PreferencesStore& preferences, channels::BinaryMessenger& messenger,
                                                  ServiceConfig config, SharePicker& picker);
  ~AssistantRuntime();

  // "ready", then the start-up steps side by side, then "initialized".
  QCoro::Task<void> initialize();
  // Stops every service in the fixed dispose order; the catalogue's stop is awaited, so a
  // publication under way is aborted before the session goes.
  QCoro::Task<void> dispose();

  // Names of the services in the order they were built, and of the dispose steps as they ran
  // (a service's name for its dispose, "<name>.stop" for a stop before it).
  const std::vector<std::string>& creationOrder() const { return creationOrder_; }
  const std::vector<std::string>& disposeOrder() const { return disposeOrder_; }

  // Fields, in their fixed order (the rest arrive with their services).
  AssistantSessionController& session() { return session_->session(); }
  PreloginPresenceController& preloginPresence() { return prelogin_->controller(); }
  AssistantRealtimeGateway& realtime() { return *realtime_; }
  QrLoginController& qrLogin() { return session_->qrLogin(); }
  DesktopLifecycleBridge& lifecycle() { return updates_->lifecycle(); }
  DesktopUpdateController& updates() { return updates_->updates(); }
  AssistantApi& api() { return sharing_->api(); }
  CatalogSyncCoordinator& catalog() { return sharing_->catalog(); }
  TransferObserver& transfers() { return *transfers_; }
  LanFileServer& lanServer() { return lan_->server(); }
  SharedThumbnailSource& thumbnails() { return thumbnails_->source(); }
  ThumbnailCacheClearer& thumbnailClearing();
  // The account's other computers; every change of it is announced on the changes stream.
  DesktopDeviceDirectory& deviceDirectory();
  // Viewing another computer of the account, waking one, and the computers' screen pictures.
  DesktopRemoteController& desktopRemote() { return viewing_->remote(); }
  DesktopWakeController& desktopWake() { return viewing_->wake(); }
  DesktopPreviewController& devicePreviews() { return viewing_->previews(); }
  // Borrowing another computer's keyboard and mouse.
  PeripheralInputController& peripheralInput() { return viewing_->peripheral(); }
  Broadcast<int>& deviceDirectoryChanges() { return viewing_->changes(); }
  MoveDispositionPreferences& moveDisposition() { return remoteFiles_->movePreferences(); }
  DeviceInbox& deviceInbox() { return inbox_->inbox(); }
  RemoteDownloadPreferences& downloadFolder() { return remoteFiles_->downloadPreferences(); }
  IncomingUploadCoordinator& incomingUploads() { return incomingUploads_->coordinator(); }
  DesktopRemotePreferencesController& remotePreferences() { return remotePreferences_->controller(); }
  // The window host's remote-permissions channel, read by the host-readiness screens.
  PlatformRemoteHostAdapter& remoteHostAdapter() { return remoteHost_->adapter(); }
  RemoteHostIdentityStore& hostIdentity() { return remoteHost_->identity(); }
  // This computer's one host-side remote session, for the host panels.
  RemoteHostSessionController& remoteHostSession() { return remoteHost_->session(); }
  // The native viewer programs' launchers, one each for the app's life.
  DesktopRemoteEngineLauncher& viewerLauncher() { return remoteHost_->viewerLauncher(); }
  NativeRtcPeripheralViewerLauncher& peripheralViewerLauncher() { return remoteHost_->peripheralLauncher(); }
  // The host side of approved remote sessions, which the host session drives.
  RemoteHostGateway& remoteHostGateway();
  NativeRtcDesktopHost& nativeRtcHost() { return remoteHost_->host(); }
  P2PTransferCoordinator& p2pTransfers() { return p2p_->coordinator(); }
  // Phone file requests served over the relay.
  RemoteRequestCoordinator& remoteRequests() { return sharing_->requests(); }
  // The transfers this computer starts with other computers.
  RemoteFileTransferCoordinator& fileTransfers() { return remoteFiles_->transfers(); }
  // The one peer-to-peer offerer of the transfers (files and folders).
  RemoteWebRtcDownload& p2pOfferer() { return remoteFiles_->offerer(); }
  // Admits those transfers (the coordinator's); the activity panel lists it.
  RemoteTransferQueue& transferQueue();
  // The shares every road serves: the catalogue's, then the temporary sources in use.
  std::vector<SharedFolder> servedFolders() const;
  RuntimeOutboundFileSources& outboundSources() { return folders_->sources(); }
  // The shared pool page's state and the copies it starts.
  SharedPoolController& sharedPool() { return remoteFiles_->pool(); }
  RemotePoolPreview& poolPreview() { return remoteFiles_->preview(); }
  SharedThumbnailController& poolThumbnails() { return remoteFiles_->thumbnails(); }
  SharedPoolCopy& poolCopy() { return remoteFiles_->poolCopy(); }
  // Writes pool items dragged out of the window into local folders.
  SharedPoolExport& poolExport() { return remoteFiles_->poolExport(); }
  // This computer as a device of the pool: computer id 0, the signed-in device id, "online"
  // while the last heartbeat succeeded.
  RemoteComputerFileDevice thisDevice() const;
  SharedUploadReceiver& uploadReceiver() { return remoteFiles_->uploadReceiver(); }
  // Removes items of this computer's shares that other computers moved away.
  SharedDeleteReceiver& deleteReceiver() { return remoteFiles_->deleteReceiver(); }
  // The roads wired so far, as the heartbeat advertises them.
  const ServedRoads& servedRoads() const { return servedRoads_; }

 private:
  AssistantRuntime();
  void built(const char* name) { creationOrder_.push_back(name); }
  void disposed(std::string step) { disposeOrder_.push_back(std::move(step)); }

  // What create was given; its steps read it.
  struct Given {
    PreferencesStore& preferences;
    channels::BinaryMessenger& messenger;
    ServiceConfig config;
    SharePicker& picker;
  };
  // The start-up, step by step in the fixed order; each builds on the ones before.
  void buildPresence(const Given& in);
  void buildRemoteHost(const Given& in);
  void buildThumbnails(const Given& in);
  void buildFolders(const Given& in);
  void buildLan();
  void buildSharing(const Given& in);
  void buildTransfers(const Given& in);
  void buildRemoteFiles(const Given& in);
  void buildViewing();
  void buildSession(const Given& in);
  void buildUpdates(const Given& in);
  std::function<void(const char*)> builtHook();
  std::function<std::vector<SharedFolder>()> servedFoldersHook();
  std::function<std::vector<SharedFolder>()> catalogFolders();

  class SharingMembers;

  // The signed-in account as the features read it; first, so that it outlives them.
  SessionAccount account_;
  // Owned objects without a field of their own come first so that fields may refer to them.
  ServedRoads servedRoads_;
  std::unique_ptr<PreloginFeature> prelogin_;
  std::unique_ptr<RemotePreferencesFeature> remotePreferences_;
  std::unique_ptr<SecureAssistantStore> secureStore_;
  std::unique_ptr<RemoteHostFeature> remoteHost_;
  std::unique_ptr<QrLoginRealtimeGateway> qrGateway_;
  std::unique_ptr<TransferObserver> transfers_;
  std::unique_ptr<ThumbnailsFeature> thumbnails_;
  // The catalogue's shares, then the temporary source shares of pulled copies.
  std::unique_ptr<SharedFoldersFeature> folders_;
  std::unique_ptr<RemoteFilePlatform> platform_;
  std::unique_ptr<InboxFeature> inbox_;
  std::unique_ptr<LanFeature> lan_;
  std::unique_ptr<SharingFeature> sharing_;
  std::unique_ptr<IncomingUploadsFeature> incomingUploads_;
  std::unique_ptr<P2PFeature> p2p_;
  std::unique_ptr<RemoteFilesFeature> remoteFiles_;
  std::unique_ptr<DesktopViewingFeature> viewing_;
  std::unique_ptr<SharingMembers> sharingMembers_;

  std::unique_ptr<AssistantRealtimeGateway> realtime_;
  std::unique_ptr<SessionFeature> session_;
  std::unique_ptr<UpdatesFeature> updates_;

  std::vector<std::string> creationOrder_;
  std::vector<std::string> disposeOrder_;
  // Last, so that it expires first: work that outlives the runtime checks it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
