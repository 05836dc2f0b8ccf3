#include "application/sharing/catalog_sync_coordinator.h"

#include <sys/stat.h>

#include <QFileInfo>
#include <QSet>

#include "core/app_log.h"
#include "core/clock.h"
#include "data/session/local_session_store.h"
#include "files/shared_path_policy.h"

namespace velmora {

namespace {

const QString kPickFailed = QStringLiteral("无法访问所选项目，请重新选择");
const QString kOverlapsInbox = QStringLiteral("所选项目与默认接收目录重叠，请先在设置中换一个接收目录");
const QString kOverlapsShare = QStringLiteral("这个项目或其上级／子目录已在共享列表中");
const QString kRemoved = QStringLiteral("已停止共享，电脑中的原文件保留");
const QString kMovedAway = QStringLiteral("原位置的共享已移除");
const QString kRemoveFailed = QStringLiteral("移除失败，请稍后重试");
const QString kOpenFailed = QStringLiteral("无法打开此文件夹，请检查本地路径或重新授权");
const QString kUnavailable = QStringLiteral("文件夹不可用，请连接磁盘或重新授权");
const QString kSyncFailed = QStringLiteral("目录同步失败，请检查网络或文件夹权限");

bool sameObject(const QString& a, const QString& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.toStdString().c_str(), &sa) != 0 || ::stat(b.toStdString().c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

CatalogSyncCoordinator::CatalogSyncCoordinator(Collaborators collaborators, QObject* parent)
    : QObject(parent),
      c_(std::move(collaborators)),
      clock_(c_.clock ? *c_.clock : Clock::instance()),
      manifestSync_(scanner_, *c_.manifests, [] { return QString::fromStdString(randomUuidV4()); }) {}

CatalogSyncCoordinator::~CatalogSyncCoordinator() { *alive_ = false; }

void CatalogSyncCoordinator::notify() {
  if (!disposed_) emit changed();
}

void CatalogSyncCoordinator::dispose() {
  cancelStatusTimer();
  if (resyncTimer_) resyncTimer_->stop();
  disposed_ = true;
}

void CatalogSyncCoordinator::cancelStatusTimer() {
  if (statusTimer_) statusTimer_->stop();
}

void CatalogSyncCoordinator::setStatus(const QString& text, AssistantNoticeLevel level) {
  cancelStatusTimer();
  statusMessage_ = text;
  if (level == AssistantNoticeLevel::success || level == AssistantNoticeLevel::info) {
    if (!statusTimer_) statusTimer_ = clock_.createTimer([this] { clearStatus(); });
    statusTimer_->start(kStatusTimeout, false);
  }
  notify();
}

void CatalogSyncCoordinator::clearStatus() {
  cancelStatusTimer();
  if (statusMessage_.isEmpty()) return;
  statusMessage_.clear();
  notify();
}

std::vector<SharedFolder> CatalogSyncCoordinator::folders() const {
  std::vector<SharedFolder> out;
  for (const auto& record : folders_) out.push_back(*record);
  return out;
}

std::optional<SharedFolder> CatalogSyncCoordinator::folderById(const QString& localId) const {
  if (auto record = listed(localId)) return *record;
  return std::nullopt;
}

CatalogSyncCoordinator::Record CatalogSyncCoordinator::listed(const QString& localId) const {
  for (const auto& record : folders_) {
    if (record->localId == localId) return record;
  }
  return nullptr;
}

void CatalogSyncCoordinator::replace(const SharedFolder& record) {
  for (auto& entry : folders_) {
    if (entry->localId == record.localId) {
      entry = std::make_shared<const SharedFolder>(record);
      return;
    }
  }
}

bool CatalogSyncCoordinator::overlapsAnother(const SharedFolder& share) const {
  const std::filesystem::path mine(share.path.toStdString());
  for (const auto& other : folders_) {
    if (other->localId == share.localId || other->path.isEmpty()) continue;
    const std::filesystem::path theirs(other->path.toStdString());
    if (isWithin(theirs, mine) || isWithin(mine, theirs)) return true;
  }
  return false;
}

QCoro::Task<void> CatalogSyncCoordinator::saveList(AssistantScope scope) {
  co_await c_.catalog->save(scope, folders());
}

QCoro::Task<void> CatalogSyncCoordinator::delay(std::chrono::milliseconds wait) {
  Completer<> done;
  auto timer = clock_.createTimer([done]() mutable { done.complete(); });
  timer->start(wait, false);
  co_await done;
}

QCoro::Task<void> CatalogSyncCoordinator::initialize(AssistantScope scope) {
  co_await stop();
  scope_ = scope;
  const int epoch = epoch_;
  std::vector<SharedFolder> loaded = co_await c_.catalog->load(scope);
  if (moved(epoch)) {
    co_await c_.catalog->release(scope, loaded);
    co_return;
  }
  for (auto& share : loaded) folders_.push_back(std::make_shared<const SharedFolder>(std::move(share)));
  notify();
}

QCoro::Task<void> CatalogSyncCoordinator::stop() {
  ++epoch_;
  if (resyncTimer_) resyncTimer_->stop();
  pendingResyncs_.clear();
  std::optional<AssistantScope> oldScope = scope_;
  std::vector<SharedFolder> oldList = folders();
  scope_.reset();
  if (syncingFolderId_) manifestSync_.cancel(*syncingFolderId_);
  folders_.clear();
  cancelStatusTimer();
  statusMessage_.clear();
  if (runningSync_) {
    Completer<> running = *runningSync_;
    try {
      co_await running;
    } catch (...) {
    }
  }
  if (oldScope) co_await c_.catalog->release(*oldScope, oldList);
  busy_ = false;
  syncingFolderId_.reset();
  notify();
}

QCoro::Task<void> CatalogSyncCoordinator::addFolder() {
  PickStep pick = [this](AssistantScope scope) { return c_.catalog->select(scope, std::nullopt); };
  co_await runAdd(pick, false);
}

QCoro::Task<void> CatalogSyncCoordinator::addFile() {
  PickStep pick = [this](AssistantScope scope) { return c_.catalog->pickFile(scope, std::nullopt); };
  co_await runAdd(pick, false);
}

QCoro::Task<void> CatalogSyncCoordinator::reauthorize(SharedFolder share) {
  PickStep pick = [this, share](AssistantScope scope) {
    return share.isFile() ? c_.catalog->pickFile(scope, share) : c_.catalog->select(scope, share);
  };
  co_await runAdd(pick, false);
}

QCoro::Task<void> CatalogSyncCoordinator::addPaths(QStringList paths) {
  paths.removeDuplicates();
  if (!scope_) co_return;
  const int epoch = epoch_;
  for (const QString& path : paths) {
    if (moved(epoch)) co_return;
    PickStep pick = [this, path](AssistantScope scope) -> QCoro::Task<std::optional<SharedFolder>> {
      SharedFolder record = co_await c_.catalog->authorize(scope, path, std::nullopt);
      co_return record;
    };
    co_await runAdd(pick, false);
  }
}

QCoro::Task<void> CatalogSyncCoordinator::addInboxItem(InboxItem item) {
  PickStep pick = [this, item](AssistantScope scope) { return inboxPick(scope, item); };
  co_await runAdd(pick, true);
}

QCoro::Task<std::optional<SharedFolder>> CatalogSyncCoordinator::inboxPick(AssistantScope scope, InboxItem item) {
  if (QString::fromStdString(scope.storageKey()) != item.account) co_return std::nullopt;
  if (!c_.acceptsArrival || !c_.acceptsArrival(item)) co_return std::nullopt;
  std::optional<SharedFolder> found;
  for (const auto& record : folders_) {
    if (!record->path.isEmpty() && (record->path == item.path || sameObject(record->path, item.path))) {
      found = *record;
      break;
    }
  }
  if (found && found->entryKind != item.kind) co_return std::nullopt;
  SharedFolder authorized = co_await c_.catalog->authorize(scope, found ? found->path : item.path, found);
  if (authorized.entryKind == item.kind && c_.acceptsArrival(item)) co_return authorized;
  if (!found) co_await c_.catalog->forget(scope, authorized);
  co_return std::nullopt;
}

QCoro::Task<void> CatalogSyncCoordinator::runAdd(PickStep pick, bool inbox) {
  if (!scope_ || busy_) co_return;
  std::weak_ptr<bool> alive = alive_;
  const int epoch = epoch_;
  const AssistantScope scope = *scope_;
  busy_ = true;
  notify();
  Record picked;
  bool failed = false;
  try {
    std::optional<SharedFolder> result = co_await pick(scope);
    if (alive.expired()) co_return;
    if (moved(epoch)) {
      if (result) {
        std::vector<SharedFolder> picks{*result};
        co_await c_.catalog->release(scope, picks);
      }
    } else if (result) {
      const bool permitted = !c_.permitsPublicShare || c_.permitsPublicShare(*result);
      if (!permitted) {
        const bool known = listed(result->localId) != nullptr;
        if (!known) co_await c_.catalog->forget(scope, *result);
        if (!moved(epoch)) setStatus(kOverlapsInbox, AssistantNoticeLevel::warning);
      } else if (!moved(epoch)) {
        if (!inbox && overlapsAnother(*result)) {
          co_await c_.catalog->forget(scope, *result);
          if (!moved(epoch)) setStatus(kOverlapsShare, AssistantNoticeLevel::warning);
        } else {
          std::erase_if(folders_, [&](const Record& r) { return r->localId == result->localId; });
          picked = std::make_shared<const SharedFolder>(*result);
          folders_.insert(folders_.begin(), picked);
          co_await saveList(scope);
          if (inbox && !picked->isFile() && !moved(epoch)) {
            try {
              co_await c_.folders->upsertFolder(QString::fromStdString(scope.deviceId()), *picked);
            } catch (const std::exception& e) {
              AppLog::info(log_category::kSharing, std::string("inbox folder record failed: ") + e.what());
            }
          }
        }
      }
    }
  } catch (...) {
    failed = true;
  }
  if (alive.expired()) co_return;
  if (failed && !moved(epoch)) setStatus(kPickFailed, AssistantNoticeLevel::error);
  if (moved(epoch)) co_return;
  busy_ = false;
  notify();
  if (!picked || listed(picked->localId) != picked) co_return;
  if (inbox && !picked->isFile()) {
    syncAfterUpload(*picked);
  } else {
    co_await syncFolder(*picked, !inbox);
  }
}

QCoro::Task<void> CatalogSyncCoordinator::removeFolder(SharedFolder share, bool movedAway) {
  if (!scope_ || busy_) co_return;
  Record current = listed(share.localId);
  if (!current || current->path != share.path) co_return;
  std::weak_ptr<bool> alive = alive_;
  const int epoch = epoch_;
  const AssistantScope scope = *scope_;
  busy_ = true;
  notify();
  bool failed = false;
  try {
    co_await c_.folders->deleteFolder(QString::fromStdString(scope.deviceId()), share.localId);
    if (!alive.expired() && !moved(epoch)) {
      std::erase_if(folders_, [&](const Record& r) { return r->localId == share.localId; });
      if (c_.cancelFolderTransfers) c_.cancelFolderTransfers(share.localId);
      co_await saveList(scope);
      co_await c_.catalog->forget(scope, share);
      if (!alive.expired() && !moved(epoch)) {
        setStatus(movedAway ? kMovedAway : kRemoved, AssistantNoticeLevel::success);
      }
    }
  } catch (...) {
    failed = true;
  }
  if (alive.expired() || moved(epoch)) co_return;
  if (failed) setStatus(kRemoveFailed, AssistantNoticeLevel::error);
  busy_ = false;
  notify();
}

QCoro::Task<void> CatalogSyncCoordinator::entryMoved(SharedFolder share, QString relativePath) {
  if (!relativePath.isEmpty()) {
    syncAfterUpload(share);
    co_return;
  }
  if (!scope_) co_return;
  const int epoch = epoch_;
  if (syncingFolderId_ == share.localId) cancelSync();
  for (int step = 0; step < 20 && busy_ && !moved(epoch); ++step) co_await delay(std::chrono::milliseconds(100));
  if (moved(epoch)) co_return;
  Record current = listed(share.localId);
  if (!current || current->path != share.path) co_return;
  if (busy_) throw std::runtime_error("Cannot update the shared catalog");
  co_await removeFolder(share, true);
  if (moved(epoch)) co_return;
  current = listed(share.localId);
  if (current && current->path == share.path) throw std::runtime_error("Cannot revoke the moved share");
}

QCoro::Task<void> CatalogSyncCoordinator::openFolder(SharedFolder share) {
  if (!scope_) co_return;
  Record current = listed(share.localId);
  if (!current || current->path != share.path) co_return;
  const int epoch = epoch_;
  bool opened = false;
  if (!share.path.isEmpty()) {
    const QString folder = share.isFile() ? QFileInfo(share.path).absolutePath() : share.path;
    struct stat info {};
    if (::stat(folder.toStdString().c_str(), &info) == 0 && S_ISDIR(info.st_mode) && !moved(epoch)) {
      opened = c_.reveal && c_.reveal(share.path, share.isFile());
    }
  }
  if (!opened && !moved(epoch)) setStatus(kOpenFailed, AssistantNoticeLevel::error);
}

QCoro::Task<FolderSyncOutcome> CatalogSyncCoordinator::syncFolder(SharedFolder share, bool refreshPresence) {
  if (!scope_ || busy_) co_return FolderSyncOutcome::cancelled;
  std::weak_ptr<bool> alive = alive_;
  busy_ = true;
  syncingFolderId_ = share.localId;
  cancelRequested_ = false;
  const int epoch = epoch_;
  Completer<> running;
  runningSync_ = running;
  notify();
  FolderSyncOutcome outcome = FolderSyncOutcome::failed;
  std::exception_ptr failure;
  try {
    outcome = co_await publish(share, refreshPresence, epoch);
  } catch (...) {
    failure = std::current_exception();
  }
  running.complete();
  if (alive.expired()) co_return outcome;
  runningSync_.reset();
  if (!moved(epoch)) {
    busy_ = false;
    syncingFolderId_.reset();
    notify();
  }
  if (failure) std::rethrow_exception(failure);
  co_return outcome;
}

QCoro::Task<FolderSyncOutcome> CatalogSyncCoordinator::publish(SharedFolder share, bool refreshPresence, int epoch) {
  std::weak_ptr<bool> alive = alive_;
  const AssistantScope scope = *scope_;
  const QString deviceId = QString::fromStdString(scope.deviceId());
  auto stillWanted = [&] {
    if (alive.expired() || moved(epoch) || cancelRequested_) throw ComputerManifestSyncCancelled();
  };
  enum class End { success, cancelled, manifest, other } end = End::success;
  FolderSyncOutcome outcome = FolderSyncOutcome::ready;
  std::optional<ComputerManifestSyncException> manifestFailure;
  try {
    bool reachable = !share.path.isEmpty();
    if (reachable) {
      reachable = share.isFile()
                      ? c_.resolver.canonicalShare(share.path.toStdString(), SharedEntryKind::file).has_value()
                      : c_.catalog->isAvailable(share.path);
    }
    if (!reachable) throw ComputerManifestSyncException(ComputerSyncStatus::unavailable, kUnavailable);
    stillWanted();
    if (refreshPresence && c_.heartbeat) {
      try {
        co_await c_.heartbeat();
      } catch (const ComputerManifestSyncException& e) {
        // Not a manifest failure: the generic message below applies.
        throw std::runtime_error(e.what());
      }
    }
    stillWanted();
    if (!share.isFile()) {
      co_await c_.folders->upsertFolder(deviceId, share);
      stillWanted();
      std::optional<ComputerSyncProgress> last;
      ComputerManifestSyncCoordinator::ProgressHandler onProgress = [&, share](const ComputerSyncProgress& p) {
        last = p;
        if (alive.expired() || moved(epoch)) return;
        SharedFolder::Changes changes;
        changes.syncStatus = QString::fromLatin1(toString(p.status));
        changes.syncError = QString();
        replace(share.copyWith(changes));
        cancelStatusTimer();
        if (p.status == ComputerSyncStatus::scanning) {
          statusMessage_ = QStringLiteral("正在扫描 %1 项").arg(p.scanned);
        } else if (p.status == ComputerSyncStatus::uploading) {
          statusMessage_ = QStringLiteral("正在同步 %1/%2 项").arg(p.uploaded).arg(p.total);
        } else if (p.status == ComputerSyncStatus::committing) {
          statusMessage_ = QStringLiteral("正在提交目录快照");
        }
        notify();
      };
      co_await manifestSync_.sync(share, deviceId, share.localId, onProgress);
      stillWanted();
      SharedFolder::Changes changes;
      changes.lastSyncedAt = QDateTime::currentDateTime();
      if (last) {
        changes.fileCount = last->total;
        changes.totalBytes = last->totalBytes;
      }
      changes.syncStatus = QStringLiteral("ready");
      changes.syncError = QString();
      changes.manifestLimited = false;
      const SharedFolder synced = share.copyWith(changes);
      replace(synced);
      co_await saveList(scope);
      stillWanted();
      // The record went out before the scan counted the folder (a new share: none): send the
      // counts again, or every device shows the old ones until the next sync.
      if (synced.fileCount != share.fileCount || synced.totalBytes != share.totalBytes) {
        co_await c_.folders->upsertFolder(deviceId, synced);
        stillWanted();
      }
      const bool unchanged = last && last->status == ComputerSyncStatus::unchanged;
      setStatus(unchanged ? QStringLiteral("目录没有变化") : QStringLiteral("目录已同步"),
                AssistantNoticeLevel::success);
      outcome = unchanged ? FolderSyncOutcome::unchanged : FolderSyncOutcome::ready;
    } else {
      if (!SharedPathPolicy::allows(share.name.toStdString())) throw std::runtime_error("share name refused");
      struct stat info {};
      if (::stat(share.path.toStdString().c_str(), &info) != 0) throw std::runtime_error("cannot read the file size");
      stillWanted();
      co_await c_.folders->publishFile(deviceId, share);
      stillWanted();
      SharedFolder::Changes changes;
      changes.lastSyncedAt = QDateTime::currentDateTime();
      changes.fileCount = 1;
      changes.totalBytes = static_cast<std::int64_t>(info.st_size);
      changes.syncStatus = QStringLiteral("ready");
      changes.syncError = QString();
      replace(share.copyWith(changes));
      setStatus(QStringLiteral("文件已共享"), AssistantNoticeLevel::success);
      outcome = FolderSyncOutcome::ready;
    }
  } catch (const ComputerManifestSyncCancelled&) {
    end = End::cancelled;
  } catch (const ComputerManifestSyncException& e) {
    end = End::manifest;
    manifestFailure = e;
  } catch (const std::exception& e) {
    end = End::other;
    AppLog::info(log_category::kSharing, std::string("share publication failed: ") + e.what());
  } catch (...) {
    end = End::other;
  }
  if (alive.expired()) co_return FolderSyncOutcome::cancelled;
  const bool sessionMoved = moved(epoch);
  SharedFolder::Changes changes;
  switch (end) {
    case End::success:
      break;
    case End::cancelled:
      outcome = FolderSyncOutcome::cancelled;
      if (!sessionMoved) {
        changes.syncStatus = QStringLiteral("cancelled");
        changes.syncError = QStringLiteral("同步已取消");
        replace(share.copyWith(changes));
        setStatus(QStringLiteral("同步已取消，保留上次目录"), AssistantNoticeLevel::info);
      }
      break;
    case End::manifest:
      outcome = FolderSyncOutcome::failed;
      if (!sessionMoved) {
        changes.syncStatus = QString::fromLatin1(toString(manifestFailure->status()));
        changes.syncError = manifestFailure->message();
        replace(share.copyWith(changes));
        setStatus(manifestFailure->message(), AssistantNoticeLevel::error);
      }
      break;
    case End::other:
      outcome = FolderSyncOutcome::failed;
      if (!sessionMoved) {
        changes.syncStatus = QStringLiteral("failed");
        changes.syncError = kSyncFailed;
        replace(share.copyWith(changes));
        setStatus(kSyncFailed, AssistantNoticeLevel::error);
      }
      break;
  }
  if (!sessionMoved) co_await saveList(scope);
  co_return outcome;
}

void CatalogSyncCoordinator::cancelSync() {
  if (!syncingFolderId_) return;
  cancelRequested_ = true;
  manifestSync_.cancel(*syncingFolderId_);
  cancelStatusTimer();
  statusMessage_ = QStringLiteral("正在取消同步");
  notify();
}

void CatalogSyncCoordinator::syncAfterUpload(const SharedFolder& share) {
  if (!scope_ || share.isFile()) return;
  bool found = false;
  for (auto& pending : pendingResyncs_) {
    if (pending.first == share.localId) {
      pending.second = share.path;
      found = true;
    }
  }
  if (!found) pendingResyncs_.emplace_back(share.localId, share.path);
  if (!resyncTimer_) {
    resyncTimer_ = clock_.createTimer([this] { detach(runResync()); });
  }
  resyncTimer_->start(kResyncDelay, false);
}

QCoro::Task<void> CatalogSyncCoordinator::runResync() {
  if (!scope_ || pendingResyncs_.empty()) co_return;
  if (busy_) {
    resyncTimer_->start(kResyncDelay, false);
    co_return;
  }
  std::weak_ptr<bool> alive = alive_;
  const int epoch = epoch_;
  auto [localId, path] = pendingResyncs_.front();
  pendingResyncs_.erase(pendingResyncs_.begin());
  Record current = listed(localId);
  if (current && current->path == path) {
    try {
      co_await syncFolder(*current, true);
    } catch (const std::exception& e) {
      AppLog::info(log_category::kSharing, std::string("re-sync failed: ") + e.what());
    }
  }
  if (alive.expired()) co_return;
  if (!moved(epoch) && !pendingResyncs_.empty()) resyncTimer_->start(kResyncDelay, false);
}

}  // namespace velmora
