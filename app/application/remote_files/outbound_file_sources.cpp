#include "application/remote_files/outbound_file_sources.h"

#include <algorithm>
#include <exception>
#include <sys/stat.h>
#include <utility>

#include "core/app_log.h"
#include "data/sharing/assistant_api_sharing.h"
#include "data/sharing/local_folder_catalog.h"
#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"

namespace velmora {

QCoro::Task<std::int64_t> RuntimeFilePublisher::publishFile(QString deviceId, SharedFolder share,
                                                            std::int64_t targetComputerId) {
  QCoro::Task<std::int64_t> publishing = api_().publishFile(std::move(deviceId), std::move(share), targetComputerId);
  const std::int64_t id = co_await publishing;
  co_return id;
}

QCoro::Task<std::int64_t> RuntimeFilePublisher::publishArchive(QString deviceId, SharedFolder share,
                                                               std::int64_t targetComputerId) {
  QCoro::Task<std::int64_t> publishing = api_().publishArchive(std::move(deviceId), std::move(share), targetComputerId);
  const std::int64_t id = co_await publishing;
  co_return id;
}

RuntimeOutboundFileSources::RuntimeOutboundFileSources(FolderCatalog& catalog, Removed onRemoved,
                                                       OutboundPublisher& publisher, Unpublish unpublish,
                                                       ScopeGetter scope)
    : catalog_(catalog),
      onRemoved_(std::move(onRemoved)),
      publisher_(publisher),
      unpublish_(std::move(unpublish)),
      scope_(std::move(scope)) {}

std::optional<std::string> RuntimeOutboundFileSources::currentKey() const {
  std::optional<AssistantScope> now = scope_ ? scope_() : std::nullopt;
  if (!now) return std::nullopt;
  return now->storageKey();
}

bool RuntimeOutboundFileSources::remove(const QString& localId) {
  auto it = std::find_if(active_.begin(), active_.end(),
                         [&](const SharedFolder& folder) { return folder.localId == localId; });
  if (it == active_.end()) return false;
  active_.erase(it);
  return true;
}

template <typename Result>
QCoro::Task<Result> RuntimeOutboundFileSources::withSource(QString path, RemoteFileToken cancellation,
                                                           std::function<QCoro::Task<Result>(std::int64_t)> body,
                                                           PublishStep publish) {
  std::optional<AssistantScope> signedIn = scope_ ? scope_() : std::nullopt;
  if (!signedIn || cancellation->isCancelled()) throw RemoteFileCancelled();
  const AssistantScope scope = *signedIn;
  const std::string key = scope.storageKey();
  const std::shared_ptr<bool> alive = alive_;
  QCoro::Task<SharedFolder> authorizing = catalog_.authorize(scope, path, std::nullopt);
  const SharedFolder folder = co_await authorizing;
  if (!*alive) throw RemoteFileCancelled();

  std::optional<Result> result;
  std::exception_ptr failure;
  try {
    cancellation->check();
    if (currentKey() != key) throw RemoteFileCancelled();
    // Served from here on, so the receiver can never learn of a source that is not served.
    active_.push_back(folder);
    QCoro::Task<std::int64_t> publishing = publish(scope, folder);
    const std::int64_t folderId = co_await publishing;
    if (!*alive) throw RemoteFileCancelled();
    cancellation->check();
    if (folderId < 1) throw RemoteFilesFailure(kNotRegistered);
    QCoro::Task<Result> transferring = body(folderId);
    result = co_await transferring;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) throw RemoteFileCancelled();

  if (remove(folder.localId) && onRemoved_) onRemoved_(folder.localId);
  // After a sign-out the record belongs to an account that is gone: nothing is deleted for it.
  if (currentKey() == key && unpublish_) {
    try {
      QCoro::Task<void> unpublishing = unpublish_(QString::fromStdString(scope.deviceId()), folder.localId);
      co_await unpublishing;
    } catch (...) {
      // The service keeps a stale record; the copy's outcome stands.
    }
    if (!*alive) throw RemoteFileCancelled();
  }
  try {
    QCoro::Task<void> forgetting = catalog_.forget(scope, folder);
    co_await forgetting;
  } catch (const std::exception& error) {
    // The copy's outcome is what the caller needs; a grant left behind is harmless.
    AppLog::info(log_category::kSharing, std::string("a temporary share was not forgotten: ") + error.what());
  }
  if (failure) std::rethrow_exception(failure);
  Result value = std::move(*result);
  co_return value;
}

QCoro::Task<QString> RuntimeOutboundFileSources::withFile(QString localPath, std::int64_t targetComputer,
                                                          RemoteFileToken cancellation,
                                                          std::function<QCoro::Task<QString>(std::int64_t)> body) {
  OutboundPublisher* publisher = &publisher_;
  PublishStep publish = [publisher, targetComputer](AssistantScope scope,
                                                    SharedFolder folder) -> QCoro::Task<std::int64_t> {
    struct stat info {};
    const std::string file = folder.path.toStdString();
    if (!folder.isFile() || ::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      throw RemoteFilesFailure(kFileUnreadable);
    }
    return publisher->publishFile(QString::fromStdString(scope.deviceId()), std::move(folder), targetComputer);
  };
  QCoro::Task<QString> running =
      withSource<QString>(std::move(localPath), std::move(cancellation), std::move(body), std::move(publish));
  QString stored = co_await running;
  co_return stored;
}

QCoro::Task<std::optional<QString>> RuntimeOutboundFileSources::withArchive(QString localFolder,
                                                                            std::int64_t targetComputer,
                                                                            std::int64_t files, std::int64_t bytes,
                                                                            RemoteFileToken cancellation,
                                                                            ArchiveBody body) {
  OutboundPublisher* publisher = &publisher_;
  PublishStep publish = [publisher, targetComputer, files, bytes](AssistantScope scope,
                                                                  SharedFolder folder) -> QCoro::Task<std::int64_t> {
    if (folder.isFile()) throw RemoteFilesFailure(kFolderUnreadable);
    SharedFolder::Changes counted;
    counted.fileCount = files;
    counted.totalBytes = bytes;
    return publisher->publishArchive(QString::fromStdString(scope.deviceId()), folder.copyWith(counted),
                                     targetComputer);
  };
  QCoro::Task<std::optional<QString>> running = withSource<std::optional<QString>>(
      std::move(localFolder), std::move(cancellation), std::move(body), std::move(publish));
  std::optional<QString> stored = co_await running;
  co_return stored;
}

void RuntimeOutboundFileSources::reset() {
  std::vector<QString> ids;
  for (const SharedFolder& folder : active_) ids.push_back(folder.localId);
  active_.clear();
  if (!onRemoved_) return;
  for (const QString& id : ids) onRemoved_(id);
}

}  // namespace velmora
