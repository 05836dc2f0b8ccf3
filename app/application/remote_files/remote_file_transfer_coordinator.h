#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <QString>
#include <qcoro/qcorotask.h>

#include "application/lan/lan_file_upload.h"
#include "application/remote_files/remote_file_download_road.h"
#include "data/remote_files/remote_files_api.h"
#include "domain/remote_files/remote_files.h"

namespace velmora {

class InboxFileSender;
class LanReachabilityCache;
class OutboundFileSources;
class RemoteArchiveTransfers;
class RemoteFileUpload;
class RemoteInboxUploadTasks;
class RemoteTransferQueue;
class ShareUploadFallback;
class ShareUploadStatus;
class SharedInboxPullRoad;
class TransferObserver;
struct TransferObservation;

struct RemoteDownloadOptions {
  // Cancels this transfer too when it fires (a batch's, or the caller's).
  RemoteFileToken batch;
  // Part of something larger or a preview: no retry, no local path recorded.
  bool transitory = false;
};

// The one entry for the transfers this computer starts with another computer: downloads,
// uploads into its shares, files sent into its receive folder, empty folders made in its
// shares. Each transfer has an identity so that the same one never runs twice; all are admitted
// through one queue (two at once), reported to the observer with a readable failure and a retry,
// and all of them end when the session does (`cancelAll`). UI thread only.
class RemoteFileTransferCoordinator {
 public:
  using ApiGetter = std::function<std::shared_ptr<RemoteFilesGateway>()>;
  // A part of a transfer identity: null, a text or an integer.
  using IdentityPart = std::variant<std::monostate, QString, std::int64_t>;
  using DownloadOptions = RemoteDownloadOptions;

  struct Collaborators {
    ApiGetter api;
    // The account scope key, "" when signed out.
    std::function<QString()> scope;
    TransferObserver* observer = nullptr;
    // The download folder (the preference, else the system's).
    std::function<QCoro::Task<QString>()> downloadFolder;
    // Shows a local file selected in the file manager.
    std::function<bool(const QString& path)> reveal;
    LanReachabilityCache* reachability = nullptr;
    // The one-file download road; without one every download fails as a download failure.
    std::unique_ptr<RemoteFileDownloadRoad> download;
    // The relay roads' temporary shares and upload-task wait; without them (not wired) the
    // roads that need them fail as roads the receiver cannot take.
    OutboundFileSources* sources = nullptr;
    ShareUploadStatus* uploadStatus = nullptr;
    LanFileUpload lan{};
  };

  explicit RemoteFileTransferCoordinator(Collaborators collaborators);
  ~RemoteFileTransferCoordinator();
  RemoteFileTransferCoordinator(const RemoteFileTransferCoordinator&) = delete;
  RemoteFileTransferCoordinator& operator=(const RemoteFileTransferCoordinator&) = delete;

  // The local path of the downloaded file, or nothing. `exactPath` none: the download folder
  // and the remote name; `rename` lets a taken exact path become a numbered variant.
  QCoro::Task<std::optional<QString>> download(RemoteComputerFileDevice device, RemoteComputerFileEntry entry,
                                               bool rename, std::optional<QString> exactPath,
                                               DownloadOptions options = {});
  // The name the receiver stored the file under, or nothing. With a batch it is transitory.
  QCoro::Task<std::optional<QString>> upload(RemoteComputerFileDevice device, RemoteComputerFolder folder,
                                             QString destinationPath, QString localPath,
                                             RemoteTransferConflictPolicy policy, RemoteFileToken batch = nullptr);
  // A file into the device's receive folder; always transitory.
  QCoro::Task<std::optional<QString>> sendInboxFile(RemoteComputerFileDevice device, QString localPath,
                                                    RemoteTransferConflictPolicy policy, RemoteFileToken cancellation);
  // An empty folder in another computer's share; neither queued nor observed, failures go to
  // the caller.
  QCoro::Task<QString> createDirectory(ShareCopyTarget target, QString name, RemoteTransferConflictPolicy policy,
                                       RemoteFileToken cancellation);
  // A pull task's file fetched to exactly `localPath`; its observer record is the caller's.
  // Failures go to the caller, and no partial data of the target survives one.
  QCoro::Task<QString> receivePull(RemoteComputerFileEntry entry, QString localPath, QString transferId,
                                   RemoteFileToken cancellation);
  // Shows a finished download's file in the file manager; whether it could.
  bool reveal(const TransferObservation& observation) const;
  // Ends every waiting and running transfer; results arriving later are dropped unreported and
  // old retries do nothing. The coordinator stays usable.
  void cancelAll();
  QCoro::Task<QString> downloadDirectory() const;

  // The lower-case hexadecimal SHA-256 of the parts as a compact JSON array.
  static QString identity(const std::vector<IdentityPart>& parts);

  RemoteTransferQueue& queue() const;
  // The folder-archive transfers (built beside this coordinator, owned by it once handed in).
  RemoteArchiveTransfers* archives() const { return archives_.get(); }
  void adoptArchives(std::shared_ptr<RemoteArchiveTransfers> archives) { archives_ = std::move(archives); }
  // What the folder transfers share with the single-file roads.
  const ApiGetter& api() const;
  LanReachabilityCache& reachability() const;
  TransferObserver& observer() const;
  OutboundFileSources* outboundSources() const;
  ShareUploadStatus* uploadStatus() const;
  // Transfers running or waiting now, by identity.
  std::size_t activeCount() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
  std::shared_ptr<RemoteArchiveTransfers> archives_;
};

}  // namespace velmora
