#include "application/inbox/inbox_file_roads.h"

#include <filesystem>

#include "application/remote_files/share_upload_roads.h"
#include "files/remote_files_failure.h"

namespace velmora {

namespace {

InboxUploadTask inboxTaskOf(const ShareUploadIntent& task) {
  return InboxUploadTask{task.id, task.uploadUrl, task.inbox};
}

// The pull task made by the sender's body, then the wait for the receiver.
QCoro::Task<QString> pullInto(std::shared_ptr<RemoteFilesGateway> api, ShareUploadStatus& status, QString fileName,
                              RemoteFileToken cancellation,
                              std::function<QCoro::Task<InboxUploadTask>(std::int64_t)> body, std::int64_t folderId) {
  QCoro::Task<InboxUploadTask> creating = body(folderId);
  const InboxUploadTask created = co_await creating;
  ShareUploadIntent task;
  task.id = created.id;
  task.uploadUrl = created.uploadUrl;
  task.inbox = created.inbox;
  task.fileName = fileName;
  QCoro::Task<QString> waiting = waitForShareUpload(api, task, cancellation, status);
  QString stored = co_await waiting;
  co_return stored;
}

}  // namespace

InboxPeer inboxPeerOf(const RemoteComputerFileDevice& device) {
  return InboxPeer{device.computerId, device.lanBaseUrl, device.canReceiveInbox(), device.pullUpload};
}

QCoro::Task<InboxUploadTask> RemoteInboxUploadTasks::startInboxUpload(InboxPeer device, QString sha256,
                                                                      QString fileName,
                                                                      RemoteTransferConflictPolicy policy,
                                                                      std::int64_t size, QString mime,
                                                                      std::optional<std::int64_t> sourceFolder) {
  RemoteComputerFileDevice record;
  record.computerId = device.computerId;
  record.lanBaseUrl = device.lanBaseUrl;
  record.pullUpload = device.pullUpload;
  QCoro::Task<ShareUploadIntent> starting =
      api_->startInboxUpload(false, record, sha256, fileName, policy, size, mime, sourceFolder);
  const ShareUploadIntent task = co_await starting;
  co_return inboxTaskOf(task);
}

QCoro::Task<void> RemoteInboxUploadTasks::cancelUpload(std::int64_t taskId) {
  QCoro::Task<void> cancelling = api_->cancelUpload(taskId);
  co_await cancelling;
}

QCoro::Task<QString> SharedInboxPullRoad::pull(QString localPath, InboxPeer device,
                                               std::shared_ptr<RemoteFileCancellation> cancellation,
                                               std::function<QCoro::Task<InboxUploadTask>(std::int64_t)> body) {
  if (!sources_ || !status_) throw RemoteFilesFailure("对方暂无法接收跨网传输");
  std::shared_ptr<RemoteFilesGateway> api = api_();
  ShareUploadStatus* status = status_;
  const QString fileName = QString::fromStdString(std::filesystem::path(localPath.toStdString()).filename().string());
  // The body only forwards: its captures would not outlive a coroutine lambda's first suspension.
  std::function<QCoro::Task<QString>(std::int64_t)> offered = [api, status, fileName, cancellation,
                                                               body](std::int64_t folderId) {
    return pullInto(api, *status, fileName, cancellation, body, folderId);
  };
  QCoro::Task<QString> offering = sources_->withFile(localPath, device.computerId, cancellation, std::move(offered));
  QString stored = co_await offering;
  co_return stored;
}

}  // namespace velmora
