#include "application/remote_files/incoming_archive_pull.h"

#include <algorithm>
#include <exception>

#include "application/remote_files/remote_archive_transfers.h"
#include "application/transfers/transfer_observer.h"
#include "files/remote_files_failure.h"
#include "files/shared_archive_destination.h"
#include "files/shared_transfer_names.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

QString folderPullMessage(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RemoteP2PUnavailable&) {
    return QStringLiteral("跨网目录连接中断，可改用逐文件复制");
  } catch (const RemoteFilesFailure& known) {
    if (*known.what()) return QString::fromUtf8(known.what());
  } catch (...) {
  }
  return QStringLiteral("无法写入目标共享文件夹");
}

}  // namespace

QCoro::Task<void> IncomingArchivePull::run(ShareUploadIntent task, QString root, QString scope,
                                           std::shared_ptr<RemoteFileCancellation> token) {
  const std::string name = task.fileName.toStdString();
  std::string destination = task.destinationPath.toStdString();
  std::replace(destination.begin(), destination.end(), '\\', '/');
  if (!task.isDirectory || !task.archiveSource || task.archiveSource->computer <= 0 ||
      task.archiveSource->folder <= 0 || task.status != QLatin1String("pending") || task.fileSize < 0 ||
      task.fileSize > kMaxBytes || !archiveComponent(name) ||
      (!destination.empty() && !archivePath(destination, kMaxDepth))) {
    co_return;
  }
  const QString transferId = QStringLiteral("pull-archive-%1").arg(task.id);
  bool claimed = false;
  bool started = false;
  std::optional<fs::path> committedPath;
  std::exception_ptr failure;
  try {
    token->throwIfCancelled();
    if (!retains()) co_return;
    if (!co_await claim(task.id)) co_return;
    claimed = true;
    token->throwIfCancelled();

    std::function<void()> onCancel = [token] { token->cancel(); };
    observer_.start(
        task.fileName, onCancel, TransferPath::p2p, transferId,
        {.direction = TransferDirection::incoming, .role = TransferRole::receive, .totalBytes = task.fileSize});
    started = true;

    const std::optional<std::string> canonical = resolver_.canonicalShare(root.toStdString(), SharedEntryKind::folder);
    const std::optional<fs::path> target =
        canonical ? sharedTransferDirectory(*canonical, destination, false) : std::nullopt;
    if (!target) throw RemoteFilesFailure("目标共享文件夹不可写");

    const std::int64_t id = task.id;
    const RemoteTransferConflictPolicy policy = task.conflictPolicy;
    std::function<QCoro::Task<ArchivePullResult>(SharedArchiveDestination&, ArchiveSummary)> commit =
        [this, id, name, policy, token, &committedPath](SharedArchiveDestination& staging,
                                                        ArchiveSummary summary) -> QCoro::Task<ArchivePullResult> {
      const ShareUploadIntent now = co_await uploadStatus(id, token);
      if (now.status != QLatin1String("uploading") || !retains() || token->isCancelled()) {
        throw RemoteFileCancelled();
      }
      const fs::path path = staging.commit(name, policy, *token);
      committedPath = path;
      co_return ArchivePullResult{path, std::move(summary)};
    };
    QCoro::Task<ArchivePullResult> receiving = archives_.receivePull<ArchivePullResult>(
        transferId, *task.archiveSource, *target, task.fileSize, token, std::move(commit));
    const ArchivePullResult result = co_await receiving;
    if (retains()) committed(QString::fromStdString(result.path.string()));
    const QString folderName = QString::fromStdString(result.path.filename().string());
    co_await confirm(scope, task.id, result.summary, folderName);
    observer_.progress(transferId, result.summary.bytes,
                       {.totalBytes = std::nullopt, .totalFiles = result.summary.files, .files = result.summary.files});
    observer_.finish(transferId, folderName, QString::fromStdString(result.path.string()));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (!claimed) co_return;
  if (committedPath) {
    // The folder is in place: the record ends with it, and the service hears nothing more.
    if (started) {
      observer_.finish(transferId, QString::fromStdString(committedPath->filename().string()),
                       QString::fromStdString(committedPath->string()));
    }
    co_return;
  }
  const bool cancelled = token->isCancelled() || isCancellation(failure);
  const QString message = folderPullMessage(failure);
  if (started) {
    if (cancelled) {
      observer_.cancel(transferId, QStringLiteral("目录复制已取消"));
    } else {
      observer_.fail(transferId, message);
    }
  }
  if (!retains()) co_return;
  try {
    if (cancelled) {
      co_await cancelTask(task.id);
    } else {
      co_await fail(task.id, message);
    }
  } catch (...) {
  }
}

}  // namespace velmora
