#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QString>
#include <qcoro/qcorotask.h>

#include "application/sharing/sharing_service.h"
#include "data/service/assistant_api.h"
#include "domain/remote_files/remote_files.h"

namespace velmora {

namespace channels {
class BinaryMessenger;
}
class AssistantRealtimeGateway;
class CatalogSyncCoordinator;
class DeviceInbox;
class IncomingUploadCoordinator;
class LanReachabilityCache;
class MoveDispositionPreferences;
class PreferencesMoveDispositionStorage;
class PreferencesStore;
class RealtimeShareUploadStatus;
class RemoteDownloadPreferences;
class RemoteFilePlatform;
class RemoteFileTransferCoordinator;
class RemoteP2PArchive;
class RemoteP2PArchiveRoad;
class RemotePoolPreview;
class RemoteThumbnailLoader;
class RemoteWebRtcDownload;
class RuntimeOutboundFileSources;
class SharedDeleteReceiver;
class SharedExportSource;
class SharedPoolController;
class SharedPoolCopy;
class SharedPoolExport;
class SharedThumbnailCache;
class SharedThumbnailController;
class SharedThumbnailRelaySource;
class SharedThumbnailSource;
class SharedUploadReceiver;
class SignedInAccount;
class TransferObserver;

// The remote files and the shared pool as one piece: built once with the app, stopped whenever
// the signed-in session's services stop (and ready for the next session), disposed once.
class RemoteFilesFeature {
 public:
  struct Inputs {
    // Only its current HTTP client is used, fetched anew for every API object.
    AssistantHttpClientProvider httpClient;
    CatalogSyncCoordinator* catalog = nullptr;
    DeviceInbox* inbox = nullptr;
    IncomingUploadCoordinator* incomingUploads = nullptr;
    std::function<RemoteComputerFileDevice()> localDevice;
    PreferencesStore* preferences = nullptr;
    AssistantRealtimeGateway* realtime = nullptr;
    // Its scope key and device id ("" while signed out), and the stored device id the
    // thumbnail relay answers by.
    const SignedInAccount* account = nullptr;
    RuntimeOutboundFileSources* sources = nullptr;
    TransferObserver* observer = nullptr;
    SharedThumbnailSource* thumbnailSource = nullptr;
    SharedThumbnailCache* thumbnailCache = nullptr;
    RemoteFilePlatform* platform = nullptr;
    // The window host's channels (the media preview, the host's image decoding); it outlives
    // the feature.
    channels::BinaryMessenger* messenger = nullptr;
    // Each object's name as it is built, in order.
    std::function<void(const char*)> built;
  };

  static std::unique_ptr<RemoteFilesFeature> create(Inputs inputs);
  ~RemoteFilesFeature();

  // Ends the session's remote-files activity; every object stays ready for the next session.
  QCoro::Task<void> stop();
  // Releases everything; the feature must stay alive until this completes. Each step's name is
  // reported as it runs.
  QCoro::Task<void> dispose(std::function<void(std::string)> disposed = {});

  RemoteDownloadPreferences& downloadPreferences() { return *downloadPreferences_; }
  RemoteFileTransferCoordinator& transfers() { return *transfers_; }
  RemoteWebRtcDownload& offerer() { return *offerer_; }
  SharedUploadReceiver& uploadReceiver() { return *uploadReceiver_; }
  SharedDeleteReceiver& deleteReceiver() { return *deleteReceiver_; }
  SharedPoolCopy& poolCopy() { return *poolCopy_; }
  SharedPoolExport& poolExport() { return *export_; }
  SharedPoolController& pool() { return *pool_; }
  RemotePoolPreview& preview() { return *preview_; }
  SharedThumbnailController& thumbnails() { return *thumbnails_; }
  SharedThumbnailRelaySource& thumbnailRelay() { return *thumbnailRelay_; }
  MoveDispositionPreferences& movePreferences() { return *movePreferences_; }
  RuntimeOutboundFileSources& sources() { return *inputs_.sources; }
  // Their parts of a sharing run: stopping the feature's ends the upload-task receiver with its
  // pulls, the delete-task receiver, the exports under way, every transfer this computer
  // started, and the serving of every temporary source share.
  SharingService& service();
  SharingService& uploadReceiverService();
  SharingService& deleteReceiverService();

 private:
  class Service;

  explicit RemoteFilesFeature(Inputs inputs);
  // The steps of `create`, in its order: the download folder, the offerer and the transfers;
  // the shared pool's copies, exports, previews and controller; the task receivers and the
  // thumbnails.
  void buildTransfers();
  void buildPool();
  void buildReceivers();
  void built(const char* name) const;
  std::function<QString()> accountScope() const;

  Inputs inputs_;
  std::unique_ptr<RemoteDownloadPreferences> downloadPreferences_;
  std::unique_ptr<RemoteWebRtcDownload> offerer_;
  std::unique_ptr<LanReachabilityCache> reachability_;
  std::unique_ptr<RealtimeShareUploadStatus> uploadStatus_;
  std::unique_ptr<RemoteFileTransferCoordinator> transfers_;
  std::unique_ptr<RemoteP2PArchive> p2pArchive_;
  std::unique_ptr<RemoteP2PArchiveRoad> p2pArchiveRoad_;
  std::unique_ptr<SharedPoolCopy> poolCopy_;
  std::unique_ptr<PreferencesMoveDispositionStorage> moveStorage_;
  std::unique_ptr<MoveDispositionPreferences> movePreferences_;
  std::unique_ptr<SharedExportSource> exportSource_;
  std::unique_ptr<SharedPoolExport> export_;
  std::unique_ptr<SharedDeleteReceiver> deleteReceiver_;
  std::unique_ptr<RemotePoolPreview> preview_;
  std::unique_ptr<SharedPoolController> pool_;
  std::unique_ptr<SharedUploadReceiver> uploadReceiver_;
  std::unique_ptr<RemoteThumbnailLoader> remoteThumbnails_;
  std::unique_ptr<SharedThumbnailController> thumbnails_;
  std::unique_ptr<SharedThumbnailRelaySource> thumbnailRelay_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<CallingSharingService> uploadReceiverService_;
  std::unique_ptr<CallingSharingService> deleteReceiverService_;
};

}  // namespace velmora
