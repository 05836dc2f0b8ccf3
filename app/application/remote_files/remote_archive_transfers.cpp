#include "application/remote_files/remote_archive_transfers.h"

#include <QUrl>
#include <QUuid>

#include "application/lan/lan_reachability_cache.h"
#include "application/lan/lan_worker.h"
#include "application/p2p/p2p_wire_reader.h"
#include "application/p2p/remote_files_p2p_signaling.h"
#include "application/remote_files/remote_transfer_queue.h"
#include "application/transfers/transfer_observer.h"
#include "core/async.h"
#include "files/shared_transfer_names.h"

namespace velmora {

namespace {

constexpr const char* kCancelledReason = "目录传输已取消";
constexpr const char* kFailedFallback = "目录传输失败";
constexpr const char* kInboxRefused = "对方暂无法接收目录，请确认双方在线并更新助手";
constexpr const char* kReceiptUnknown = "目录上传确认暂不可用，请查看传输活动";
constexpr const char* kNoLanUpload = "服务器暂未提供局域网目录上传";
constexpr const char* kPullGaveUp = "跨网目录连接中断，可改用逐文件复制";

bool isFolderShareOf(const RemoteComputerFolder& folder, const RemoteComputerFileDevice& device) {
  return folder.computerId == device.computerId && folder.entryKind == SharedEntryKind::folder && !folder.file;
}

bool acceptablePath(const QString& path) {
  return path.isEmpty() || archivePath(path.toStdString(), RemoteArchiveTransfers::kMaxPathDepth);
}

ArchivePeer peerOf(const RemoteComputerFileDevice& device) {
  return ArchivePeer{device.computerId, device.lanBaseUrl, device.canUseLanArchive(), device.canUseP2PArchive()};
}

}  // namespace

QCoro::Task<QString> GatewayArchiveTickets::archiveReadTicket(std::int64_t computerId, std::int64_t folderId,
                                                              QString relativePath,
                                                              std::shared_ptr<RemoteFileCancellation> cancellation) {
  QCoro::Task<QString> asking = api_->archiveReadTicket(computerId, folderId, relativePath, cancellation);
  QString url = co_await asking;
  co_return url;
}

QCoro::Task<std::any> RemoteP2PArchiveRoad::receive(std::shared_ptr<RemoteFileCancellation> cancellation,
                                                    Request request) {
  auto signaling = std::make_shared<RemoteFilesP2PSignaling>(api_());
  auto result = std::make_shared<std::any>();
  auto commit = request.commit;
  // The folder is committed before the other side hears "received", so a session that breaks
  // afterwards leaves a complete folder behind.
  RemoteP2PArchive::Completion completion = [commit, result](ArchiveSummary summary) -> QCoro::Task<void> {
    QCoro::Task<std::any> committing = commit(std::move(summary));
    *result = co_await committing;
  };
  RemoteP2PTarget folder{request.computerId, request.folderId, request.relativePath};
  QCoro::Task<ArchiveSummary> receiving =
      archive_.receive(cancellation, signaling, folder, request.expectedBytes, request.targetDirectory, request.totals,
                       request.progress, completion);
  co_await receiving;
  co_return *result;
}

RemoteArchiveTransfers::RemoteArchiveTransfers(Collaborators c)
    : c_(std::move(c)),
      clock_(c_.clock ? *c_.clock : Clock::instance()),
      receiver_(c_.lan, c_.p2p, *c_.reachability, *c_.observer) {}

bool RemoteArchiveTransfers::canTry(const RemoteComputerFileDevice& device) {
  return device.canUseLanArchive() || device.canUseP2PArchive();
}

QString RemoteArchiveTransfers::start(TransferRole role, const QString& name, const RemoteComputerFileDevice& device,
                                      const std::shared_ptr<RemoteFileCancellation>& cancellation) {
  const QString id = QStringLiteral("archive-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
  std::weak_ptr<RemoteFileCancellation> weak = cancellation;
  TransferStartOptions options;
  options.direction = role == TransferRole::upload ? TransferDirection::outgoing : TransferDirection::incoming;
  options.role = role;
  options.peerName = device.name;  // another device's text: shown as plain text only
  c_.observer->start(
      name,
      [weak] {
        if (auto token = weak.lock()) token->cancel();
      },
      TransferPath::lan, id, options);
  const QUrl base(device.lanBaseUrl);
  c_.observer->markLanEndpoint(id, base.isValid() ? base.host() : QString());
  c_.observer->markPhase(id, TransferPhase::connecting);
  return id;
}

void RemoteArchiveTransfers::progress(const QString& id, std::int64_t files, std::int64_t bytes,
                                      std::optional<std::int64_t> totalBytes, std::optional<std::int64_t> totalFiles) {
  if (bytes > 0 || files > 0) c_.observer->markFirstByte(id);
  TransferProgressOptions options;
  options.totalBytes = totalBytes;
  options.totalFiles = totalFiles;
  options.files = files;
  c_.observer->progress(id, bytes, options);
}

void RemoteArchiveTransfers::reportError(const QString& id, const std::exception_ptr& failure,
                                         const RemoteFileCancellation& cancellation) {
  QString message = QString::fromUtf8(kFailedFallback);
  bool cancelled = cancellation.isCancelled();
  try {
    std::rethrow_exception(failure);
  } catch (const RemoteFileCancelled&) {
    cancelled = true;
  } catch (const RemoteFilesFailure& error) {
    message = QString::fromUtf8(error.what());
  } catch (...) {
  }
  if (cancelled) {
    c_.observer->cancel(id, QString::fromUtf8(kCancelledReason));
  } else {
    c_.observer->fail(id, message);
  }
}

QCoro::Task<std::optional<std::filesystem::path>> RemoteArchiveTransfers::download(
    std::shared_ptr<RemoteFilesGateway> api, RemoteComputerFileDevice device, RemoteComputerFolder folder,
    std::shared_ptr<RemoteFileCancellation> cancellation, QString folderName, std::filesystem::path destinationParent,
    RemoteTransferConflictPolicy policy, QString relativePath) {
  if (!canTry(device) || !isFolderShareOf(folder, device) || !archiveComponent(folderName.toStdString()) ||
      !acceptablePath(relativePath)) {
    co_return std::nullopt;
  }
  std::function<QCoro::Task<std::optional<std::filesystem::path>>()> task =
      [this, api, device, folder, cancellation, folderName, destinationParent, policy,
       relativePath]() -> QCoro::Task<std::optional<std::filesystem::path>> {
    const QString id = start(TransferRole::download, folderName, device, cancellation);
    struct Totals {
      std::optional<std::int64_t> files;
      std::optional<std::int64_t> bytes;
    };
    auto totals = std::make_shared<Totals>();
    ArchiveReceiver::Counts onTotals = [this, id, totals](std::int64_t files, std::int64_t bytes) {
      totals->files = files;
      totals->bytes = bytes;
      progress(id, 0, 0, bytes, files);
    };
    ArchiveReceiver::Counts onProgress = [this, id, totals](std::int64_t files, std::int64_t bytes) {
      if (totals->bytes) progress(id, files, bytes, totals->bytes, totals->files);
    };
    const std::string name = folderName.toStdString();
    ArchiveReceiver::Commit commit = [this, id, totals, name, policy, cancellation](
                                         SharedArchiveDestination& staged,
                                         ArchiveSummary summary) -> QCoro::Task<std::any> {
      std::filesystem::path committed = staged.commit(name, policy, *cancellation);
      progress(id, summary.files, summary.bytes, totals->bytes, totals->files);
      std::any result = committed;
      co_return result;
    };
    GatewayArchiveTickets tickets(api);
    std::optional<std::any> received;
    std::exception_ptr failure;
    try {
      QCoro::Task<std::optional<std::any>> receiving =
          receiver_.receive(id, tickets, peerOf(device), folder.folderId, relativePath, destinationParent, cancellation,
                            onTotals, onProgress, commit);
      received = co_await receiving;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      reportError(id, failure, *cancellation);
      std::rethrow_exception(failure);
    }
    if (!received) {
      c_.observer->cancel(id, QStringLiteral("改用逐文件下载"));
      co_return std::nullopt;
    }
    std::filesystem::path path = std::any_cast<std::filesystem::path>(*received);
    c_.observer->finish(id, QString::fromStdString(path.filename().string()), QString::fromStdString(path.string()));
    co_return path;
  };
  QCoro::Task<std::optional<std::filesystem::path>> running =
      c_.queue->run<std::optional<std::filesystem::path>>(cancellation, std::move(task));
  std::optional<std::filesystem::path> result = co_await running;
  co_return result;
}

QCoro::Task<std::optional<QString>> RemoteArchiveTransfers::upload(
    ShareCopyTarget target, std::filesystem::path localFolder, QString folderName, RemoteTransferConflictPolicy policy,
    std::shared_ptr<RemoteFileCancellation> cancellation) {
  if (!isFolderShareOf(target.folder, target.device)) co_return std::nullopt;
  RemoteComputerFileDevice device = target.device;
  std::optional<ShareCopyTarget> into = std::move(target);
  QCoro::Task<std::optional<QString>> sending = send(std::move(device), std::move(into), std::move(localFolder),
                                                     std::move(folderName), policy, std::move(cancellation));
  std::optional<QString> stored = co_await sending;
  co_return stored;
}

QCoro::Task<std::optional<QString>> RemoteArchiveTransfers::sendInbox(
    RemoteComputerFileDevice device, std::filesystem::path localFolder, QString folderName,
    RemoteTransferConflictPolicy policy, std::shared_ptr<RemoteFileCancellation> cancellation) {
  if (!device.canReceiveInbox()) co_return std::nullopt;
  std::optional<ShareCopyTarget> none;
  QCoro::Task<std::optional<QString>> sending =
      send(std::move(device), none, std::move(localFolder), std::move(folderName), policy, std::move(cancellation));
  std::optional<QString> stored = co_await sending;
  co_return stored;
}

// One folder send from the scan to its outcome.
struct RemoteArchiveTransfers::Send {
  std::shared_ptr<RemoteFilesGateway> api;
  RemoteComputerFileDevice device;
  std::optional<ShareCopyTarget> target;
  std::filesystem::path localFolder;
  QString folderName;
  RemoteTransferConflictPolicy policy = RemoteTransferConflictPolicy::ask;
  std::shared_ptr<RemoteFileCancellation> cancellation;
  QString id;
  SharedArchivePlan plan;
  int generation = 0;
  std::int64_t taskId = 0;
  QString taskUrl;
};

QCoro::Task<std::optional<QString>> RemoteArchiveTransfers::send(RemoteComputerFileDevice device,
                                                                 std::optional<ShareCopyTarget> target,
                                                                 std::filesystem::path localFolder, QString folderName,
                                                                 RemoteTransferConflictPolicy policy,
                                                                 std::shared_ptr<RemoteFileCancellation> cancellation) {
  auto s = std::make_shared<Send>();
  s->api = c_.api();
  const QString destination = target ? target->destinationPath : QString();
  if (!canTry(device) || !archiveComponent(folderName.toStdString()) || !acceptablePath(destination)) {
    co_return std::nullopt;
  }
  s->device = std::move(device);
  s->target = std::move(target);
  s->localFolder = std::move(localFolder);
  s->folderName = std::move(folderName);
  s->policy = policy;
  s->cancellation = cancellation;
  std::function<QCoro::Task<std::optional<QString>>()> task = [this, s]() { return sendAdmitted(s); };
  QCoro::Task<std::optional<QString>> running = c_.queue->run<std::optional<QString>>(cancellation, std::move(task));
  std::optional<QString> stored = co_await running;
  co_return stored;
}

QCoro::Task<std::optional<QString>> RemoteArchiveTransfers::sendAdmitted(std::shared_ptr<Send> s) {
  try {
    QCoro::Task<SharedArchivePlan> scanning = scanArchive(s->localFolder.string(), kLimits, s->cancellation);
    s->plan = co_await scanning;
  } catch (const SharedArchiveLimit&) {
    co_return std::nullopt;  // too big for one archive: file by file, no entry
  }
  s->id = start(TransferRole::upload, s->folderName, s->device, s->cancellation);
  std::exception_ptr failure;
  std::optional<QString> stored;
  try {
    progress(s->id, 0, 0, s->plan.byteCount, s->plan.fileCount);
    QCoro::Task<int> refreshing = c_.reachability->refresh();
    s->generation = co_await refreshing;
    s->cancellation->check();
    QCoro::Task<std::optional<QString>> lan = uploadLan(s);
    stored = co_await lan;
    if (!stored) {
      QCoro::Task<std::optional<QString>> pull = uploadPull(s);
      stored = co_await pull;
    }
    if (!stored && !s->target) throw RemoteFilesFailure(kInboxRefused);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    reportError(s->id, failure, *s->cancellation);
    std::rethrow_exception(failure);
  }
  if (!stored) {
    c_.observer->cancel(s->id, QStringLiteral("改用逐文件上传"));
    co_return std::nullopt;
  }
  progress(s->id, s->plan.fileCount, s->plan.byteCount, s->plan.byteCount, s->plan.fileCount);
  c_.observer->finish(s->id, *stored);
  co_return stored;
}

QCoro::Task<ShareUploadIntent> RemoteArchiveTransfers::startTask(std::shared_ptr<Send> s,
                                                                 std::optional<std::int64_t> sourceFolder) {
  if (!s->target) {
    QCoro::Task<ShareUploadIntent> starting = s->api->startInboxUpload(
        true, s->device, QString(), s->folderName, s->policy, s->plan.byteCount, QString(), sourceFolder);
    ShareUploadIntent task = co_await starting;
    co_return task;
  }
  QCoro::Task<ShareUploadIntent> starting =
      s->api->startArchive(*s->target, s->folderName, s->plan.byteCount, s->policy, sourceFolder);
  ShareUploadIntent task = co_await starting;
  co_return task;
}

QCoro::Task<std::optional<QString>> RemoteArchiveTransfers::uploadLan(std::shared_ptr<Send> s) {
  if (!s->device.canUseLanArchive() || c_.reachability->skip(s->device.computerId, s->device.lanBaseUrl)) {
    co_return std::nullopt;
  }
  ShareUploadIntent task;
  try {
    QCoro::Task<ShareUploadIntent> starting = startTask(s, std::nullopt);
    task = co_await starting;
  } catch (const RemoteFilesFailure&) {
    if (s->cancellation->isCancelled()) throw RemoteFileCancelled();
    co_return std::nullopt;
  }
  s->taskId = task.id;
  std::exception_ptr failure;
  try {
    s->cancellation->check();
    if (task.transport != QLatin1String("lan_archive") || task.uploadUrl.isEmpty()) {
      throw LanArchiveUnavailable(kNoLanUpload);
    }
    c_.observer->markPhase(s->id, TransferPhase::transferring);
    const QString id = s->id;
    const std::int64_t totalBytes = s->plan.byteCount;
    const std::int64_t totalFiles = s->plan.fileCount;
    LanArchiveTransfer::UploadProgress onProgress = [this, id, totalBytes, totalFiles](std::int64_t files,
                                                                                       std::int64_t bytes) {
      progress(id, files, bytes, totalBytes, totalFiles);
    };
    QCoro::Task<QString> uploading = c_.lan.upload(task.uploadUrl, s->plan, s->cancellation, onProgress);
    QString stored = co_await uploading;
    c_.reachability->accessible(s->device.computerId, s->device.lanBaseUrl);
    co_return stored;
  } catch (...) {
    failure = std::current_exception();
  }

  enum class Next { fallBack, readReceipt, abandon } next = Next::abandon;
  QString fallbackReason;
  try {
    std::rethrow_exception(failure);
  } catch (const LanArchiveConnectFailure& error) {
    c_.reachability->failed(s->device.computerId, s->device.lanBaseUrl, s->generation, task.uploadUrl);
    fallbackReason = QString::fromUtf8(error.what());
    next = Next::fallBack;
  } catch (const LanArchiveUnavailable& error) {
    fallbackReason = QString::fromUtf8(error.what());
    next = Next::fallBack;
  } catch (const LanArchiveReceiptUnknown&) {
    next = Next::readReceipt;
  } catch (...) {
    next = Next::abandon;
  }

  if (next == Next::abandon) {
    if (task.id > 0) {
      try {
        QCoro::Task<void> cancelling = s->api->cancelUpload(task.id);
        co_await cancelling;
      } catch (...) {
      }
    }
    std::rethrow_exception(failure);
  }
  if (next == Next::fallBack) {
    bool cancelled = false;
    try {
      QCoro::Task<void> cancelling = s->api->cancelUpload(task.id);
      co_await cancelling;
      cancelled = true;
    } catch (const RemoteFilesFailure&) {
      // The task may have completed meanwhile: its receipt tells.
    }
    if (cancelled) {
      c_.observer->markLanFallback(s->id, fallbackReason);
      co_return std::nullopt;
    }
  }
  QCoro::Task<std::optional<QString>> reading = readReceipt(s->api, task.id, s->cancellation);
  std::optional<QString> stored = co_await reading;
  if (!stored) throw LanArchiveReceiptUnknown(kReceiptUnknown);
  co_return stored;
}

QCoro::Task<std::optional<QString>> RemoteArchiveTransfers::uploadPull(std::shared_ptr<Send> s) {
  if (!s->device.canUseP2PArchive() || !s->device.pullUpload || !c_.outbound || !c_.uploadStatus) {
    co_return std::nullopt;
  }
  c_.observer->markPath(s->id, TransferPath::p2p);
  c_.observer->markPhase(s->id, TransferPhase::connecting);
  auto started = std::make_shared<bool>(false);
  OutboundFileSources::ArchiveBody body = [this, s,
                                           started](std::int64_t sourceFolder) -> QCoro::Task<std::optional<QString>> {
    QCoro::Task<ShareUploadIntent> starting = startTask(s, sourceFolder);
    ShareUploadIntent task = co_await starting;
    *started = true;
    if (task.id <= 0) throw LanArchiveReceiptUnknown(kReceiptUnknown);
    if (task.transport == QLatin1String("pull_archive")) {
      QCoro::Task<QString> waiting = waitForShareUpload(s->api, task, s->cancellation, *c_.uploadStatus);
      std::optional<QString> stored = co_await waiting;
      co_return stored;
    }
    bool cancelled = false;
    try {
      QCoro::Task<void> cancelling = s->api->cancelUpload(task.id);
      co_await cancelling;
      cancelled = true;
    } catch (const RemoteFilesFailure&) {
      // The receiver may have taken it meanwhile: its receipt tells.
    }
    if (cancelled) co_return std::nullopt;
    QCoro::Task<std::optional<QString>> reading = readReceipt(s->api, task.id, s->cancellation);
    std::optional<QString> stored = co_await reading;
    if (!stored) throw LanArchiveReceiptUnknown(kReceiptUnknown);
    co_return stored;
  };
  try {
    QCoro::Task<std::optional<QString>> offering =
        c_.outbound->withArchive(QString::fromStdString(s->plan.rootPath), s->device.computerId, s->plan.fileCount,
                                 s->plan.byteCount, s->cancellation, std::move(body));
    std::optional<QString> stored = co_await offering;
    co_return stored;
  } catch (const ShareUploadTerminal& error) {
    if (std::string_view(error.what()) != kPullGaveUp) throw;
  } catch (const RemoteApiFailure& error) {
    const std::optional<int> status = error.statusCode();
    const bool refused = status && (*status == 400 || *status == 403 || *status == 404 || *status == 409);
    if (*started || !refused) throw;
  } catch (const AssistantHttpFailure& error) {
    // Publishing the temporary source went wrong.
    if (s->cancellation->isCancelled()) throw RemoteFileCancelled();
    const std::optional<int> status = error.statusCode();
    if (*started || !status || (*status != 400 && *status != 409)) throw;
  }
  co_return std::nullopt;
}

QCoro::Task<void> RemoteArchiveTransfers::wait(std::chrono::milliseconds delay,
                                               std::shared_ptr<RemoteFileCancellation> cancellation) {
  Completer<> done;
  auto timer = clock_.createTimer([done]() mutable {
    if (!done.isCompleted()) done.complete();
  });
  const auto listener = cancellation->addListener([done]() mutable {
    if (!done.isCompleted()) done.complete();
  });
  timer->start(delay, false);
  co_await done;
  cancellation->removeListener(listener);
  cancellation->check();
}

QCoro::Task<std::optional<QString>> RemoteArchiveTransfers::readReceipt(
    std::shared_ptr<RemoteFilesGateway> api, std::int64_t uploadId,
    std::shared_ptr<RemoteFileCancellation> cancellation) {
  for (int attempt = 1; attempt <= kReceiptReads; ++attempt) {
    cancellation->check();
    try {
      QCoro::Task<ShareUploadIntent> reading = api->uploadStatus(uploadId, cancellation);
      const ShareUploadIntent task = co_await reading;
      if (task.status == QLatin1String("completed")) {
        std::optional<QString> name = task.storedName.isEmpty() ? task.fileName : task.storedName;
        co_return name;
      }
      if (task.status == QLatin1String("failed") || task.status == QLatin1String("expired") ||
          task.status == QLatin1String("cancelled")) {
        co_return std::nullopt;
      }
    } catch (const RemoteFileCancelled&) {
      throw;
    } catch (const RemoteFilesFailure&) {
      // No answer this time.
    }
    if (attempt < kReceiptReads) {
      QCoro::Task<void> waiting = wait(kReceiptInterval, cancellation);
      co_await waiting;
    }
  }
  co_return std::nullopt;
}

QCoro::Task<std::any> RemoteArchiveTransfers::receivePullErased(QString transferId, ShareUploadArchiveSource source,
                                                                std::filesystem::path target,
                                                                std::optional<std::int64_t> expectedBytes,
                                                                std::shared_ptr<RemoteFileCancellation> cancellation,
                                                                ArchiveReceiver::Commit commit) {
  GatewayArchiveTickets tickets(c_.api());  // the session's client at the time of the call
  QCoro::Task<std::any> receiving =
      receiver_.receivePull(std::move(transferId), tickets, std::move(source), std::move(target), expectedBytes,
                            std::move(cancellation), std::move(commit));
  std::any result = co_await receiving;
  co_return result;
}

}  // namespace velmora
