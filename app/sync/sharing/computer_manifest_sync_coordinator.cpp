#include "sync/sharing/computer_manifest_sync_coordinator.h"

#include "core/app_log.h"

namespace velmora {

ComputerManifestSyncCoordinator::ComputerManifestSyncCoordinator(ComputerManifestScanner& scanner,
                                                                 ComputerManifestSyncGateway& gateway,
                                                                 GenerationSource generations)
    : scanner_(scanner), gateway_(gateway), generations_(std::move(generations)) {}

ComputerManifestSyncException ComputerManifestSyncCoordinator::classify(const QString& errorText) {
  const QString text = errorText.toLower();
  auto has = [&text](const char* word) { return text.contains(QLatin1String(word)); };
  ComputerSyncStatus status = ComputerSyncStatus::failed;
  if (has("permission") || has("authorized") || has("no such file") || has("input/output") || has("not found")) {
    status = ComputerSyncStatus::unavailable;
  }
  QString message = QStringLiteral("目录同步失败，请稍后重试");
  if (has("permission") || has("authorized")) {
    message = QStringLiteral("文件夹授权已失效，请重新选择目录");
  } else if (has("socket") || has("connection") || has("timeout")) {
    message = QStringLiteral("同步网络中断，请稍后重试");
  } else if (has("no such file") || has("not found")) {
    message = QStringLiteral("磁盘或文件夹不可用，请检查磁盘是否已连接");
  }
  return ComputerManifestSyncException(status, message);
}

QCoro::Task<void> ComputerManifestSyncCoordinator::sync(SharedFolder folder, QString deviceId, QString localId,
                                                        ProgressHandler onProgress) {
  if (!operations_.empty()) {
    throw ComputerManifestSyncException(ComputerSyncStatus::failed, QStringLiteral("该文件夹正在同步"));
  }
  auto operation = std::make_shared<Operation>();
  operations_[localId] = operation;
  const QString generation = generations_();
  bool begun = false;
  enum class End { done, cancelled, known, other } end = End::done;
  std::optional<ComputerManifestSyncException> known;
  QString otherText;
  try {
    co_await run(folder, deviceId, localId, generation, operation, onProgress, begun);
  } catch (const ComputerManifestSyncCancelled&) {
    end = End::cancelled;
  } catch (const ComputerManifestSyncException& e) {
    end = End::known;
    known = e;
  } catch (const std::exception& e) {
    end = End::other;
    otherText = QString::fromUtf8(e.what());
  } catch (...) {
    end = End::other;
  }
  auto it = operations_.find(localId);
  if (it != operations_.end() && it->second == operation) operations_.erase(it);
  if (end == End::done) co_return;
  if (end == End::cancelled) {
    if (begun) {
      try {
        co_await gateway_.abortManifestSync(deviceId, generation, localId);
      } catch (const std::exception& e) {
        AppLog::info(log_category::kSharing, std::string("manifest abort failed: ") + e.what());
      }
    }
    throw ComputerManifestSyncCancelled();
  }
  if (end == End::known) throw *known;
  throw classify(otherText);
}

QCoro::Task<void> ComputerManifestSyncCoordinator::run(SharedFolder folder, QString deviceId, QString localId,
                                                       QString generation, std::shared_ptr<Operation> operation,
                                                       ProgressHandler onProgress, bool& begun) {
  auto report = [&onProgress](ComputerSyncProgress progress) {
    if (onProgress) onProgress(progress);
  };
  auto check = [&operation] {
    if (operation->cancelled) throw ComputerManifestSyncCancelled();
  };
  report({});
  ComputerManifestScanner::ProgressHandler onScan = [onProgress](const ComputerScanProgress& scan) {
    ComputerSyncProgress progress;
    progress.status =
        scan.status == ComputerScanStatus::failed ? ComputerSyncStatus::failed : ComputerSyncStatus::scanning;
    progress.scanned = progress.total = scan.scannedItems;
    progress.error = scan.error;
    if (onProgress) onProgress(progress);
  };
  ComputerManifest manifest = co_await scanner_.scan(folder.path, onScan);
  check();
  const std::int64_t count = static_cast<std::int64_t>(manifest.files.size());
  const QString hash = QString::fromStdString(manifest.hash());
  const bool unchanged =
      co_await gateway_.beginManifestSync(deviceId, generation, count, localId, hash, manifest.totalBytes);
  begun = !unchanged;
  check();
  ComputerSyncProgress progress;
  progress.scanned = progress.total = count;
  progress.totalBytes = manifest.totalBytes;
  if (unchanged) {
    progress.status = ComputerSyncStatus::unchanged;
    report(progress);
    co_return;
  }
  for (std::size_t at = 0; at < manifest.files.size(); at += kBatchSize) {
    check();
    const std::size_t end = std::min(manifest.files.size(), at + kBatchSize);
    std::vector<ComputerFilePayload> slice(manifest.files.begin() + static_cast<std::ptrdiff_t>(at),
                                           manifest.files.begin() + static_cast<std::ptrdiff_t>(end));
    co_await gateway_.uploadManifestBatch(deviceId, std::move(slice), generation, localId);
    progress.status = ComputerSyncStatus::uploading;
    progress.uploaded = static_cast<std::int64_t>(end);
    report(progress);
  }
  progress.status = ComputerSyncStatus::committing;
  report(progress);
  check();
  co_await gateway_.commitManifestSync(deviceId, generation, localId);
  progress.status = ComputerSyncStatus::ready;
  report(progress);
}

void ComputerManifestSyncCoordinator::cancel(const QString& localId) {
  auto it = operations_.find(localId);
  if (it == operations_.end()) return;
  it->second->cancelled = true;
  scanner_.cancel();
}

}  // namespace velmora
