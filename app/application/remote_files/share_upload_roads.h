#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QString>
#include <qcoro/qcorotask.h>

#include "data/remote_files/remote_files_api.h"
#include "domain/remote_files/remote_files.h"
#include "files/remote_files_failure.h"

namespace velmora {

class TransferObserver;

// The upload task ended on the service without success; its message is the receiver's reason.
class ShareUploadTerminal : public RemoteFilesFailure {
 public:
  using RemoteFilesFailure::RemoteFilesFailure;
};

// Temporary shares that exist for one copy only: a local file published for one receiving
// computer so that it can pull it, withdrawn again whatever the copy's outcome.
class OutboundFileSources {
 public:
  virtual ~OutboundFileSources() = default;
  // Runs `body` with the published share's folder id on the service; fails with
  // RemoteFileCancelled when cancelled or when the account changed, RemoteFilesFailure when the
  // file cannot be offered.
  virtual QCoro::Task<QString> withFile(QString localPath, std::int64_t targetComputer, RemoteFileToken cancellation,
                                        std::function<QCoro::Task<QString>(std::int64_t folderId)> body) = 0;
  // The same for a local folder published with its file count and byte total; the body may
  // answer nothing (the receiver took another road). "源目录不可读取" when the path is a file.
  using ArchiveBody = std::function<QCoro::Task<std::optional<QString>>(std::int64_t folderId)>;
  virtual QCoro::Task<std::optional<QString>> withArchive(QString localFolder, std::int64_t targetComputer,
                                                          std::int64_t files, std::int64_t bytes,
                                                          RemoteFileToken cancellation, ArchiveBody body) = 0;
  // Sharing stopped: every temporary share stops being served.
  virtual void reset() = 0;
};

// The wait for the end of an upload task that another computer executes for this one.
class ShareUploadStatus {
 public:
  virtual ~ShareUploadStatus() = default;
  // The stored name (else the file name); fails with ShareUploadTerminal, RemoteFilesFailure
  // "接收端复制超时", RemoteFileCancelled or an unexpected failure of a status read.
  virtual QCoro::Task<QString> wait(std::shared_ptr<RemoteFilesGateway> api, ShareUploadIntent task,
                                    RemoteFileToken cancellation) = 0;
};

// The wait, and the task cancelled on the service when it failed without the task having ended
// there (failures of that call ignored; the first failure goes on).
QCoro::Task<QString> waitForShareUpload(std::shared_ptr<RemoteFilesGateway> api, ShareUploadIntent task,
                                        RemoteFileToken cancellation, ShareUploadStatus& status);

// The relay road of one share upload: the file offered as a temporary share and pulled by the
// receiving computer through the service. Without sources or a status wait (not wired) every
// receiver counts as one that cannot pull.
class ShareUploadFallback {
 public:
  static constexpr const char* kNoPull = "两台电脑需要同一局域网，或将接收端更新到支持跨网复制的版本";

  ShareUploadFallback(ShareUploadStatus* status, OutboundFileSources* sources, TransferObserver& observer)
      : status_(status), sources_(sources), observer_(observer) {}

  // The name under which the receiver stored the file.
  QCoro::Task<QString> run(RemoteFileToken cancellation, std::shared_ptr<RemoteFilesGateway> api, QString transferId,
                           QString localPath, RemoteTransferConflictPolicy policy, ShareCopyTarget target);

 private:
  ShareUploadStatus* status_;
  OutboundFileSources* sources_;
  TransferObserver& observer_;
};

}  // namespace velmora
