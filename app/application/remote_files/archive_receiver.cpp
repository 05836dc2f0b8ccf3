#include "application/remote_files/archive_receiver.h"

#include "application/lan/lan_reachability_cache.h"
#include "application/transfers/transfer_observer.h"
#include "core/app_log.h"
#include "files/remote_files_failure.h"

namespace velmora {

namespace {

// A staging folder that cannot be removed now is removed by the next destination made in the
// same parent (no live lock holds it); the transfer's own outcome matters more.
void cleanQuietly(SharedArchiveDestination& staging) {
  try {
    staging.clean();
  } catch (const std::exception& error) {
    AppLog::write({log_category::kLan, "staging folder not removed", error.what()});
  }
}

enum class LanOutcome { fallback, fallbackAndMark, propagate };

LanOutcome classify(const std::exception_ptr& failure, QString& message) {
  try {
    std::rethrow_exception(failure);
  } catch (const LanArchiveConnectFailure& error) {
    message = QString::fromUtf8(error.what());
    return LanOutcome::fallbackAndMark;
  } catch (const LanArchiveUnavailable& error) {
    message = QString::fromUtf8(error.what());
  } catch (const LanConnectionFailure& error) {
    message = QString::fromUtf8(error.what());
  } catch (const SharedArchiveLimit& error) {
    message = QString::fromUtf8(error.what());
  } catch (const RemoteApiFailure& error) {
    message = QString::fromUtf8(error.what());
  } catch (...) {
    return LanOutcome::propagate;
  }
  return LanOutcome::fallback;
}

}  // namespace

QCoro::Task<std::optional<std::any>> ArchiveReceiver::receive(
    QString transferId, ArchiveReadTickets& api, ArchivePeer device, std::int64_t folderId, QString relativePath,
    std::filesystem::path destinationParent, std::shared_ptr<RemoteFileCancellation> cancellation, Counts totals,
    Counts progress, Commit commit, std::optional<std::int64_t> expectedBytes) {
  const int generation = co_await reachability_.refresh();
  cancellation->check();

  if (device.lanArchive && !reachability_.skip(device.computerId, device.lanBaseUrl)) {
    std::optional<QString> ticket;
    try {
      QCoro::Task<QString> asking = api.archiveReadTicket(device.computerId, folderId, relativePath, cancellation);
      ticket = co_await asking;
    } catch (const RemoteFilesFailure&) {
      // No ticket: the LAN road is skipped.
      if (cancellation->isCancelled()) throw RemoteFileCancelled();
    }
    if (ticket) {
      SharedArchiveDestination staging = SharedArchiveDestination::create(destinationParent);
      observer_.markPhase(transferId, TransferPhase::transferring);
      LanArchiveTransfer::DownloadProgress onProgress = [totals, progress](
                                                            std::int64_t files, std::int64_t bytes,
                                                            std::optional<LanArchiveTransfer::Totals> declared) {
        if (declared && totals) totals(declared->first, declared->second);
        if (progress) progress(files, bytes);
      };
      std::optional<ArchiveSummary> summary;
      std::exception_ptr failure;
      try {
        // Arguments are made before the await: g++ 12 may destroy temporaries of an await twice.
        QCoro::Task<ArchiveSummary> downloading =
            lan_.download(*ticket, staging.stagingDirectory().string(), cancellation, onProgress);
        summary = co_await downloading;
        reachability_.accessible(device.computerId, device.lanBaseUrl);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        QString message;
        const LanOutcome outcome = classify(failure, message);
        cleanQuietly(staging);
        if (outcome == LanOutcome::propagate) std::rethrow_exception(failure);
        if (outcome == LanOutcome::fallbackAndMark) {
          reachability_.failed(device.computerId, device.lanBaseUrl, generation, *ticket);
        }
        observer_.markLanFallback(transferId, message);
      } else {
        std::any result;
        try {
          if (expectedBytes && *expectedBytes != summary->bytes) {
            throw RemoteFileIntegrityFailure("源目录大小已经变化");
          }
          cancellation->check();
          QCoro::Task<std::any> committing = commit(staging, *summary);
          result = co_await committing;
        } catch (...) {
          failure = std::current_exception();
        }
        cleanQuietly(staging);  // a committed destination is left alone
        if (failure) std::rethrow_exception(failure);
        co_return result;
      }
    }
  }

  if (!device.p2pArchive || !p2p_) co_return std::nullopt;
  cancellation->check();
  observer_.markPath(transferId, TransferPath::p2p);
  observer_.markPhase(transferId, TransferPhase::connecting);
  auto staging = std::make_shared<SharedArchiveDestination>(SharedArchiveDestination::create(destinationParent));
  auto committed = std::make_shared<bool>(false);
  TransferObserver* observer = &observer_;
  P2PArchiveRoad::Request request;
  request.computerId = device.computerId;
  request.expectedBytes = expectedBytes;
  request.folderId = folderId;
  request.relativePath = relativePath;
  request.targetDirectory = staging->stagingDirectory();
  request.progress = progress;
  request.totals = [observer, transferId, totals](std::int64_t files, std::int64_t bytes) {
    observer->markPhase(transferId, TransferPhase::transferring);
    if (totals) totals(files, bytes);
  };
  request.commit = [staging, committed, commit](ArchiveSummary summary) -> QCoro::Task<std::any> {
    *committed = true;
    QCoro::Task<std::any> committing = commit(*staging, std::move(summary));
    std::any result = co_await committing;
    co_return result;
  };
  std::any result;
  std::exception_ptr failure;
  try {
    QCoro::Task<std::any> receiving = p2p_->receive(cancellation, std::move(request));
    result = co_await receiving;
  } catch (...) {
    failure = std::current_exception();
  }
  cleanQuietly(*staging);
  if (!failure) co_return result;
  try {
    std::rethrow_exception(failure);
  } catch (const RemoteP2PUnavailable&) {
    if (cancellation->isCancelled()) throw RemoteFileCancelled();
    if (*committed) throw;
  }
  co_return std::nullopt;
}

QCoro::Task<std::any> ArchiveReceiver::receivePull(QString transferId, ArchiveReadTickets& api,
                                                   ShareUploadArchiveSource source, std::filesystem::path target,
                                                   std::optional<std::int64_t> expectedBytes,
                                                   std::shared_ptr<RemoteFileCancellation> cancellation,
                                                   Commit commit) {
  // The source computer as the task names it: the LAN route only when it offers one.
  const ArchivePeer device{source.computer, source.lanBaseUrl, source.lanArchive && !source.lanBaseUrl.isEmpty(), true};
  TransferObserver* observer = &observer_;
  Counts onTotals = [observer, transferId](std::int64_t files, std::int64_t bytes) {
    TransferProgressOptions options;
    options.totalBytes = bytes;
    options.totalFiles = files;
    observer->progress(transferId, 0, options);
  };
  Counts onProgress = [observer, transferId, expectedBytes](std::int64_t files, std::int64_t bytes) {
    TransferProgressOptions options;
    options.files = files;
    options.totalBytes = expectedBytes;
    observer->progress(transferId, bytes, options);
  };
  QCoro::Task<std::optional<std::any>> receiving = receive(transferId, api, device, source.folder, QString(), target,
                                                           cancellation, onTotals, onProgress, commit, expectedBytes);
  std::optional<std::any> result = co_await receiving;
  if (!result) throw RemoteP2PUnavailable("跨网目录连接中断，可改用逐文件复制");
  co_return *result;
}

}  // namespace velmora
