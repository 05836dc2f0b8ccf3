#include "application/remote_files/remote_files_feature.h"

#include "application/inbox/device_inbox.h"
#include "application/lan/lan_reachability_cache.h"
#include "application/p2p/p2p_wire_reader.h"
#include "application/p2p/remote_p2p_connection.h"
#include "application/pool/shared_delete_receiver.h"
#include "application/pool/shared_export_source.h"
#include "application/pool/shared_pool_controller.h"
#include "application/pool/shared_pool_copy.h"
#include "application/pool/shared_pool_export.h"
#include "application/remote_files/outbound_file_sources.h"
#include "application/remote_files/remote_archive_transfers.h"
#include "application/remote_files/remote_download_preferences.h"
#include "application/remote_files/remote_file_download.h"
#include "application/remote_files/remote_file_platform.h"
#include "application/remote_files/remote_file_thumbnails.h"
#include "application/remote_files/remote_file_transfer_coordinator.h"
#include "application/remote_files/remote_media_sources.h"
#include "application/remote_files/remote_pool_preview.h"
#include "application/remote_files/remote_transfer_queue.h"
#include "application/remote_files/share_upload_status.h"
#include "application/remote_files/shared_upload_receiver.h"
#include "application/session/assistant_realtime_gateway.h"
#include "application/session/signed_in_account.h"
#include "application/sharing/catalog_sync_coordinator.h"
#include "application/thumbnails/shared_thumbnail_controller.h"
#include "application/thumbnails/shared_thumbnail_relay.h"
#include "application/thumbnails/shared_thumbnail_source.h"
#include "core/async.h"
#include "data/pool/preferences_move_disposition_storage.h"
#include "data/pool/shared_delete_api.h"
#include "data/remote_files/remote_files_api.h"
#include "data/thumbnails/shared_thumbnail_api.h"
#include "files/move_disposition_preferences.h"

namespace velmora {

namespace {

// A pull task's file fetched by the transfer coordinator; the stored path is the target's.
QCoro::Task<void> receivePullInto(RemoteFileTransferCoordinator& transfers, RemoteComputerFileEntry source,
                                  std::filesystem::path target, QString transferId,
                                  std::shared_ptr<RemoteFileCancellation> token) {
  const QString path = QString::fromStdString(target.string());
  QCoro::Task<QString> receiving =
      transfers.receivePull(std::move(source), path, std::move(transferId), std::move(token));
  co_await receiving;
}

// Another computer's item fetched to exactly the given path, as part of something larger (an
// export's staging file, a preview's copy): no retry, no recorded path, never overwriting.
QCoro::Task<std::optional<QString>> downloadExactly(SharedPoolCopy& copy, SharedPoolItem item, QString path,
                                                    RemoteFileToken cancel) {
  SharedPoolDownloadOptions options;
  options.cancel = std::move(cancel);
  options.exactPath = std::move(path);
  options.transient = true;
  options.policy = RemoteTransferConflictPolicy::ask;
  QCoro::Task<std::optional<QString>> fetching = copy.download(std::move(item), std::move(options));
  std::optional<QString> written = co_await fetching;
  co_return written;
}

}  // namespace

class RemoteFilesFeature::Service : public SharingService {
 public:
  explicit Service(RemoteFilesFeature& feature) : feature_(feature) {}
  QCoro::Task<void> stop() override { return feature_.stop(); }

 private:
  RemoteFilesFeature& feature_;
};

SharingService& RemoteFilesFeature::service() { return *service_; }
SharingService& RemoteFilesFeature::uploadReceiverService() { return *uploadReceiverService_; }
SharingService& RemoteFilesFeature::deleteReceiverService() { return *deleteReceiverService_; }

RemoteFilesFeature::RemoteFilesFeature(Inputs inputs) : inputs_(std::move(inputs)) {}

RemoteFilesFeature::~RemoteFilesFeature() = default;

std::unique_ptr<RemoteFilesFeature> RemoteFilesFeature::create(Inputs inputs) {
  std::unique_ptr<RemoteFilesFeature> feature(new RemoteFilesFeature(std::move(inputs)));
  feature->buildTransfers();
  feature->buildPool();
  feature->buildReceivers();
  return feature;
}

void RemoteFilesFeature::built(const char* name) const {
  if (inputs_.built) inputs_.built(name);
}

std::function<QString()> RemoteFilesFeature::accountScope() const {
  const SignedInAccount* account = inputs_.account;
  return [account] { return account->scopeKey(); };
}

void RemoteFilesFeature::buildTransfers() {
  const Inputs& in = inputs_;
  const AssistantHttpClientProvider http = in.httpClient;
  const std::function<QString()> scope = accountScope();
  RemoteFilePlatform* platform = in.platform;
  AssistantRealtimeGateway& realtime = *in.realtime;
  // The download folder, for the settings screen and the transfers.
  downloadPreferences_ = std::make_unique<RemoteDownloadPreferences>(
      *in.preferences, [platform] { return platform->pickDirectory(); },
      []() -> QCoro::Task<QString> { co_return RemoteFilePlatform::systemDownloads(); });
  built("RemoteDownloadPreferences");
  // The one peer-to-peer offerer and the one reachability cache of every road.
  offerer_ = std::make_unique<RemoteWebRtcDownload>(&realtime.events());
  built("RemoteWebRtcDownload");
  reachability_ = std::make_unique<LanReachabilityCache>();
  built("LanReachabilityCache");

  // The transfers this computer starts with other computers: one coordinator with its one
  // admission queue (two at once).
  RemoteDownloadPreferences* downloads = downloadPreferences_.get();
  RemoteFileTransferCoordinator::Collaborators transferCalls;
  transferCalls.api = [http]() -> std::shared_ptr<RemoteFilesGateway> {
    return std::make_shared<RemoteFilesApi>(http());
  };
  transferCalls.scope = scope;
  transferCalls.observer = in.observer;
  transferCalls.downloadFolder = [downloads] { return downloads->resolve(); };
  transferCalls.reveal = [platform](const QString& path) { return platform->reveal(path); };
  transferCalls.reachability = reachability_.get();
  transferCalls.download =
      std::make_unique<RemoteFileDownload>(&realtime.events(), *offerer_, *reachability_, in.observer);
  // The relay roads: temporary sources pulled by the receiver, and one wait for every task.
  uploadStatus_ = std::make_unique<RealtimeShareUploadStatus>(realtime);
  transferCalls.sources = in.sources;
  transferCalls.uploadStatus = uploadStatus_.get();
  transfers_ = std::make_unique<RemoteFileTransferCoordinator>(std::move(transferCalls));
  // Folders as one archive beside it, in its queue, by the LAN archive route or else a
  // peer-to-peer archive session of the same offerer.
  p2pArchive_ = std::make_unique<RemoteP2PArchive>(*offerer_);
  p2pArchiveRoad_ = std::make_unique<RemoteP2PArchiveRoad>(*p2pArchive_, transfers_->api());
  RemoteArchiveTransfers::Collaborators archiveCalls;
  archiveCalls.api = transfers_->api();
  archiveCalls.p2p = p2pArchiveRoad_.get();
  archiveCalls.queue = &transfers_->queue();
  archiveCalls.reachability = reachability_.get();
  archiveCalls.outbound = transfers_->outboundSources();
  archiveCalls.uploadStatus = transfers_->uploadStatus();
  archiveCalls.observer = in.observer;
  transfers_->adoptArchives(std::make_shared<RemoteArchiveTransfers>(std::move(archiveCalls)));
  built("RemoteFileTransferCoordinator");
  built("RemoteTransferQueue");
}

void RemoteFilesFeature::buildPool() {
  const Inputs& in = inputs_;
  const AssistantHttpClientProvider http = in.httpClient;
  const std::function<QString()> scope = accountScope();
  CatalogSyncCoordinator* catalog = in.catalog;
  RemoteFilePlatform* platform = in.platform;
  AssistantRealtimeGateway& realtime = *in.realtime;
  // The shared pool's copies run through the same coordinator; writes into a share re-publish it.
  poolCopy_ = std::make_unique<SharedPoolCopy>(
      transfers_->api(), *transfers_, [catalog](const SharedFolder& share) { catalog->syncAfterUpload(share); },
      [catalog](const SharedFolder& share) {
        for (const auto& folder : catalog->folders())
          if (folder.localId == share.localId && folder.path == share.path) return true;
        return false;
      });
  built("SharedPoolCopy");
  moveStorage_ = std::make_unique<PreferencesMoveDispositionStorage>(*in.preferences);
  movePreferences_ = std::make_unique<MoveDispositionPreferences>(*moveStorage_);
  built("MoveDispositionPreferences");

  // Pool items written into local folders: this computer's through the export source (the
  // window host's trash for moves), other computers' downloaded by the pool copy and removed
  // there through delete tasks on the current client.
  exportSource_ =
      std::make_unique<SharedExportSource>([catalog](const QString& localId) { return catalog->folderById(localId); },
                                           [platform](QString path, bool directory, FileIdentityStamp stamp) {
                                             return platform->recycle(std::move(path), directory, stamp);
                                           });
  built("SharedExportSource");
  const SharedDeleteApiFactory deleteApi = [http, scope]() -> std::shared_ptr<SharedDeleteApi> {
    if (scope().isEmpty()) return nullptr;
    return std::make_shared<SharedDeleteClient>(http());
  };
  const SharedPoolExport::EntryMoved entryMoved = [catalog](SharedFolder share, QString relativePath) {
    return catalog->entryMoved(std::move(share), std::move(relativePath));
  };
  SharedPoolCopy* poolCopy = poolCopy_.get();
  const auto previewDownload = [poolCopy](SharedPoolItem item, QString path, RemoteFileToken cancel) {
    return downloadExactly(*poolCopy, std::move(item), std::move(path), std::move(cancel));
  };
  export_ = std::make_unique<SharedPoolExport>(scope, *exportSource_, deleteApi, previewDownload, entryMoved);
  built("SharedPoolExport");
  // Delete tasks of moves other computers make out of this computer's shares.
  deleteReceiver_ = std::make_unique<SharedDeleteReceiver>(realtime, scope, deleteApi, *exportSource_, entryMoved);
  built("SharedDeleteReceiver");

  // Other devices' pictures, documents and media looked into without saving them: copies in
  // the preview cache, media through a loopback proxy over the LAN, else a range session.
  preview_ = std::make_unique<RemotePoolPreview>(
      previewDownload, transfers_->api(), offerer_.get(), scope,
      // The sources use the feature's own offerer, which outlives every playback.
      [offerer = offerer_.get()](std::shared_ptr<RemoteFilesGateway> api, RemoteWebRtcDownload*,
                                 RemoteComputerFileDevice device, RemoteComputerFileEntry entry,
                                 std::function<bool()> isCurrent) -> std::unique_ptr<RemoteMediaSource> {
        return std::make_unique<RemoteMediaSources>(std::move(api), *offerer, std::move(device), std::move(entry),
                                                    std::move(isCurrent));
      },
      *in.messenger);
  built("RemotePoolPreview");
  MoveDispositionPreferences* moves = movePreferences_.get();
  pool_ = std::make_unique<SharedPoolController>(
      *catalog, poolCopy_.get(), transfers_->api(), in.localDevice, [moves] { return moves->disposition(); }, realtime);
  pool_->setActionServices({platform, export_.get(), preview_.get()});
  built("SharedPoolController");
}

void RemoteFilesFeature::buildReceivers() {
  const Inputs& in = inputs_;
  const AssistantHttpClientProvider http = in.httpClient;
  const SignedInAccount* account = in.account;
  AssistantRealtimeGateway& realtime = *in.realtime;
  // Upload tasks of other computers for this one, pulled through the incoming uploads.
  SharedUploadReceiver::Collaborators receiverCalls;
  receiverCalls.gateway = &realtime;
  receiverCalls.api = transfers_->api();
  receiverCalls.deviceId = [account] { return account->deviceId(); };
  receiverCalls.uploads = in.incomingUploads;
  RemoteFileTransferCoordinator* transfers = transfers_.get();
  receiverCalls.download = [transfers](RemoteComputerFileEntry source, std::filesystem::path target, QString transferId,
                                       std::shared_ptr<RemoteFileCancellation> token) {
    return receivePullInto(*transfers, std::move(source), std::move(target), std::move(transferId), std::move(token));
  };
  receiverCalls.archives = [transfers] { return transfers->archives(); };
  uploadReceiver_ = std::make_unique<SharedUploadReceiver>(std::move(receiverCalls));
  built("SharedUploadReceiver");

  // The pool page's thumbnails of the cards on screen.
  // Other devices' thumbnails: their LAN endpoint, else one peer-to-peer batch, else the relay.
  remoteThumbnails_ = std::make_unique<RemoteFileThumbnails>(
      [http] { return std::make_shared<SharedThumbnailApi>(http()); }, realtime.events(), transfers_->api(), *offerer_);
  built("RemoteFileThumbnails");
  thumbnails_ =
      std::make_unique<SharedThumbnailController>(*in.thumbnailSource, *remoteThumbnails_, *in.thumbnailCache);
  built("SharedThumbnailController");
  // Thumbnail requests of other devices relayed by the service.
  thumbnailRelay_ = std::make_unique<SharedThumbnailRelaySource>(
      realtime, *in.thumbnailSource, [account] { return account->storedDeviceId(); },
      [http] { return std::make_unique<SharedThumbnailApi>(http()); });
  built("SharedThumbnailRelaySource");
  service_ = std::make_unique<Service>(*this);
  // The task receivers only start with a run; the feature's own service stops them.
  SharedUploadReceiver* uploads = uploadReceiver_.get();
  SharedDeleteReceiver* deletes = deleteReceiver_.get();
  uploadReceiverService_ = std::make_unique<CallingSharingService>([uploads] { uploads->start(); }, nullptr);
  deleteReceiverService_ = std::make_unique<CallingSharingService>([deletes] { deletes->start(); }, nullptr);
}

QCoro::Task<void> RemoteFilesFeature::stop() {
  uploadReceiver_->stop();
  deleteReceiver_->stop();
  export_->stop();
  thumbnailRelay_->stopListening();
  thumbnails_->reset();
  pool_->reset();
  // Windows, players and copies of the previews go while the transfers are cancelled.
  QCoro::Task<void> previews = preview_->stop();
  transfers_->cancelAll();
  inputs_.sources->reset();
  co_await previews;
}

QCoro::Task<void> RemoteFilesFeature::dispose(std::function<void(std::string)> disposed) {
  auto step = [&disposed](const char* name) {
    if (disposed) disposed(name);
  };
  // Delete tasks, exports, waiting transfers and batches are cancelled before any service they
  // would use goes.
  QCoro::Task<void> stopping = stop();
  transfers_->queue().dispose();
  step("RemoteTransferQueue");
  preview_->dispose();
  step("RemotePoolPreview");
  pool_->dispose();
  step("SharedPoolController");
  downloadPreferences_->dispose();
  step("RemoteDownloadPreferences");
  movePreferences_->dispose();
  step("MoveDispositionPreferences");
  thumbnails_->dispose();
  step("SharedThumbnailController");
  co_await stopping;
}

}  // namespace velmora
