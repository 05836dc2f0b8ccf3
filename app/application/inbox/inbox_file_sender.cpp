#include "application/inbox/inbox_file_sender.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <QFileInfo>
#include <QMimeDatabase>

#include "application/lan/lan_reachability_cache.h"
#include "application/lan/lan_worker.h"
#include "application/transfers/transfer_observer.h"
#include "files/lan_sha256.h"
#include "files/linux_archive_file.h"
#include "files/remote_files_failure.h"
#include "files/safe_file_system.h"
#include "files/shared_transfer_names.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDigestBlock = 2 * 1024 * 1024;
constexpr std::size_t kReadBlock = 1024 * 1024;

std::string lastComponent(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What the LAN attempt's failure leads to.
enum class LanEnd { pull, pullWithNote, propagate };

}  // namespace

LanFileStatus InboxFileSender::admit(const std::string& path) {
  const char* refused = "文件名无效或文件超过单次接收上限";
  if (!archiveComponent(lastComponent(path))) throw RemoteFilesFailure(refused);
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error || status.type() != fs::file_type::regular) throw RemoteFilesFailure(refused);
  LanFileStatus facts{fs::file_type::regular, LinuxArchiveFile::pathStamp(path, false)};
  if (facts.stamp.size < 0 || facts.stamp.size > kMaxBytes) throw RemoteFilesFailure(refused);
  return facts;
}

QString InboxFileSender::contentType(const QString& path) {
  const QMimeType type = QMimeDatabase().mimeTypeForFile(QFileInfo(path).fileName(), QMimeDatabase::MatchExtension);
  if (!type.isValid() || type.isDefault()) return QStringLiteral("application/octet-stream");
  return type.name();
}

QCoro::Task<QString> InboxFileSender::digest(std::string path, LanFileStatus facts,
                                             std::shared_ptr<RemoteFileCancellation> cancellation) {
  std::function<std::string(const RemoteFileCancellation&, const std::function<void(std::int64_t)>&)> body =
      [path, facts](const RemoteFileCancellation& token, const std::function<void(std::int64_t)>&) {
        LanSha256 sha(kDigestBlock);
        safe_fs::Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) throw RemoteFileIntegrityFailure("文件已变化，请重新发送");
        std::vector<std::uint8_t> block(kReadBlock);
        const std::int64_t size = facts.stamp.size;
        std::int64_t done = 0;
        for (;;) {
          token.throwIfCancelled();
          const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(kReadBlock, size - done));
          std::size_t got = 0;
          while (got < want) {
            const ssize_t n = ::pread(fd.get(), block.data() + got, want - got, static_cast<off_t>(done + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::system_error(errno, std::generic_category(), "read inbox file");
            if (n == 0) throw RemoteFileIntegrityFailure(kLanShortRead);
            got += static_cast<std::size_t>(n);
          }
          done += static_cast<std::int64_t>(got);
          if (done >= size) {
            // The end reached: the file must still be the one that was admitted.
            const LanFileStatus now{fs::file_type::regular, LinuxArchiveFile::pathStamp(path, false)};
            if (!sameLanFile(now, facts)) throw RemoteFileIntegrityFailure("文件已变化，请重新发送");
          }
          if (got > 0) sha.add(std::span<const std::uint8_t>(block.data(), got));
          if (done >= size) break;
        }
        return sha.finish();
      };
  const std::string digest = co_await runLanWorker<std::string>(std::move(body), std::move(cancellation));
  co_return QString::fromStdString(digest);
}

QCoro::Task<QString> InboxFileSender::send(QString transferId, InboxUploadTasks& api, InboxPeer device,
                                           QString localPath, RemoteTransferConflictPolicy policy,
                                           std::shared_ptr<RemoteFileCancellation> cancellation) {
  if (!device.canReceiveInbox) throw RemoteFilesFailure("对方的默认接收目录当前不可用");
  const std::string path = localPath.toStdString();
  const LanFileStatus facts = admit(path);
  const QString fileName = QString::fromStdString(lastComponent(path));
  const std::int64_t size = facts.stamp.size;
  const QString mime = contentType(localPath);
  observer_.progress(transferId, 0, {.totalBytes = size, .totalFiles = std::nullopt, .files = std::nullopt});
  observer_.markPhase(transferId, TransferPhase::probing);

  QCoro::Task<QString> hashing = digest(path, facts, cancellation);
  const QString sha256 = co_await hashing;
  const int generation = co_await reachability_.refresh();

  if (!device.lanBaseUrl.isEmpty() && !reachability_.skip(device.computerId, device.lanBaseUrl)) {
    std::optional<InboxUploadTask> task;
    std::exception_ptr failure;
    try {
      QCoro::Task<InboxUploadTask> creating =
          api.startInboxUpload(device, sha256, fileName, policy, size, mime, std::nullopt);
      task = co_await creating;
      cancellation->check();
      if (task->uploadUrl.isEmpty() || !task->inbox) throw RemoteUploadUnavailable("接收端未提供本机直传地址");
      observer_.markPhase(transferId, TransferPhase::transferring);
      TransferObserver* observer = &observer_;
      std::function<void(std::int64_t)> onSent = [observer, transferId](std::int64_t sent) {
        if (sent > 0) observer->markFirstByte(transferId);
        observer->progress(transferId, sent);
      };
      QCoro::Task<QString> sending =
          lan_.run(cancellation, localPath, fileName, facts, mime, std::move(onSent), task->uploadUrl);
      const QString stored = co_await sending;
      reachability_.accessible(device.computerId, device.lanBaseUrl);
      // The worker's last report may have been thinned out.
      observer_.progress(transferId, size);
      co_return stored;
    } catch (...) {
      failure = std::current_exception();
    }

    LanEnd end = LanEnd::propagate;
    QString note;
    bool connect = false;
    try {
      std::rethrow_exception(failure);
    } catch (const RemoteUploadConnectFailure& error) {
      connect = true;
      end = LanEnd::pullWithNote;
      note = QString::fromUtf8(error.what());
    } catch (const RemoteUploadUnavailable& error) {
      end = LanEnd::pullWithNote;
      note = QString::fromUtf8(error.what());
    } catch (const RemoteApiFailure& error) {
      if (!task && error.statusCode() == 409) end = LanEnd::pull;
    } catch (...) {
    }
    if (end == LanEnd::propagate) {
      if (task) {
        try {
          QCoro::Task<void> cancelling = api.cancelUpload(task->id);
          co_await cancelling;
        } catch (...) {
          // The first failure is what the user sees.
        }
      }
      std::rethrow_exception(failure);
    }
    if (end == LanEnd::pullWithNote) {
      if (task) {
        if (connect) reachability_.failed(device.computerId, device.lanBaseUrl, generation, task->uploadUrl);
        QCoro::Task<void> cancelling = api.cancelUpload(task->id);
        co_await cancelling;
      }
      observer_.markLanFallback(transferId, note);
    }
  }

  cancellation->check();
  if (!device.pullUpload) throw RemoteFilesFailure("对方暂无法接收跨网传输");
  observer_.markPath(transferId, TransferPath::p2p);
  observer_.markPhase(transferId, TransferPhase::connecting);
  InboxUploadTasks* tasks = &api;
  std::function<QCoro::Task<InboxUploadTask>(std::int64_t)> create = [tasks, device, sha256, fileName, policy, size,
                                                                      mime](std::int64_t sourceFolder) {
    return tasks->startInboxUpload(device, sha256, fileName, policy, size, mime, sourceFolder);
  };
  QCoro::Task<QString> pulling = pulls_.pull(localPath, device, cancellation, std::move(create));
  const QString stored = co_await pulling;
  observer_.progress(transferId, size);
  co_return stored;
}

}  // namespace velmora
