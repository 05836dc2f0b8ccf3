#pragma once

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include <QString>
#include <qcoro/qcorotask.h>

#include "application/remote_files/archive_receiver.h"
#include "data/sharing/shared_file_resolver.h"
#include "domain/remote_files/remote_files.h"
#include "files/remote_file_cancellation.h"

namespace velmora {

class RemoteArchiveTransfers;
class TransferObserver;

// Fetches the source device's file of a pull task into exactly `target` by the best road,
// reporting progress under `transferId`; fails with a transfer failure or a cancellation.
using PullDownload = std::function<QCoro::Task<void>(RemoteComputerFileEntry source, std::filesystem::path target,
                                                     QString transferId, std::shared_ptr<RemoteFileCancellation>)>;
// The upload task as the service has it now.
using PullStatus =
    std::function<QCoro::Task<ShareUploadIntent>(std::int64_t taskId, std::shared_ptr<RemoteFileCancellation>)>;

// Where a folder pull ended: the committed folder and what was received.
struct ArchivePullResult {
  std::filesystem::path path;
  ArchiveSummary summary;
};

// One folder pull: claims the task, receives the source folder through the folder road,
// commits it under the task's name and policy once the service still has the task
// "uploading", and reports it. Nothing is reported and no record made before the claim is won;
// after the commit a failure ends the record as finished with the committed folder and tells
// the service nothing (the folder is there: neither "failed" nor a record that never ends).
class IncomingArchivePull {
 public:
  static constexpr std::int64_t kMaxBytes = 34'359'738'368;  // 32 GiB
  static constexpr long long kMaxDepth = 32;

  IncomingArchivePull(RemoteArchiveTransfers& archives, TransferObserver& observer, SharedFileResolver resolver)
      : archives_(archives), observer_(observer), resolver_(std::move(resolver)) {}

  std::function<QCoro::Task<bool>(std::int64_t taskId)> claim;
  PullStatus uploadStatus;
  std::function<QCoro::Task<bool>(QString scope, std::int64_t taskId, ArchiveSummary summary, QString name)> confirm;
  std::function<QCoro::Task<void>(std::int64_t taskId, QString message)> fail;
  std::function<QCoro::Task<void>(std::int64_t taskId)> cancelTask;
  // The target root still belongs to the account and the share.
  std::function<bool()> retains;
  std::function<void(const QString& path)> committed;

  QCoro::Task<void> run(ShareUploadIntent task, QString root, QString scope,
                        std::shared_ptr<RemoteFileCancellation> token);

 private:
  RemoteArchiveTransfers& archives_;
  TransferObserver& observer_;
  SharedFileResolver resolver_;
};

}  // namespace velmora
