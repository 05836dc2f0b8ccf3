#include "application/pool/shared_pool_controller.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "application/session/assistant_realtime_gateway.h"
#include "application/sharing/catalog_sync_coordinator.h"
#include "core/async.h"
#include "core/off_thread.h"
#include "files/remote_files_failure.h"
#include "files/safe_file_system.h"
#include "files/shared_transfer_names.h"

namespace velmora {

namespace {

QString childPath(const QString& parent, const QString& name) {
  return parent.isEmpty() ? name : parent + QLatin1Char('/') + name;
}

QDateTime modifiedAt(const struct statx& status) {
  const qint64 ms = static_cast<qint64>(status.stx_mtime.tv_sec) * 1000 + status.stx_mtime.tv_nsec / 1'000'000;
  return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

QString refreshFailureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RemoteFilesFailure& f) {
    return QString::fromUtf8(f.what());
  } catch (...) {
    return QString::fromUtf8(SharedPoolController::kLoadFailed);
  }
}

}  // namespace

SharedPoolController::SharedPoolController(CatalogSyncCoordinator& catalog, SharedPoolCopy* copy, ApiGetter api,
                                           DeviceGetter thisDevice, MoveDispositionGetter moveDisposition,
                                           RealtimeEventGateway& realtime, Clock& clock, SharedFileResolver resolver,
                                           QObject* parent)
    : QObject(parent),
      catalog_(catalog),
      copy_(copy),
      api_(std::move(api)),
      thisDevice_(std::move(thisDevice)),
      moveDisposition_(std::move(moveDisposition)),
      realtime_(realtime),
      clock_(clock),
      resolver_(std::move(resolver)) {
  refreshTimer_ = clock_.createTimer([this] { detach(refresh(true)); });
  debounceTimer_ = clock_.createTimer([this] { detach(refresh(true)); });
}

SharedPoolController::~SharedPoolController() {
  // Work still running sees this first, also when a cancellation below resumes it at once.
  *alive_ = false;
  disposed_ = true;
  close();
}

void SharedPoolController::notify() {
  if (!disposed_) emit changed();
}

void SharedPoolController::open() {
  if (!opened_) {
    opened_ = true;
    catalogConnection_ = connect(&catalog_, &CatalogSyncCoordinator::changed, this, [this] { localChanged(); });
    eventSubscription_ = realtime_.events().listen([this](const RealtimeEvent& event) {
      if (event.type == QLatin1String(kSharedChangedEvent)) schedule();
    });
    connectionSubscription_ = realtime_.connectionStates().listen([this](const RealtimeConnectionState& state) {
      if (state == RealtimeConnectionState::connected) schedule();
    });
    refreshTimer_->start(kPeriodicRefresh, true);
  }
  detach(refresh(false));
}

void SharedPoolController::close() {
  if (!opened_) return;
  opened_ = false;
  ++generation_;
  refreshTimer_->stop();
  debounceTimer_->stop();
  refreshPending_ = false;
  loading_ = false;
  disconnect(catalogConnection_);
  eventSubscription_.cancel();
  connectionSubscription_.cancel();
  // Forgotten before they fire: a task their cancellation resumes at once already sees it is
  // no longer the current one.
  RemoteFileToken refreshing = std::exchange(refreshCancel_, nullptr);
  RemoteFileToken listing = std::exchange(folderCancel_, nullptr);
  if (refreshing) refreshing->cancel();
  if (listing) listing->cancel();
}

void SharedPoolController::reset() {
  close();
  path_.clear();
  devices_.clear();
  entries_.clear();
  query_.clear();
  message_.clear();
  error_.reset();
  loading_ = false;
}

void SharedPoolController::dispose() {
  close();
  disposed_ = true;
}

void SharedPoolController::schedule() {
  debounceTimer_->stop();
  debounceTimer_->start(kDebounce, false);
}

QCoro::Task<void> SharedPoolController::refresh(bool silent) {
  if (!opened_) co_return;
  if (refreshCancel_) {
    refreshPending_ = true;
    co_return;
  }
  auto cancel = std::make_shared<RemoteFileCancellation>();
  refreshCancel_ = cancel;
  auto alive = alive_;
  if (!silent) {
    loading_ = true;
    notify();
    if (!*alive) co_return;
  }
  const auto stillCurrent = [&] { return *alive && refreshCancel_ == cancel && !cancel->isCancelled(); };
  std::exception_ptr failure;
  try {
    std::shared_ptr<RemoteFilesGateway> api = api_ ? api_() : nullptr;
    if (!api) throw RemoteFilesFailure(kLoadFailed);
    std::vector<SharedDeviceFiles> listed = co_await api->sharedItems(cancel);
    if (!stillCurrent()) co_return;
    devices_ = std::move(listed);
    error_.reset();
    if (!path_.empty()) {
      if (!hasRoot(path_.front())) {
        co_await goTo(0);
      } else {
        co_await readFolder(false);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!stillCurrent()) co_return;
  if (failure) error_ = refreshFailureText(failure);
  refreshCancel_.reset();
  loading_ = false;
  notify();
  if (!*alive) co_return;
  if (refreshPending_) {
    refreshPending_ = false;
    schedule();
  }
}

bool SharedPoolController::hasRoot(const SharedPoolItem& item) const {
  if (!item.share) {
    for (const SharedDeviceFiles& device : devices_) {
      if (device.device.computerId != item.device.computerId) continue;
      for (const RemoteComputerFolder& folder : device.folders)
        if (folder.folderId == item.folder.folderId) return true;
    }
    return false;
  }
  for (const SharedFolder& share : catalog_.folders())
    if (share.localId == item.share->localId && share.path == item.share->path) return true;
  return false;
}

QCoro::Task<void> SharedPoolController::readFolder(bool clear) {
  const std::optional<SharedPoolItem> folder = current();
  if (!folder) co_return;
  auto cancel = std::make_shared<RemoteFileCancellation>();
  if (RemoteFileToken previous = std::exchange(folderCancel_, cancel)) previous->cancel();
  auto alive = alive_;
  if (!*alive || folderCancel_ != cancel) co_return;  // a resumed listing moved on meanwhile
  if (clear) {
    entries_.clear();
    notify();
    if (!*alive) co_return;
  }
  std::vector<RemoteComputerFileEntry> listed;
  bool failed = false;
  try {
    if (folder->share) {
      listed = co_await readLocal(*folder, cancel);
    } else {
      std::shared_ptr<RemoteFilesGateway> api = api_ ? api_() : nullptr;
      if (!api) throw RemoteFilesFailure(kFolderFailed);
      listed = co_await api->files(folder->device.computerId, folder->folder.folderId, folder->relativePath(), cancel);
    }
  } catch (...) {
    failed = true;
  }
  // Navigation, a newer listing or close took over: nothing of this one is shown.
  if (!*alive || folderCancel_ != cancel || cancel->isCancelled()) co_return;
  folderCancel_.reset();
  if (failed) {
    error_ = QString::fromUtf8(kFolderFailed);
    notify();
    co_return;
  }
  std::vector<SharedPoolItem> entries;
  entries.reserve(listed.size());
  for (RemoteComputerFileEntry& entry : listed)
    entries.push_back(SharedPoolItem{folder->device, folder->folder, std::move(entry), folder->share});
  entries_ = std::move(entries);
  error_.reset();
  notify();
}

QCoro::Task<std::vector<RemoteComputerFileEntry>> SharedPoolController::readLocal(SharedPoolItem folder,
                                                                                  RemoteFileToken cancel) {
  // The walk reads the disk, so it runs off the UI thread; it owns copies of what it reads.
  SharedFileResolver resolver = resolver_;
  auto walk = [resolver, folder = std::move(folder), cancel] { return listLocalFolder(resolver, folder, *cancel); };
  std::vector<RemoteComputerFileEntry> listed = co_await offUiThread(std::move(walk));
  co_return listed;
}

std::vector<RemoteComputerFileEntry> SharedPoolController::listLocalFolder(const SharedFileResolver& resolver,
                                                                           const SharedPoolItem& folder,
                                                                           const RemoteFileCancellation& cancel) {
  if (!folder.share) throw RemoteFilesFailure(kFolderFailed);
  cancel.check();
  const std::optional<std::string> root =
      resolver.canonicalShare(folder.share->path.toStdString(), folder.share->entryKind);
  if (!root) throw RemoteFilesFailure(kFolderFailed);
  const QString parent = folder.relativePath();
  std::optional<SharedTransferDirectory> directory =
      openSharedTransferDirectory(*root, parent.toStdString(), false, O_RDONLY);
  if (!directory) throw RemoteFilesFailure(kFolderFailed);
  std::vector<safe_fs::DirectoryEntry> children;
  try {
    children = safe_fs::listDirectoryFd(directory->descriptor.get());
  } catch (const std::system_error&) {
    throw RemoteFilesFailure(kFolderFailed);
  }
  std::vector<RemoteComputerFileEntry> entries;
  entries.reserve(children.size());
  for (const safe_fs::DirectoryEntry& child : children) {
    cancel.check();
    const bool isDirectory = child.kind == safe_fs::EntryKind::directory;
    // Links are never listed, nor sockets, pipes and devices, which no transfer can carry.
    if (!isDirectory && child.kind != safe_fs::EntryKind::file) continue;
    if (!sharedTransferComponent(child.name)) continue;
    RemoteComputerFileEntry entry;
    entry.computerId = folder.device.computerId;
    entry.folderId = folder.folder.folderId;
    entry.name = QString::fromStdString(child.name);
    entry.relativePath = childPath(parent, entry.name);
    entry.parentPath = parent;
    entry.isDirectory = isDirectory;
    entry.size = isDirectory ? 0 : static_cast<std::int64_t>(child.status.stx_size);
    entry.modifiedAt = modifiedAt(child.status);
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(), [](const RemoteComputerFileEntry& a, const RemoteComputerFileEntry& b) {
    if (a.isDirectory != b.isDirectory) return a.isDirectory;
    const QString la = a.name.toLower();
    const QString lb = b.name.toLower();
    if (la != lb) return la < lb;
    return a.name < b.name;  // names equal but for case keep one order
  });
  return entries;
}

std::vector<SharedPoolGroup> SharedPoolController::makeGroups(bool filter) const {
  const RemoteComputerFileDevice me = thisDevice_ ? thisDevice_() : RemoteComputerFileDevice{};
  const SharedDeviceFiles* mine = nullptr;
  if (!me.deviceId.isEmpty()) {
    for (const SharedDeviceFiles& device : devices_) {
      if (device.device.deviceId == me.deviceId) {
        mine = &device;
        break;
      }
    }
  }
  std::vector<SharedPoolGroup> groups;
  if (me.online()) {
    SharedPoolGroup local{mine ? mine->device : me, {}, true};
    for (const SharedFolder& share : catalog_.folders()) {
      std::optional<RemoteComputerFolder> record;
      if (mine) {
        for (const RemoteComputerFolder& folder : mine->folders) {
          if (folder.localId == share.localId) {
            record = folder;
            break;
          }
        }
      }
      if (!record) {
        // Not published yet, or this computer is not in the listing: a record of our own.
        record.emplace();
        record->folderId = 0;
        record->computerId = me.computerId;
        record->name = share.name;
        record->localId = share.localId;
        record->entryKind = share.entryKind;
        record->fileCount = share.fileCount;
      }
      local.items.push_back(SharedPoolItem{local.device, std::move(*record), std::nullopt, share});
    }
    groups.push_back(std::move(local));
  }
  for (const SharedDeviceFiles& device : devices_) {
    if (device.device.deviceId == me.deviceId) continue;
    SharedPoolGroup group{device.device, {}, false};
    for (const RemoteComputerFolder& folder : device.folders)
      group.items.push_back(SharedPoolItem{device.device, folder, std::nullopt, std::nullopt});
    groups.push_back(std::move(group));
  }
  if (filter) {
    for (SharedPoolGroup& group : groups)
      std::erase_if(group.items, [this](const SharedPoolItem& item) { return !matches(item); });
  }
  return groups;
}

bool SharedPoolController::matches(const SharedPoolItem& item) const {
  const QString wanted = query_.trimmed().toLower();
  return wanted.isEmpty() || item.name().toLower().contains(wanted);
}

std::vector<SharedPoolItem> SharedPoolController::children() const {
  std::vector<SharedPoolItem> shown;
  for (const SharedPoolItem& item : entries_)
    if (matches(item)) shown.push_back(item);
  return shown;
}

std::optional<SharedPoolItem> SharedPoolController::current() const {
  if (path_.empty()) return std::nullopt;
  return path_.back();
}

std::vector<RemoteComputerFileDevice> SharedPoolController::inboxQuickDevices() const {
  const QString own = thisDevice_ ? thisDevice_().deviceId : QString();
  std::vector<RemoteComputerFileDevice> quick;
  for (const SharedDeviceFiles& device : devices_)
    if (device.folders.empty() && device.device.online() && device.device.deviceId != own)
      quick.push_back(device.device);
  return quick;
}

QCoro::Task<void> SharedPoolController::goTo(int depth) {
  if (depth < 0 || static_cast<std::size_t>(depth) > path_.size()) co_return;
  if (RemoteFileToken running = std::exchange(folderCancel_, nullptr)) running->cancel();
  auto alive = alive_;
  if (!*alive) co_return;
  path_.resize(static_cast<std::size_t>(depth));
  entries_.clear();
  query_.clear();
  notify();
  if (!*alive || depth == 0) co_return;
  co_await readFolder(true);
}

QCoro::Task<void> SharedPoolController::enter(SharedPoolItem item) {
  if (!item.directory()) {
    if (item.local()) {
      QCoro::Task<void> opening = openLocal(std::move(item));
      co_await opening;
    } else {
      std::function<QCoro::Task<QString>()> opening = [this, item] { return openRemote(item); };
      co_await action(std::move(opening));
    }
    co_return;
  }
  path_.push_back(std::move(item));
  query_.clear();
  co_await readFolder(true);
}

void SharedPoolController::localChanged() {
  if (!path_.empty() && path_.front().share && !hasRoot(path_.front())) {
    detach(goTo(0));
    return;
  }
  notify();
}

void SharedPoolController::search(const QString& text) {
  query_ = text;
  notify();
}

void SharedPoolController::setGrid(bool grid) {
  grid_ = grid;
  notify();
}

void SharedPoolController::setPolicy(RemoteTransferConflictPolicy policy) {
  policy_ = policy;
  notify();
}

MoveDisposition SharedPoolController::moveDisposition() const {
  return moveDisposition_ ? moveDisposition_() : MoveDisposition::trash;
}

SharedMediaKind SharedPoolController::mediaKind(const SharedPoolItem& item) const {
  const std::optional<RemoteComputerFileEntry> file = item.file();
  return sharedMediaKindOf(item.name(), file ? file->mimeType : QString());
}

std::vector<SharedPoolItem> SharedPoolController::adjacentImages(const SharedPoolItem& item) const {
  std::vector<SharedPoolItem> source;
  if (path_.empty()) {
    for (const SharedPoolGroup& group : allGroups())
      if (group.device.computerId == item.device.computerId)
        source.insert(source.end(), group.items.begin(), group.items.end());
  } else {
    source = entries_;
  }
  std::vector<SharedPoolItem> images;
  bool found = false;
  const QString key = item.key();
  for (SharedPoolItem& candidate : source) {
    if (candidate.directory() || candidate.share || mediaKind(candidate) != SharedMediaKind::image) continue;
    if (candidate.key() == key) found = true;
    images.push_back(std::move(candidate));
  }
  if (found) return images;
  return {item};
}

}  // namespace velmora
