#include "application/remote_files/share_upload_roads.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "application/inbox/inbox_file_sender.h"
#include "application/transfers/transfer_observer.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// The pull task for the published share, and the wait for the receiver.
QCoro::Task<QString> pullOnce(std::shared_ptr<RemoteFilesGateway> api, ShareUploadStatus& status,
                              TransferObserver& observer, QString transferId, QString localPath, QString name,
                              RemoteTransferConflictPolicy policy, std::int64_t size, ShareCopyTarget target,
                              RemoteFileToken cancellation, std::int64_t sourceFolder) {
  const QString mime = InboxFileSender::contentType(localPath);
  QCoro::Task<ShareUploadIntent> creating =
      api->startShareUpload(mime, name, policy, size, target, false, sourceFolder);
  ShareUploadIntent task = co_await creating;
  QCoro::Task<QString> waiting = waitForShareUpload(api, task, cancellation, status);
  QString stored = co_await waiting;
  observer.progress(transferId, size);
  co_return stored;
}

}  // namespace

QCoro::Task<QString> waitForShareUpload(std::shared_ptr<RemoteFilesGateway> api, ShareUploadIntent task,
                                        RemoteFileToken cancellation, ShareUploadStatus& status) {
  std::exception_ptr failure;
  bool terminal = false;
  try {
    QCoro::Task<QString> waiting = status.wait(api, task, cancellation);
    QString stored = co_await waiting;
    co_return stored;
  } catch (const ShareUploadTerminal&) {
    terminal = true;
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!terminal) {
    try {
      QCoro::Task<void> cancelling = api->cancelUpload(task.id);
      co_await cancelling;
    } catch (...) {
      // The wait's failure is what the caller sees.
    }
  }
  std::rethrow_exception(failure);
}

QCoro::Task<QString> ShareUploadFallback::run(RemoteFileToken cancellation, std::shared_ptr<RemoteFilesGateway> api,
                                              QString transferId, QString localPath,
                                              RemoteTransferConflictPolicy policy, ShareCopyTarget target) {
  if (!target.device.pullUpload || !status_ || !sources_) throw RemoteFilesFailure(kNoPull);
  std::error_code error;
  const std::uintmax_t bytes = fs::file_size(localPath.toStdString(), error);
  if (error) throw RemoteFilesFailure("源文件不可读取");
  const std::int64_t size = static_cast<std::int64_t>(bytes);
  const QString name = QString::fromStdString(fs::path(localPath.toStdString()).filename().string());
  observer_.markPhase(transferId, TransferPhase::connecting);
  ShareUploadStatus* status = status_;
  TransferObserver* observer = &observer_;
  // The body only forwards: its captures would not outlive a coroutine lambda's first suspension.
  std::function<QCoro::Task<QString>(std::int64_t)> body = [api, status, observer, transferId, localPath, name, policy,
                                                            size, target, cancellation](std::int64_t sourceFolder) {
    return pullOnce(api, *status, *observer, transferId, localPath, name, policy, size, target, cancellation,
                    sourceFolder);
  };
  QCoro::Task<QString> offering =
      sources_->withFile(localPath, target.device.computerId, cancellation, std::move(body));
  QString stored = co_await offering;
  co_return stored;
}

}  // namespace velmora
