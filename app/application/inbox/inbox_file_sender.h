#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QString>
#include <qcoro/qcorotask.h>

#include "application/lan/lan_download_sessions.h"
#include "application/lan/lan_file_upload.h"
#include "files/remote_file_cancellation.h"
#include "files/remote_transfer_conflict_policy.h"

namespace velmora {

class LanReachabilityCache;
class TransferObserver;

// What the sender needs to know of the receiving computer.
struct InboxPeer {
  std::int64_t computerId = 0;
  QString lanBaseUrl;
  bool canReceiveInbox = false;  // online, with a receive folder that overlaps none of its shares
  bool pullUpload = false;       // it takes pull-style uploads
};

// The service's record of one upload task, as far as the sender reads it.
struct InboxUploadTask {
  std::int64_t id = 0;
  QString uploadUrl;
  bool inbox = false;
};

// The upload-task calls of the service; they fail with RemoteApiFailure (or RemoteFileCancelled).
class InboxUploadTasks {
 public:
  virtual ~InboxUploadTasks() = default;
  // A task for the receiver's inbox; with `sourceFolder` one that it pulls from that share.
  virtual QCoro::Task<InboxUploadTask> startInboxUpload(InboxPeer device, QString sha256, QString fileName,
                                                        RemoteTransferConflictPolicy policy, std::int64_t size,
                                                        QString mime, std::optional<std::int64_t> sourceFolder) = 0;
  virtual QCoro::Task<void> cancelUpload(std::int64_t taskId) = 0;
};

// The pull road: the file offered as a temporary share for that one computer while `body` runs
// (it gets the share's id), then the wait until the receiver finished the task; answers the
// stored name.
class InboxPullRoad {
 public:
  virtual ~InboxPullRoad() = default;
  virtual QCoro::Task<QString> pull(QString localPath, InboxPeer device,
                                    std::shared_ptr<RemoteFileCancellation> cancellation,
                                    std::function<QCoro::Task<InboxUploadTask>(std::int64_t sourceFolder)> body) = 0;
};

// Sends one local file into another computer's receive folder: hashed first, then PUT to the
// receiver's LAN upload address when it is reachable there, else offered for the receiver to
// pull through the service. UI thread; the hashing and the LAN send run in workers.
class InboxFileSender {
 public:
  static constexpr std::int64_t kMaxBytes = 17'179'869'184;  // 16 GiB

  InboxFileSender(InboxPullRoad& pulls, LanReachabilityCache& reachability, TransferObserver& observer,
                  LanFileUpload lan = LanFileUpload())
      : pulls_(pulls), reachability_(reachability), observer_(observer), lan_(lan) {}

  // The name the receiver stored the file under. The transfer id is registered in the observer
  // by the caller, which also ends it.
  QCoro::Task<QString> send(QString transferId, InboxUploadTasks& api, InboxPeer device, QString localPath,
                            RemoteTransferConflictPolicy policy, std::shared_ptr<RemoteFileCancellation> cancellation);

  // The file's facts when it may be sent: an acceptable name, a plain file, at most 16 GiB.
  static LanFileStatus admit(const std::string& path);
  // The SHA-256 of the file as the facts describe it, in a worker.
  static QCoro::Task<QString> digest(std::string path, LanFileStatus facts,
                                     std::shared_ptr<RemoteFileCancellation> cancellation);
  // The content type by the name's extension, else "application/octet-stream".
  static QString contentType(const QString& path);

 private:
  InboxPullRoad& pulls_;
  LanReachabilityCache& reachability_;
  TransferObserver& observer_;
  LanFileUpload lan_;
};

}  // namespace velmora
