#pragma once

#include <memory>

#include "application/inbox/inbox_file_sender.h"
#include "data/remote_files/remote_files_api.h"
#include "domain/remote_files/remote_files.h"

namespace velmora {

class OutboundFileSources;
class ShareUploadStatus;

// What the inbox sender reads of a device record of the remote-files listing.
InboxPeer inboxPeerOf(const RemoteComputerFileDevice& device);

// The inbox sender's upload-task calls on the service's remote-files endpoints.
class RemoteInboxUploadTasks final : public InboxUploadTasks {
 public:
  explicit RemoteInboxUploadTasks(std::shared_ptr<RemoteFilesGateway> api) : api_(std::move(api)) {}
  QCoro::Task<InboxUploadTask> startInboxUpload(InboxPeer device, QString sha256, QString fileName,
                                                RemoteTransferConflictPolicy policy, std::int64_t size, QString mime,
                                                std::optional<std::int64_t> sourceFolder) override;
  QCoro::Task<void> cancelUpload(std::int64_t taskId) override;

  const std::shared_ptr<RemoteFilesGateway>& api() const { return api_; }

 private:
  std::shared_ptr<RemoteFilesGateway> api_;
};

// The inbox sender's pull road: the file offered as a temporary share for the receiver, the
// pull task made for it, and the wait until the receiver ended that task. Without sources or a
// status wait (not wired) the road fails as one the receiver cannot take.
class SharedInboxPullRoad final : public InboxPullRoad {
 public:
  SharedInboxPullRoad(OutboundFileSources* sources, ShareUploadStatus* status,
                      std::function<std::shared_ptr<RemoteFilesGateway>()> api)
      : sources_(sources), status_(status), api_(std::move(api)) {}
  QCoro::Task<QString> pull(QString localPath, InboxPeer device, std::shared_ptr<RemoteFileCancellation> cancellation,
                            std::function<QCoro::Task<InboxUploadTask>(std::int64_t sourceFolder)> body) override;

 private:
  OutboundFileSources* sources_;
  ShareUploadStatus* status_;
  std::function<std::shared_ptr<RemoteFilesGateway>()> api_;
};

}  // namespace velmora
