#pragma once

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <QString>
#include <qcoro/qcorotask.h>

#include "application/lan/lan_archive_transfer.h"
#include "application/remote_files/archive_receiver.h"
#include "application/remote_files/share_upload_roads.h"
#include "core/clock.h"
#include "data/remote_files/remote_files_api.h"
#include "domain/remote_files/remote_files.h"
#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"
#include "files/shared_archive_codec.h"
#include "files/shared_archive_destination.h"
#include "files/shared_archive_limits.h"

namespace velmora {

class LanReachabilityCache;
class RemoteP2PArchive;
class RemoteTransferQueue;
class TransferObserver;
enum class TransferRole;

// The service's remote-files client of the signed-in session, fresh for each call.
using RemoteFilesApiProvider = std::function<std::shared_ptr<RemoteFilesGateway>()>;

// The service call for folder read tickets, over the remote-files client.
class GatewayArchiveTickets final : public ArchiveReadTickets {
 public:
  explicit GatewayArchiveTickets(std::shared_ptr<RemoteFilesGateway> api) : api_(std::move(api)) {}
  QCoro::Task<QString> archiveReadTicket(std::int64_t computerId, std::int64_t folderId, QString relativePath,
                                         std::shared_ptr<RemoteFileCancellation> cancellation) override;

 private:
  std::shared_ptr<RemoteFilesGateway> api_;
};

// The peer-to-peer folder road over an offering connection: one archive session per receive,
// signalled through the session's remote-files client.
class RemoteP2PArchiveRoad final : public P2PArchiveRoad {
 public:
  RemoteP2PArchiveRoad(RemoteP2PArchive& archive, RemoteFilesApiProvider api)
      : archive_(archive), api_(std::move(api)) {}
  QCoro::Task<std::any> receive(std::shared_ptr<RemoteFileCancellation> cancellation, Request request) override;

 private:
  RemoteP2PArchive& archive_;
  RemoteFilesApiProvider api_;
};

// A whole folder between this computer and another one as one archive stream: downloads by the
// LAN archive route, else a peer-to-peer archive session; uploads and inbox sends by the LAN
// archive upload, else a pull in which the other computer fetches the archive itself. Every
// operation answers nothing when no archive road suits the device or the folder: the caller then
// moves the folder file by file. Each transfer holds a place of the transfer queue and is one
// entry of the observer. UI thread.
class RemoteArchiveTransfers {
 public:
  // Local folders sent as one archive: beyond these the caller goes file by file.
  static constexpr SharedArchiveLimits kLimits{10000, 32, 34359738368LL};
  static constexpr long long kMaxPathDepth = 32;
  static constexpr int kReceiptReads = 5;
  static constexpr std::chrono::seconds kReceiptInterval{1};

  struct Collaborators {
    RemoteFilesApiProvider api;
    P2PArchiveRoad* p2p = nullptr;  // nothing: no peer-to-peer folder road
    RemoteTransferQueue* queue = nullptr;
    LanReachabilityCache* reachability = nullptr;
    OutboundFileSources* outbound = nullptr;  // nothing: no pull road for uploads
    ShareUploadStatus* uploadStatus = nullptr;
    TransferObserver* observer = nullptr;
    LanArchiveTransfer lan = LanArchiveTransfer();
    Clock* clock = nullptr;  // the process-wide one when not given
  };

  explicit RemoteArchiveTransfers(Collaborators c);
  RemoteArchiveTransfers(const RemoteArchiveTransfers&) = delete;
  RemoteArchiveTransfers& operator=(const RemoteArchiveTransfers&) = delete;

  // The committed local folder, or nothing. `folderName` must already be a safe local name and
  // `destinationParent` an existing folder; `relativePath` "" names the whole share.
  QCoro::Task<std::optional<std::filesystem::path>> download(
      std::shared_ptr<RemoteFilesGateway> api, RemoteComputerFileDevice device, RemoteComputerFolder folder,
      std::shared_ptr<RemoteFileCancellation> cancellation, QString folderName, std::filesystem::path destinationParent,
      RemoteTransferConflictPolicy policy, QString relativePath);
  // The name the receiver stored the folder under, or nothing.
  QCoro::Task<std::optional<QString>> upload(ShareCopyTarget target, std::filesystem::path localFolder,
                                             QString folderName, RemoteTransferConflictPolicy policy,
                                             std::shared_ptr<RemoteFileCancellation> cancellation);
  QCoro::Task<std::optional<QString>> sendInbox(RemoteComputerFileDevice device, std::filesystem::path localFolder,
                                                QString folderName, RemoteTransferConflictPolicy policy,
                                                std::shared_ptr<RemoteFileCancellation> cancellation);

  // A pull task's folder received into `target` (LAN archive route, else peer to peer) and
  // handed to `commit`, whose result is answered. The transfer id is registered by the caller.
  // Fails with RemoteP2PUnavailable when neither road could be used.
  template <class T>
  QCoro::Task<T> receivePull(QString transferId, ShareUploadArchiveSource source, std::filesystem::path target,
                             std::optional<std::int64_t> expectedBytes,
                             std::shared_ptr<RemoteFileCancellation> cancellation,
                             std::function<QCoro::Task<T>(SharedArchiveDestination&, ArchiveSummary)> commit) {
    ArchiveReceiver::Commit erased = [commit](SharedArchiveDestination& staged,
                                              ArchiveSummary summary) -> QCoro::Task<std::any> {
      QCoro::Task<T> committing = commit(staged, std::move(summary));
      std::any result = co_await committing;
      co_return result;
    };
    QCoro::Task<std::any> receiving = receivePullErased(std::move(transferId), std::move(source), std::move(target),
                                                        expectedBytes, std::move(cancellation), std::move(erased));
    std::any result = co_await receiving;
    co_return std::any_cast<T>(std::move(result));
  }

  ArchiveReceiver& receiver() { return receiver_; }

 private:
  struct Send;
  QCoro::Task<std::any> receivePullErased(QString transferId, ShareUploadArchiveSource source,
                                          std::filesystem::path target, std::optional<std::int64_t> expectedBytes,
                                          std::shared_ptr<RemoteFileCancellation> cancellation,
                                          ArchiveReceiver::Commit commit);
  static bool canTry(const RemoteComputerFileDevice& device);
  QString start(TransferRole role, const QString& name, const RemoteComputerFileDevice& device,
                const std::shared_ptr<RemoteFileCancellation>& cancellation);
  void progress(const QString& id, std::int64_t files, std::int64_t bytes, std::optional<std::int64_t> totalBytes,
                std::optional<std::int64_t> totalFiles);
  void reportError(const QString& id, const std::exception_ptr& failure, const RemoteFileCancellation& cancellation);
  QCoro::Task<std::optional<QString>> send(RemoteComputerFileDevice device, std::optional<ShareCopyTarget> target,
                                           std::filesystem::path localFolder, QString folderName,
                                           RemoteTransferConflictPolicy policy,
                                           std::shared_ptr<RemoteFileCancellation> cancellation);
  QCoro::Task<std::optional<QString>> sendAdmitted(std::shared_ptr<Send> send);
  QCoro::Task<std::optional<QString>> uploadLan(std::shared_ptr<Send> send);
  QCoro::Task<std::optional<QString>> uploadPull(std::shared_ptr<Send> send);
  QCoro::Task<ShareUploadIntent> startTask(std::shared_ptr<Send> send, std::optional<std::int64_t> sourceFolder);
  QCoro::Task<std::optional<QString>> readReceipt(std::shared_ptr<RemoteFilesGateway> api, std::int64_t uploadId,
                                                  std::shared_ptr<RemoteFileCancellation> cancellation);
  QCoro::Task<void> wait(std::chrono::milliseconds delay, std::shared_ptr<RemoteFileCancellation> cancellation);

  Collaborators c_;
  Clock& clock_;
  ArchiveReceiver receiver_;
};

}  // namespace velmora
