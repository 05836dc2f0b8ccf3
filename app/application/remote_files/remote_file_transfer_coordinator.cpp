#include "application/remote_files/remote_file_transfer_coordinator.h"

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <QDir>

#include "application/inbox/inbox_file_roads.h"
#include "application/inbox/inbox_file_sender.h"
#include "application/lan/lan_reachability_cache.h"
#include "application/remote_files/remote_download_preferences.h"
#include "application/remote_files/remote_file_download_road.h"
#include "application/remote_files/remote_file_upload.h"
#include "application/remote_files/remote_transfer_queue.h"
#include "application/remote_files/share_upload_roads.h"
#include "application/transfers/transfer_observer.h"
#include "core/async.h"
#include "files/compact_json.h"
#include "files/lan_sha256.h"
#include "files/remote_download_targets.h"
#include "files/remote_files_failure.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCancelled = "已取消";
constexpr const char* kFileSystem = "无法读取或保存文件，请检查路径和权限";
constexpr const char* kUploadFailed = "上传失败，请确认两台电脑在同一局域网且对方在线";
constexpr const char* kDownloadFailed = "下载失败，请检查目标电脑和网络后重试";

QString lastComponent(const QString& path) {
  const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
  return slash < 0 ? path : path.mid(slash + 1);
}

// What the activity list says of a failed transfer.
QString failureText(const std::exception_ptr& failure, TransferRole role) {
  try {
    std::rethrow_exception(failure);
  } catch (const RemoteFilesFailure& known) {
    return QString::fromUtf8(known.what());
  } catch (const std::system_error&) {
    return QString::fromUtf8(kFileSystem);
  } catch (...) {
  }
  return QString::fromUtf8(role == TransferRole::download ? kDownloadFailed : kUploadFailed);
}

}  // namespace

// Everything the running transfers use; they hold it, so the coordinator may go first.
struct RemoteFileTransferCoordinator::Core {
  using Task = std::function<QCoro::Task<QString>(QString id, std::shared_ptr<RemoteFilesGateway>, RemoteFileToken)>;

  ApiGetter api;
  std::function<QString()> scope;
  TransferObserver* observer = nullptr;
  std::function<QCoro::Task<QString>()> downloadFolder;
  std::function<bool(const QString&)> reveal;
  LanReachabilityCache* reachability = nullptr;
  std::unique_ptr<RemoteFileDownloadRoad> downloadRoad;
  OutboundFileSources* sources = nullptr;
  ShareUploadStatus* uploadStatus = nullptr;
  std::unique_ptr<RemoteTransferQueue> queue;
  std::unique_ptr<ShareUploadFallback> fallback;
  std::unique_ptr<RemoteFileUpload> uploadRoad;
  std::unique_ptr<SharedInboxPullRoad> pulls;
  std::unique_ptr<InboxFileSender> inbox;
  std::map<QString, RemoteFileToken> active;
  int generation = 0;

  struct Run {
    Task task;
    RemoteFileToken batch;
    QString identity;
    QString name;
    QString peerName;
    std::function<void(std::shared_ptr<Core>)> retry;
    TransferRole role = TransferRole::download;
    bool transitory = false;
    std::int64_t totalBytes = 0;
  };

  static QCoro::Task<std::optional<QString>> run(std::shared_ptr<Core> self, Run run);
  static QCoro::Task<std::optional<QString>> execute(std::shared_ptr<Core> self, Run run, QString scope, int generation,
                                                     QString id, std::shared_ptr<RemoteFilesGateway> api,
                                                     RemoteFileToken cancellation);
  static QCoro::Task<std::optional<QString>> download(std::shared_ptr<Core> self, RemoteComputerFileDevice device,
                                                      RemoteComputerFileEntry entry, bool rename,
                                                      std::optional<QString> exactPath, DownloadOptions options);
  static QCoro::Task<std::optional<QString>> upload(std::shared_ptr<Core> self, RemoteComputerFileDevice device,
                                                    RemoteComputerFolder folder, QString destinationPath,
                                                    QString localPath, RemoteTransferConflictPolicy policy,
                                                    RemoteFileToken batch);
  static QCoro::Task<QString> fetch(std::shared_ptr<Core> self, QString id, std::shared_ptr<RemoteFilesGateway> api,
                                    RemoteFileToken cancellation, RemoteComputerFileDevice device,
                                    RemoteComputerFileEntry entry, bool rename, std::optional<QString> exactPath,
                                    QString name, QString source);
  static QCoro::Task<QString> sendInbox(std::shared_ptr<Core> self, QString id, std::shared_ptr<RemoteFilesGateway> api,
                                        RemoteFileToken cancellation, RemoteComputerFileDevice device,
                                        QString localPath, RemoteTransferConflictPolicy policy);
};

QCoro::Task<std::optional<QString>> RemoteFileTransferCoordinator::Core::run(std::shared_ptr<Core> self, Run run) {
  if (self->active.contains(run.identity) || (run.batch && run.batch->isCancelled())) co_return std::nullopt;
  const QString scope = self->scope();
  const int generation = self->generation;
  const QString id = QString::fromStdString(transferUuidV4());
  auto cancellation = std::make_shared<RemoteFileCancellation>();
  std::shared_ptr<RemoteFilesGateway> api = self->api();
  self->active[run.identity] = cancellation;
  RemoteFileCancellation::Remover unlisten;
  if (run.batch) unlisten = run.batch->listen([cancellation] { cancellation->cancel(); });
  const RemoteFileToken batch = run.batch;
  const QString identity = run.identity;

  std::optional<QString> result;
  std::function<QCoro::Task<std::optional<QString>>()> body = [self, run, scope, generation, id, api, cancellation] {
    return execute(self, run, scope, generation, id, api, cancellation);
  };
  try {
    QCoro::Task<std::optional<QString>> queued = self->queue->run<std::optional<QString>>(cancellation, body);
    result = co_await queued;
  } catch (...) {
    // Cancelled while waiting: no record was made.
    result = std::nullopt;
  }
  if (unlisten) unlisten();
  auto entry = self->active.find(identity);
  if (entry != self->active.end() && entry->second == cancellation) self->active.erase(entry);
  co_return result;
}

QCoro::Task<std::optional<QString>> RemoteFileTransferCoordinator::Core::execute(
    std::shared_ptr<Core> self, Run run, QString scope, int generation, QString id,
    std::shared_ptr<RemoteFilesGateway> api, RemoteFileToken cancellation) {
  std::function<void()> onRetry;
  if (!run.transitory && run.retry) {
    std::weak_ptr<Core> weak = self;
    auto retry = run.retry;
    onRetry = [weak, retry, scope, generation] {
      std::shared_ptr<Core> core = weak.lock();
      // Only within the same account and session run.
      if (!core || core->scope() != scope || core->generation != generation) return;
      retry(core);
    };
  }
  TransferStartOptions options;
  options.direction = run.role == TransferRole::download ? TransferDirection::incoming : TransferDirection::outgoing;
  options.onRetry = std::move(onRetry);
  options.peerName = run.peerName;
  options.role = run.role;
  options.totalBytes = run.totalBytes;
  self->observer->start(
      run.name, [cancellation] { cancellation->cancel(); }, TransferPath::lan, id, std::move(options));
  std::exception_ptr failure;
  try {
    QCoro::Task<QString> running = run.task(id, api, cancellation);
    const QString result = co_await running;
    if (self->generation != generation) {
      // Everything was ended meanwhile: never reported as finished, and no record left running.
      self->observer->cancel(id, QString::fromUtf8(kCancelled));
      co_return std::nullopt;
    }
    if (run.role == TransferRole::download) {
      std::optional<QString> localPath;
      if (!run.transitory) localPath = result;
      self->observer->finish(id, lastComponent(result), localPath);
    } else {
      self->observer->finish(id, result);
    }
    co_return result;
  } catch (...) {
    failure = std::current_exception();
  }
  if (cancellation->isCancelled() || isCancellation(failure)) {
    self->observer->cancel(id, QString::fromUtf8(kCancelled));
  } else {
    self->observer->fail(id, failureText(failure, run.role));
  }
  co_return std::nullopt;
}

QCoro::Task<QString> RemoteFileTransferCoordinator::Core::fetch(
    std::shared_ptr<Core> self, QString id, std::shared_ptr<RemoteFilesGateway> api, RemoteFileToken cancellation,
    RemoteComputerFileDevice device, RemoteComputerFileEntry entry, bool rename, std::optional<QString> exactPath,
    QString name, QString source) {
  fs::path local;
  if (exactPath) {
    local = fs::path(exactPath->toStdString());
    // A folder in the way is a file-system failure whatever road would have met it.
    std::error_code error;
    if (fs::is_directory(fs::symlink_status(local, error)))
      throw fs::filesystem_error("download target", local, std::make_error_code(std::errc::is_a_directory));
  } else {
    QCoro::Task<QString> resolving = self->downloadFolder();
    const QString folder = co_await resolving;
    // No folder at all: never a name relative to wherever the program runs.
    if (folder.isEmpty() || !QDir::isAbsolutePath(folder))
      throw RemoteFilesFailure(RemoteDownloadPreferences::kNoDefault);
    local = fs::path(folder.toStdString()) / name.toStdString();
  }
  const bool exact = exactPath ? !rename : false;
  if (!self->downloadRoad) throw std::runtime_error("no download road");
  QCoro::Task<fs::path> running =
      self->downloadRoad->run(cancellation, entry, api, id, local, exact, source, device.lanBaseUrl);
  const fs::path done = co_await running;
  co_return QString::fromStdString(done.string());
}

QCoro::Task<std::optional<QString>> RemoteFileTransferCoordinator::Core::download(
    std::shared_ptr<Core> self, RemoteComputerFileDevice device, RemoteComputerFileEntry entry, bool rename,
    std::optional<QString> exactPath, DownloadOptions options) {
  const QString scope = self->scope();
  if (scope.isEmpty() || entry.isDirectory || entry.size < 0 || device.computerId != entry.computerId)
    co_return std::nullopt;
  const QString name = QString::fromStdString(remoteDownloadName(entry.relativePath.toStdString()));
  const QString source = identity({scope, entry.computerId, entry.folderId, entry.relativePath});
  IdentityPart target;
  if (exactPath) target = *exactPath;
  const QString id = identity({QStringLiteral("download"), source, target});
  Run run;
  run.task = [self, device, entry, rename, exactPath, name, source](
                 QString observerId, std::shared_ptr<RemoteFilesGateway> api, RemoteFileToken cancellation) {
    return fetch(self, observerId, api, cancellation, device, entry, rename, exactPath, name, source);
  };
  run.batch = options.batch;
  run.identity = id;
  run.name = name;
  run.peerName = device.name;
  run.retry = [device, entry, rename, exactPath](std::shared_ptr<Core> core) {
    detach(download(core, device, entry, rename, exactPath, {}));
  };
  run.role = TransferRole::download;
  run.transitory = options.transitory;
  run.totalBytes = entry.size;
  QCoro::Task<std::optional<QString>> running = Core::run(self, std::move(run));
  std::optional<QString> result = co_await running;
  co_return result;
}

QCoro::Task<std::optional<QString>> RemoteFileTransferCoordinator::Core::upload(
    std::shared_ptr<Core> self, RemoteComputerFileDevice device, RemoteComputerFolder folder, QString destinationPath,
    QString localPath, RemoteTransferConflictPolicy policy, RemoteFileToken batch) {
  const QString scope = self->scope();
  if (scope.isEmpty() || folder.computerId != device.computerId || folder.entryKind != SharedEntryKind::folder)
    co_return std::nullopt;
  Run run;
  run.identity =
      identity({QStringLiteral("upload"), scope, device.computerId, folder.folderId, destinationPath, localPath});
  ShareCopyTarget target{device, folder, destinationPath};
  run.task = [self, localPath, policy, target](QString observerId, std::shared_ptr<RemoteFilesGateway> api,
                                               RemoteFileToken cancellation) {
    return self->uploadRoad->run(cancellation, api, observerId, localPath, policy, target);
  };
  run.batch = batch;
  run.name = lastComponent(localPath);
  run.peerName = device.name;
  run.retry = [device, folder, destinationPath, localPath, policy](std::shared_ptr<Core> core) {
    detach(upload(core, device, folder, destinationPath, localPath, policy, nullptr));
  };
  run.role = TransferRole::upload;
  run.transitory = batch != nullptr;
  QCoro::Task<std::optional<QString>> running = Core::run(self, std::move(run));
  std::optional<QString> result = co_await running;
  co_return result;
}

QCoro::Task<QString> RemoteFileTransferCoordinator::Core::sendInbox(std::shared_ptr<Core> self, QString id,
                                                                    std::shared_ptr<RemoteFilesGateway> api,
                                                                    RemoteFileToken cancellation,
                                                                    RemoteComputerFileDevice device, QString localPath,
                                                                    RemoteTransferConflictPolicy policy) {
  RemoteInboxUploadTasks tasks(api);
  QCoro::Task<QString> sending = self->inbox->send(id, tasks, inboxPeerOf(device), localPath, policy, cancellation);
  QString stored = co_await sending;
  co_return stored;
}

RemoteFileTransferCoordinator::RemoteFileTransferCoordinator(Collaborators c) : core_(std::make_shared<Core>()) {
  Core& core = *core_;
  core.api = std::move(c.api);
  core.scope = std::move(c.scope);
  core.observer = c.observer;
  core.downloadFolder = std::move(c.downloadFolder);
  core.reveal = std::move(c.reveal);
  core.reachability = c.reachability;
  core.downloadRoad = std::move(c.download);
  core.sources = c.sources;
  core.uploadStatus = c.uploadStatus;
  core.queue = std::make_unique<RemoteTransferQueue>();
  core.fallback = std::make_unique<ShareUploadFallback>(c.uploadStatus, c.sources, *c.observer);
  core.uploadRoad = std::make_unique<RemoteFileUpload>(*c.reachability, *core.fallback, *c.observer, c.lan);
  core.pulls = std::make_unique<SharedInboxPullRoad>(c.sources, c.uploadStatus, core.api);
  core.inbox = std::make_unique<InboxFileSender>(*core.pulls, *c.reachability, *c.observer, c.lan);
}

RemoteFileTransferCoordinator::~RemoteFileTransferCoordinator() {
  // Whatever still runs ends without a report; the queue lets nothing wait any longer.
  ++core_->generation;
  core_->queue->dispose();
  const auto active = core_->active;
  for (const auto& [_, cancellation] : active) cancellation->cancel();
}

QCoro::Task<std::optional<QString>> RemoteFileTransferCoordinator::download(RemoteComputerFileDevice device,
                                                                            RemoteComputerFileEntry entry, bool rename,
                                                                            std::optional<QString> exactPath,
                                                                            DownloadOptions options) {
  return Core::download(core_, std::move(device), std::move(entry), rename, std::move(exactPath), std::move(options));
}

QCoro::Task<std::optional<QString>> RemoteFileTransferCoordinator::upload(RemoteComputerFileDevice device,
                                                                          RemoteComputerFolder folder,
                                                                          QString destinationPath, QString localPath,
                                                                          RemoteTransferConflictPolicy policy,
                                                                          RemoteFileToken batch) {
  return Core::upload(core_, std::move(device), std::move(folder), std::move(destinationPath), std::move(localPath),
                      policy, std::move(batch));
}

QCoro::Task<std::optional<QString>> RemoteFileTransferCoordinator::sendInboxFile(RemoteComputerFileDevice device,
                                                                                 QString localPath,
                                                                                 RemoteTransferConflictPolicy policy,
                                                                                 RemoteFileToken cancellation) {
  std::shared_ptr<Core> self = core_;
  const QString scope = self->scope();
  if (!device.canReceiveInbox() || scope.isEmpty()) co_return std::nullopt;
  Core::Run run;
  run.identity = identity({QStringLiteral("inbox"), scope, device.computerId, localPath});
  run.task = [self, device, localPath, policy](QString observerId, std::shared_ptr<RemoteFilesGateway> api,
                                               RemoteFileToken token) {
    return Core::sendInbox(self, observerId, api, token, device, localPath, policy);
  };
  run.batch = cancellation;
  run.name = lastComponent(localPath);
  run.peerName = device.name;
  run.role = TransferRole::upload;
  run.transitory = true;
  QCoro::Task<std::optional<QString>> running = Core::run(self, std::move(run));
  std::optional<QString> result = co_await running;
  co_return result;
}

QCoro::Task<QString> RemoteFileTransferCoordinator::createDirectory(ShareCopyTarget target, QString name,
                                                                    RemoteTransferConflictPolicy policy,
                                                                    RemoteFileToken cancellation) {
  std::shared_ptr<Core> self = core_;
  if (!target.device.pullUpload) throw RemoteFilesFailure("对方需要更新桌面助手才能保留空文件夹");
  if (!self->uploadStatus) throw RemoteFilesFailure(ShareUploadFallback::kNoPull);
  std::shared_ptr<RemoteFilesGateway> api = self->api();
  QCoro::Task<ShareUploadIntent> starting = api->startShareUpload(QString(), name, policy, 0, target, true);
  const ShareUploadIntent task = co_await starting;
  QCoro::Task<QString> waiting = waitForShareUpload(api, task, cancellation, *self->uploadStatus);
  QString stored = co_await waiting;
  co_return stored;
}

QCoro::Task<QString> RemoteFileTransferCoordinator::receivePull(RemoteComputerFileEntry entry, QString localPath,
                                                                QString transferId, RemoteFileToken cancellation) {
  std::shared_ptr<Core> self = core_;
  const QString source = identity({self->scope(), entry.computerId, entry.folderId});
  const fs::path target(localPath.toStdString());
  std::exception_ptr failure;
  try {
    if (!self->downloadRoad) throw RemoteFilesFailure(kDownloadFailed);
    QCoro::Task<fs::path> running =
        self->downloadRoad->run(cancellation, entry, self->api(), transferId, target, true, source, QString());
    const fs::path done = co_await running;
    co_return QString::fromStdString(done.string());
  } catch (...) {
    failure = std::current_exception();
  }
  // The pull's name is random and never resumed: resume data left beside it would stay for ever.
  try {
    RemoteDownloadPartial(target, source.toStdString()).clear();
  } catch (...) {
  }
  std::rethrow_exception(failure);
}

bool RemoteFileTransferCoordinator::reveal(const TransferObservation& observation) const {
  if (observation.phase != TransferPhase::ready || !observation.localPath || core_->scope().isEmpty() || !core_->reveal)
    return false;
  try {
    return core_->reveal(*observation.localPath);
  } catch (...) {
    return false;
  }
}

void RemoteFileTransferCoordinator::cancelAll() {
  Core& core = *core_;
  ++core.generation;
  core.reachability->clear();
  core.queue->cancelQueued();
  const auto active = core.active;
  for (const auto& [_, cancellation] : active) cancellation->cancel();
}

QCoro::Task<QString> RemoteFileTransferCoordinator::downloadDirectory() const {
  std::shared_ptr<Core> self = core_;
  QCoro::Task<QString> resolving = self->downloadFolder();
  QString folder = co_await resolving;
  co_return folder;
}

QString RemoteFileTransferCoordinator::identity(const std::vector<IdentityPart>& parts) {
  std::string json = "[";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) json += ',';
    if (const auto* text = std::get_if<QString>(&parts[i])) {
      compact_json::appendString(json, text->toStdString());
    } else if (const auto* number = std::get_if<std::int64_t>(&parts[i])) {
      compact_json::appendInt(json, *number);
    } else {
      json += "null";
    }
  }
  json += ']';
  LanSha256 sha(std::max<std::size_t>(json.size(), 1));
  sha.add(std::string_view(json));
  return QString::fromStdString(sha.finish());
}

RemoteTransferQueue& RemoteFileTransferCoordinator::queue() const { return *core_->queue; }
const RemoteFileTransferCoordinator::ApiGetter& RemoteFileTransferCoordinator::api() const { return core_->api; }
LanReachabilityCache& RemoteFileTransferCoordinator::reachability() const { return *core_->reachability; }
TransferObserver& RemoteFileTransferCoordinator::observer() const { return *core_->observer; }
OutboundFileSources* RemoteFileTransferCoordinator::outboundSources() const { return core_->sources; }
ShareUploadStatus* RemoteFileTransferCoordinator::uploadStatus() const { return core_->uploadStatus; }
std::size_t RemoteFileTransferCoordinator::activeCount() const { return core_->active.size(); }

}  // namespace velmora
