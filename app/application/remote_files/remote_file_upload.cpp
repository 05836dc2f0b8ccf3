#include "application/remote_files/remote_file_upload.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>

#include "application/inbox/inbox_file_sender.h"
#include "application/lan/lan_file_download.h"
#include "application/lan/lan_reachability_cache.h"
#include "application/remote_files/share_upload_roads.h"
#include "application/transfers/transfer_observer.h"
#include "files/linux_archive_file.h"
#include "files/remote_files_failure.h"
#include "files/shared_path_policy.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

std::string hostOf(const QString& url) {
  const std::string uri = lanUri(url);
  const std::size_t start = uri.find("://");
  if (start == std::string::npos) return {};
  std::string rest = uri.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const std::size_t at = rest.rfind('@');
  if (at != std::string::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') return rest.substr(1, rest.find(']') - 1);
  return rest.substr(0, rest.find(':'));
}

// The file the path names once its links are followed, with its facts.
LanFileStatus uploadFacts(const QString& localPath, fs::path& resolved) {
  std::error_code error;
  const fs::path given(localPath.toStdString());
  if (!given.is_absolute() || !fs::is_regular_file(given, error) || error) throw RemoteFilesFailure("请选择普通文件");
  resolved = fs::canonical(given, error);
  try {
    if (error) throw RemoteFilesFailure("所选文件已移除或不可读取");
    return LanFileStatus{fs::file_type::regular, LinuxArchiveFile::pathStamp(resolved, false)};
  } catch (...) {
    throw RemoteFilesFailure("所选文件已移除或不可读取");
  }
}

}  // namespace

QCoro::Task<QString> RemoteFileUpload::run(RemoteFileToken cancellation, std::shared_ptr<RemoteFilesGateway> api,
                                           QString transferId, QString localPath, RemoteTransferConflictPolicy policy,
                                           ShareCopyTarget target) {
  cancellation->check();
  const QString fileName = QString::fromStdString(fs::path(localPath.toStdString()).filename().string());
  const bool pathsAllowed =
      SharedPathPolicy::allows(fileName.toStdString()) &&
      (target.destinationPath.isEmpty() || SharedPathPolicy::allows(target.destinationPath.toStdString()));
  if (!pathsAllowed) throw RemoteFilesFailure("文件名或目标目录不能用于共享上传");
  fs::path resolved;
  const LanFileStatus facts = uploadFacts(localPath, resolved);
  const std::int64_t size = facts.stamp.size;
  if (size > kMaxBytes) throw RemoteFilesFailure("当前局域网直传单文件上限 16 GiB");
  observer_.progress(transferId, 0, {.totalBytes = size, .totalFiles = std::nullopt, .files = std::nullopt});
  observer_.markPhase(transferId, TransferPhase::connecting);
  const QString contentType = InboxFileSender::contentType(fileName);
  const int generation = co_await reachability_.refresh();
  cancellation->check();

  const RemoteComputerFileDevice& device = target.device;
  std::int64_t taskId = 0;
  bool sending = false;
  bool relayed = false;
  QString uploadUrl;
  std::exception_ptr failure;
  try {
    if (device.pullUpload &&
        (device.lanBaseUrl.isEmpty() || reachability_.skip(device.computerId, device.lanBaseUrl))) {
      relayed = true;
      QCoro::Task<QString> relaying = fallback_.run(cancellation, api, transferId, localPath, policy, target);
      QString stored = co_await relaying;
      co_return stored;
    }
    QCoro::Task<RemoteUploadSlot> creating = api->createUpload(device.computerId, target.destinationPath, fileName,
                                                               size, target.folder.folderId, contentType, policy);
    const RemoteUploadSlot slot = co_await creating;
    taskId = slot.id;
    cancellation->check();
    if (slot.id <= 0 || slot.url.isEmpty()) throw RemoteUploadUnavailable("没有可用的局域网上传地址");
    observer_.markPhase(transferId, TransferPhase::transferring);
    uploadUrl = slot.url;
    observer_.markLanEndpoint(transferId, QString::fromStdString(hostOf(slot.url)));
    TransferObserver* observer = &observer_;
    std::function<void(std::int64_t)> onSent = [observer, transferId](std::int64_t sent) {
      if (sent > 0) observer->markFirstByte(transferId);
      observer->progress(transferId, sent);
    };
    const QString type = slot.mimeType.isEmpty() ? contentType : slot.mimeType;
    sending = true;
    QCoro::Task<QString> putting = lan_.run(cancellation, QString::fromStdString(resolved.string()), fileName, facts,
                                            type, std::move(onSent), slot.url);
    const QString stored = co_await putting;
    observer_.progress(transferId, size);
    reachability_.accessible(device.computerId, device.lanBaseUrl);
    co_return stored;
  } catch (...) {
    failure = std::current_exception();
  }

  bool unavailable = false;
  bool connect = false;
  std::optional<std::string> message;
  try {
    std::rethrow_exception(failure);
  } catch (const RemoteUploadConnectFailure&) {
    unavailable = !relayed;
    connect = true;
    if (relayed) message = QString::fromUtf8(ShareUploadFallback::kNoPull).toStdString();
  } catch (const RemoteUploadUnavailable& known) {
    unavailable = !relayed;
    if (relayed) message = known.what();
  } catch (const RemoteFileCancelled&) {
  } catch (const RemoteFilesFailure& known) {
    message = known.what();
  } catch (...) {
    message = "文件无法读取或在传输中发生变化";
    failure = std::make_exception_ptr(RemoteFilesFailure(*message));
  }
  if (unavailable) {
    if (connect && sending && !cancellation->isCancelled())
      reachability_.failed(device.computerId, device.lanBaseUrl, generation, uploadUrl);
    if (taskId > 0) {
      try {
        QCoro::Task<void> cancelling = api->cancelUpload(taskId);
        co_await cancelling;
      } catch (...) {
      }
    }
    cancellation->check();
    QCoro::Task<QString> relaying = fallback_.run(cancellation, api, transferId, localPath, policy, target);
    QString stored = co_await relaying;
    co_return stored;
  }
  const bool cancelled = cancellation->isCancelled() || isCancellation(failure);
  if (taskId > 0) {
    try {
      if (cancelled) {
        QCoro::Task<void> cancelling = api->cancelUpload(taskId);
        co_await cancelling;
      } else {
        QCoro::Task<void> failing = api->failUpload(taskId, QString::fromStdString(message.value_or("")));
        co_await failing;
      }
    } catch (...) {
    }
  }
  if (cancelled) throw RemoteFileCancelled();
  std::rethrow_exception(failure);
}

}  // namespace velmora
