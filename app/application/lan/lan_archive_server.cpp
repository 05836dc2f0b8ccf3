#include "application/lan/lan_archive_server.h"

#include <exception>

#include "application/lan/lan_worker.h"
#include "files/remote_files_failure.h"
#include "files/shared_transfer_names.h"
#include "transport/http/http_server.h"

namespace velmora {

LanArchiveServer::LanArchiveServer(const SharedFileResolver& resolver, FolderLookup folders, UploadHandler uploads,
                                   TransferObserver& observer, Clock& clock)
    : resolver_(resolver),
      folders_(std::move(folders)),
      uploads_(std::move(uploads)),
      observer_(observer),
      clock_(clock) {}

QCoro::Task<void> LanArchiveServer::archiveReply(HttpResponse& response, int status, std::optional<QString> rejection) {
  response.setStatus(status);
  response.setHeader("cache-control", "private, no-store");
  if (rejection) response.setHeader("x-archive-rejection", rejection->toUtf8());
  response.setContentLength(0);
  co_await response.close();
}

QCoro::Task<void> LanArchiveServer::handle(HttpRequest& request, HttpResponse& response, QString transferId,
                                           QString key, std::function<bool()> stillCurrent) {
  const bool read = request.path() == QStringLiteral("/archive");
  const QByteArray expected = read ? "GET" : "POST";
  if (request.method() != expected) {
    response.setHeader("allow", expected);
    co_await archiveReply(response, 405);
    co_return;
  }
  const QString ticketText = request.queryValue(QStringLiteral("ticket")).value_or(QString());
  const std::optional<LanArchiveTicket> ticket =
      LanArchiveTicket::verify(ticketText.toStdString(), key.toStdString(),
                               read ? LanArchiveMode::read : LanArchiveMode::write, clock_.now().toMSecsSinceEpoch());
  if (!ticket || !stillCurrent()) {
    co_await archiveReply(response, 401);
    co_return;
  }
  request.trustConnection();
  std::optional<SharedFolder> folder;
  const QString folderId = ticket->inbox ? QString() : QString::fromStdString(ticket->folderLocalId);
  if (!ticket->inbox) {
    folder = folders_(folderId);
    if (!folder || folder->isFile()) {
      co_await archiveReply(response, 404);
      co_return;
    }
  }
  if (jobs_.size() >= kMaxJobs) {
    co_await archiveReply(response, 503);
    co_return;
  }

  // Admission: counted and entered in one step.
  auto cancellation = std::make_shared<RemoteFileCancellation>();
  jobs_[transferId] = Job{cancellation, folderId};
  FolderLookup lookup = folders_;
  const std::optional<QString> folderPath = folder ? std::optional<QString>(folder->path) : std::nullopt;
  auto watch = clock_.createTimer([cancellation, stillCurrent, lookup, folderId, folderPath] {
    if (cancellation->isCancelled()) return;
    bool keep = stillCurrent();
    if (keep && folderPath) {
      const std::optional<SharedFolder> now = lookup(folderId);
      keep = now && now->path == *folderPath;
    }
    if (!keep) cancellation->cancel();
  });
  watch->start(kWatchInterval, true);
  auto limit = clock_.createTimer([cancellation] { cancellation->cancel(); });
  limit->start(kJobLimit, false);
  HttpResponse* reply = &response;
  const auto cut = cancellation->addListener([reply] { reply->setDeadline(std::chrono::milliseconds(0)); });
  response.onEnd([cancellation](bool error) {
    if (error) cancellation->cancel();
  });

  std::exception_ptr failure;
  try {
    if (!read) {
      if (uploads_) {
        co_await uploads_(request, response, *ticket, folder, cancellation);
      } else {
        co_await archiveReply(response, 503);
      }
    } else {
      co_await provide(request, response, transferId, *folder, *ticket, cancellation);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  watch->stop();
  limit->stop();
  cancellation->removeListener(cut);
  jobs_.erase(transferId);
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> LanArchiveServer::provide(HttpRequest& request, HttpResponse& response, QString transferId,
                                            SharedFolder folder, LanArchiveTicket ticket,
                                            std::shared_ptr<RemoteFileCancellation> cancellation) {
  (void)request;
  const std::optional<std::string> root = resolver_.canonicalShare(folder.path.toStdString(), folder.entryKind);
  std::optional<SharedTransferDirectory> directory =
      root ? openSharedTransferDirectory(*root, ticket.prefix, false, O_RDONLY) : std::nullopt;
  if (!directory) {
    co_await archiveReply(response, 404);
    co_return;
  }

  bool bodyStarted = false;
  std::exception_ptr failure;
  try {
    cancellation->throwIfCancelled();
    SharedArchivePlan plan = co_await scanArchive(std::move(*directory), ticket.limits, cancellation);
    cancellation->throwIfCancelled();

    QString name = folder.name;
    if (!ticket.prefix.empty()) {
      const QString prefix = QString::fromStdString(ticket.prefix);
      name = prefix.section('/', -1);
    }
    std::function<void()> cancelTransfer = [cancellation] { cancellation->cancel(); };
    observer_.start(name, cancelTransfer, TransferPath::lan, transferId,
                    {.role = TransferRole::provide, .totalBytes = plan.byteCount});
    observer_.markLanEndpoint(transferId, response.peerAddress());
    observer_.markPhase(transferId, TransferPhase::transferring);
    observer_.progress(transferId, 0, {.totalBytes = std::nullopt, .totalFiles = plan.fileCount, .files = 0});
    response.setStatus(200);
    response.setHeader("content-type", "application/vnd.velmora.vmar");
    response.setHeader("cache-control", "private, no-store");
    response.setHeader("x-archive-bytes", QByteArray::number(static_cast<qlonglong>(plan.byteCount)));
    response.setHeader("x-archive-files", QByteArray::number(static_cast<qlonglong>(plan.fileCount)));

    TransferObserver* observer = &observer_;
    HttpResponse* reply = &response;
    std::function<QCoro::Task<void>(QByteArray)> output = [cancellation, observer, reply, transferId,
                                                           &bodyStarted](QByteArray chunk) -> QCoro::Task<void> {
      cancellation->throwIfCancelled();
      bodyStarted = true;
      observer->markFirstByte(transferId);
      co_await reply->write(std::move(chunk));
      co_await reply->flush(kFlushTimeout);
    };
    std::function<void(std::int64_t, std::int64_t)> progress = [observer, transferId](std::int64_t files,
                                                                                      std::int64_t bytes) {
      observer->progress(transferId, bytes, {.totalBytes = std::nullopt, .totalFiles = std::nullopt, .files = files});
    };
    const ArchiveSummary summary = co_await sendArchiveBody(std::move(plan), cancellation, progress, output);
    cancellation->throwIfCancelled();
    co_await response.close();
    observer_.progress(transferId, summary.bytes,
                       {.totalBytes = std::nullopt, .totalFiles = summary.files, .files = summary.files});
    observer_.finish(transferId);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (cancellation->isCancelled() || isCancellation(failure)) {
      observer_.cancel(transferId, QStringLiteral("目录传输已取消"));
    } else {
      QString message = QStringLiteral("目录直传中断");
      bool overLimit = false;
      try {
        std::rethrow_exception(failure);
      } catch (const SharedArchiveLimit& limit) {
        overLimit = true;
        message = QString::fromUtf8(limit.what());
      } catch (const RemoteFilesFailure& known) {
        message = QString::fromUtf8(known.what());
      } catch (...) {
      }
      observer_.fail(transferId, message);
      if (!bodyStarted && !response.headSent()) co_await archiveReply(response, overLimit ? 413 : 422);
    }
  }
  co_await response.close();
}

void LanArchiveServer::cancelMatching(const std::function<bool(const Job&)>& matches) {
  std::vector<std::shared_ptr<RemoteFileCancellation>> tokens;
  for (const auto& [id, job] : jobs_)
    if (matches(job)) tokens.push_back(job.cancel);
  for (const auto& token : tokens)
    if (!token->isCancelled()) token->cancel();
}

void LanArchiveServer::cancelAll() {
  cancelMatching([](const Job&) { return true; });
}

void LanArchiveServer::cancelFolder(const QString& folderLocalId) {
  cancelMatching([&](const Job& job) { return job.folder == folderLocalId; });
}

}  // namespace velmora
