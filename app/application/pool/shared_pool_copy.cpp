#include "application/pool/shared_pool_copy.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <set>
#include <stdio.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include "application/remote_files/remote_archive_transfers.h"
#include "application/remote_files/remote_file_transfer_coordinator.h"
#include "application/remote_files/remote_transfer_queue.h"
#include "core/app_log.h"
#include "core/off_thread.h"
#include "files/local_tree_copy.h"
#include "files/remote_download_targets.h"
#include "files/remote_files_failure.h"
#include "files/safe_file_system.h"
#include "files/shared_transfer_names.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOtherShare = "请选择其他共享文件夹";
constexpr const char* kOtherInbox = "请选择其他电脑的接收目录";
constexpr const char* kNoLongerShared = "源项目已经停止共享";
constexpr const char* kNotPlain = "请选择普通文件或文件夹";
constexpr const char* kUnreadable = "源路径不可读取";
constexpr const char* kTargetUnavailable = "本机目标文件夹不可用";
constexpr const char* kOntoItself = "不能复制到项目所在的原位置";
constexpr const char* kFolderTaken = "目标已有同名文件夹";
constexpr const char* kFileTaken = "目标已有同名文件";
constexpr const char* kCopyUnfinished = "文件复制未完成，请查看传输活动";
constexpr const char* kSendUnfinished = "发送未完成，请查看传输活动";
constexpr const char* kSourceDownloadFailed = "源项目下载失败";
constexpr const char* kRelayReadFailed = "从来源设备读取文件失败";
constexpr const char* kRelayWriteFailed = "向目标设备复制失败";
constexpr const char* kStaleFile = "共享文件信息已失效，请刷新";

// Another thread's name may come between the reservation and the rename; this many tries.
constexpr int kRenameAttempts = 16;

std::string text(const QString& value) { return value.toStdString(); }
QString text(const fs::path& value) { return QString::fromStdString(value.string()); }

// "已复制「item」到「folder」" and the like.
QString doneText(const QString& verb, const QString& item, const QString& where) {
  return verb + QStringLiteral("「") + item + QStringLiteral("」到「") + where + QStringLiteral("」");
}

QString destinationChild(const QString& parent, const QString& name) {
  return parent.isEmpty() ? name : parent + QLatin1Char('/') + name;
}

// The cancellation failure when the token fired, else the failure named.
[[noreturn]] void unfinished(const RemoteFileToken& cancellation, const char* message) {
  if (cancellation && cancellation->isCancelled()) throw RemoteFileCancelled();
  throw RemoteFilesFailure(message);
}

[[noreturn]] void systemFailure(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

std::optional<SharedEntryKind> shippedKind(const fs::path& path) {
  const std::optional<safe_fs::EntryKind> kind = safe_fs::kindOf(path);
  if (kind == safe_fs::EntryKind::directory) return SharedEntryKind::folder;
  if (kind == safe_fs::EntryKind::file) return SharedEntryKind::file;
  return std::nullopt;
}

// A new folder prefix + unique suffix in the system's temporary folder (links resolved), 0700;
// removed with everything in it when this goes.
class TemporaryFolder {
 public:
  TemporaryFolder(const fs::path& base, const std::string& prefix) {
    std::string pattern = (fs::canonical(base) / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) systemFailure("create temporary folder");
    path_ = pattern;
  }
  ~TemporaryFolder() { removeTree(path_); }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const fs::path& path() const { return path_; }
  // Removes it now, on a worker: a relayed folder can hold thousands of files.
  QCoro::Task<void> remove() {
    const fs::path path = std::exchange(path_, fs::path());
    if (path.empty()) co_return;
    // Named: g++ 12 destroys a temporary awaited in place twice.
    QCoro::Task<void> removing = offUiThread([path] { removeTree(path); });
    co_await removing;
  }

 private:
  static void removeTree(const fs::path& path) {
    if (path.empty()) return;
    try {
      safe_fs::Descriptor parent(safe_fs::openDirectoryPath(path.parent_path(), O_PATH));
      if (parent) safe_fs::removeTreeAt(parent.get(), path.filename().string(), path);
    } catch (const std::exception& error) {
      AppLog::write({log_category::kLan, "temporary folder not removed", error.what()});
    }
  }
  fs::path path_;
};

// Runs `body` with a new temporary folder, then removes the folder with everything in it,
// after success and after failure alike.
QCoro::Task<void> withTemporaryFolder(fs::path base, std::string prefix,
                                      std::function<QCoro::Task<void>(fs::path)> body) {
  TemporaryFolder temporary(base, prefix);
  std::exception_ptr failure;
  try {
    QCoro::Task<void> running = body(temporary.path());
    co_await running;
  } catch (...) {
    failure = std::current_exception();
  }
  QCoro::Task<void> removing = temporary.remove();
  co_await removing;
  if (failure) std::rethrow_exception(failure);
}

// Removes a file when it goes (a relayed file, a staging file that was not committed).
struct RemovedFile {
  fs::path path;
  ~RemovedFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// The staging folder inside the parent, removed with its content unless it was renamed away.
struct StagingFolder {
  int parent = -1;
  std::string name;
  fs::path shown;
  ~StagingFolder() {
    try {
      if (!name.empty()) safe_fs::removeTreeAt(parent, name, shown);
    } catch (const std::exception& error) {
      AppLog::write({log_category::kLan, "staging folder not removed", error.what()});
    }
  }
};

bool renameExclusiveAt(int parent, const std::string& from, const std::string& to) {
  return ::renameat2(parent, from.c_str(), parent, to.c_str(), RENAME_NOREPLACE) == 0;
}

// Refuses a copy onto itself, into its own subtree or into the folder that holds it, by device
// and inode: names can differ (case, links resolved elsewhere) where the objects do not.
void refuseOwnPlace(const fs::path& source, int parentFd) {
  struct stat status {};
  if (::fstatat(AT_FDCWD, source.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) throw RemoteFilesFailure(kUnreadable);
  const safe_fs::Identity own{status.st_dev, status.st_ino};
  if (::stat(source.parent_path().c_str(), &status) != 0) throw RemoteFilesFailure(kUnreadable);
  const safe_fs::Identity holder{status.st_dev, status.st_ino};
  if (safe_fs::identityOf(parentFd) == holder || local_copy::directoryWithin(parentFd, own)) {
    throw RemoteFilesFailure(kOntoItself);
  }
}

void copyFolder(const fs::path& source, int parentFd, const fs::path& parent, RemoteTransferConflictPolicy policy,
                const RemoteFileCancellation& cancellation) {
  const std::string name = remoteDownloadName(source.filename().string());
  // Asked before the bytes move too: the rename below stays the one that decides.
  if (policy != RemoteTransferConflictPolicy::rename && safe_fs::identityAt(parentFd, name)) {
    throw RemoteFilesFailure(kFolderTaken);
  }
  StagingFolder staging{parentFd, {}, {}};
  for (;;) {
    const std::string candidate = std::string(SharedPoolCopy::kStagingFolderPrefix) + safe_fs::uniqueSuffix();
    if (::mkdirat(parentFd, candidate.c_str(), 0700) == 0) {
      staging.name = candidate;
      staging.shown = parent / candidate;
      break;
    }
    if (errno != EEXIST) systemFailure("create staging folder");
  }
  safe_fs::Descriptor from(safe_fs::openDirectoryPath(source, O_RDONLY));
  if (!from) throw RemoteFilesFailure(kUnreadable);
  safe_fs::Descriptor into(safe_fs::openDirectoryAt(parentFd, staging.name, false, O_RDONLY));
  if (!into) systemFailure("open staging folder");
  local_copy::copyTree(from.get(), into.get(), cancellation);
  // The folder appears under its name only with its content on disk.
  if (::syncfs(into.get()) != 0) systemFailure("flush");
  struct stat status {};
  if (::fstat(from.get(), &status) != 0) systemFailure("folder mode");
  // Made 0700 while it fills and takes the source folder's permissions only once it is in place:
  // a staging folder that cannot be written could not be removed again.
  const auto placed = [&] {
    staging.name.clear();
    if (::fchmod(into.get(), status.st_mode & 0777) != 0) {
      AppLog::write({log_category::kLan, "copied folder keeps its staging permissions", std::strerror(errno)});
    }
  };
  cancellation.throwIfCancelled();
  if (policy != RemoteTransferConflictPolicy::rename) {
    if (!renameExclusiveAt(parentFd, staging.name, name)) {
      if (errno == EEXIST || errno == ENOTEMPTY) throw RemoteFilesFailure(kFolderTaken);
      systemFailure("rename");
    }
    placed();
    return;
  }
  for (int attempt = 0; attempt < kRenameAttempts; ++attempt) {
    const fs::path reserved = RemoteFolderTransfers::reserveTransferDirectory(parent, name);
    const std::string taken = reserved.filename().string();
    if (::unlinkat(parentFd, taken.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) systemFailure("remove");
    if (renameExclusiveAt(parentFd, staging.name, taken)) {
      placed();
      return;
    }
    if (errno != EEXIST && errno != ENOTEMPTY) systemFailure("rename");
  }
  throw RemoteFilesFailure(kFolderTaken);
}

// A staging file in the checked folder, removed there unless it was renamed away.
struct StagingFile {
  int parent = -1;
  std::string name;
  ~StagingFile() {
    if (!name.empty()) ::unlinkat(parent, name.c_str(), 0);
  }
};

void copyFile(const fs::path& source, int parentFd, const fs::path& parent, RemoteTransferConflictPolicy policy,
              const RemoteFileCancellation& cancellation) {
  const std::string name = remoteDownloadName(source.filename().string());
  // The reservation keeps this process's other downloads off the name; the file itself is made,
  // written and renamed only through the folder descriptor that was checked, so a folder
  // swapped under the path meanwhile takes nothing.
  RemoteDownloadTargets targets;
  const bool exact = policy == RemoteTransferConflictPolicy::overwrite;
  const RemoteDownloadTarget target = targets.reserve(parent / name, exact, transferUuidV4());
  struct Release {
    const RemoteDownloadTarget& target;
    ~Release() { target.release(); }
  } release{target};
  const std::string reserved = target.file().filename().string();
  if (policy == RemoteTransferConflictPolicy::ask && safe_fs::identityAt(parentFd, name)) {
    throw RemoteFilesFailure(kFileTaken);
  }
  StagingFile staging{parentFd, {}};
  safe_fs::Descriptor into;
  for (;;) {
    const std::string candidate = ".download-local-copy-" + transferUuidV4() + ".partial";
    into = safe_fs::Descriptor(
        ::openat(parentFd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (into) {
      staging.name = candidate;
      break;
    }
    if (errno != EEXIST) systemFailure("create staging file");
  }
  {
    safe_fs::Descriptor from(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    struct stat status {};
    if (!from || ::fstat(from.get(), &status) != 0 || !S_ISREG(status.st_mode)) throw RemoteFilesFailure(kUnreadable);
    local_copy::copyBytes(from.get(), into.get(), cancellation);
    if (::fdatasync(into.get()) != 0 && errno != EINVAL) systemFailure("flush");
  }
  into = safe_fs::Descriptor();
  cancellation.throwIfCancelled();
  const auto renameTo = [&](const std::string& to, unsigned flags) {
    return ::renameat2(parentFd, staging.name.c_str(), parentFd, to.c_str(), flags) == 0;
  };
  if (policy == RemoteTransferConflictPolicy::ask) {
    if (!renameTo(name, RENAME_NOREPLACE)) {
      if (errno == EEXIST) throw RemoteFilesFailure(kFileTaken);
      systemFailure("rename");
    }
  } else if (exact) {
    if (!renameTo(reserved, 0)) systemFailure("rename");
  } else {
    bool placed = false;
    for (int n = 0; n < RemoteDownloadTargets::kMaxVariants && !placed; ++n) {
      cancellation.throwIfCancelled();
      const std::string candidate = n == 0 ? reserved : remoteDownloadVariant(reserved, n).string();
      placed = renameTo(candidate, RENAME_NOREPLACE);
      if (!placed && errno != EEXIST) systemFailure("rename");
    }
    if (!placed) throw RemoteFilesFailure("下载目录内的同名文件过多，请选择其他文件名");
  }
  staging.name.clear();
}

// The local copy proper, on a worker thread: every name below `parent` is reached from the
// descriptor checked here.
void copyLocal(const fs::path& source, const fs::path& parent, SharedEntryKind kind,
               RemoteTransferConflictPolicy policy, const RemoteFileCancellation& cancellation) {
  cancellation.throwIfCancelled();
  safe_fs::Descriptor parentFd(safe_fs::openDirectoryPath(parent, O_RDONLY));
  if (!parentFd) throw RemoteFilesFailure(kTargetUnavailable);
  refuseOwnPlace(source, parentFd.get());
  if (kind == SharedEntryKind::folder) {
    copyFolder(source, parentFd.get(), parent, policy, cancellation);
  } else {
    copyFile(source, parentFd.get(), parent, policy, cancellation);
  }
}

ShareCopyTarget at(const ShareCopyTarget& target, QString destinationPath) {
  return ShareCopyTarget{target.device, target.folder, std::move(destinationPath), target.share};
}

}  // namespace

struct SharedPoolCopy::Core {
  ApiGetter api;
  RemoteFileTransferCoordinator* transfers = nullptr;
  AfterLocalWrite afterLocalWrite;
  IsShared isShared;
  Options options;
  bool alive = true;
  // The cancellations of the batches running now.
  std::multiset<RemoteFileToken> running;

  // Nothing here is touched once the owner is gone: the batch ends as cancelled.
  void live() const {
    if (!alive) throw RemoteFileCancelled();
  }
  RemoteFileTransferCoordinator& coordinator() const {
    live();
    return *transfers;
  }
  bool stillShared(const SharedFolder& share) const {
    live();
    return isShared && isShared(share);
  }
  void wrote(const std::optional<SharedFolder>& share) const {
    if (share && stillShared(*share) && afterLocalWrite) afterLocalWrite(*share);
  }
  // The system's temporary folder, unless the share rules refuse it (a TMPDIR under /var or
  // /run): what is relayed through it must pass them; then the user's cache folder.
  fs::path temporaryBase() const {
    if (options.temporaryFolder) return options.temporaryFolder();
    const fs::path system = fs::temp_directory_path();
    if (options.resolver.canonicalShare(system.string(), SharedEntryKind::folder)) return system;
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    fs::path folder = cache && *cache == '/' ? fs::path(cache) : fs::path(home && *home ? home : "/") / ".cache";
    fs::create_directories(folder);
    return folder;
  }

  using Body = std::function<QCoro::Task<QString>(RemoteFileToken)>;
  static QCoro::Task<QString> batch(std::shared_ptr<Core> self, QString name, Body body);
  static QCoro::Task<QString> tracked(std::shared_ptr<Core> self, RemoteFileToken cancellation, Body body);
  // A batch whose body runs steps(self, args..., cancellation): the body keeps the arguments and
  // hands each run's coroutine its own copies, which live in that coroutine's frame.
  template <class Steps, class... Args>
  static QCoro::Task<QString> batchOf(std::shared_ptr<Core> self, QString name, Steps steps, Args... args) {
    Body body = [self, steps, args...](RemoteFileToken c) { return steps(self, args..., std::move(c)); };
    return batch(std::move(self), std::move(name), std::move(body));
  }
  static QCoro::Task<QString> copyItem(std::shared_ptr<Core> self, SharedPoolItem item, ShareCopyTarget target,
                                       RemoteTransferConflictPolicy policy, RemoteFileToken c);
  static QCoro::Task<QString> sendItem(std::shared_ptr<Core> self, SharedPoolItem item, DeviceInboxTarget target,
                                       RemoteTransferConflictPolicy policy, RemoteFileToken c);
  static QCoro::Task<QString> copyPaths(std::shared_ptr<Core> self, QStringList paths, ShareCopyTarget target,
                                        RemoteTransferConflictPolicy policy, RemoteFileToken c);
  static QCoro::Task<QString> sendPaths(std::shared_ptr<Core> self, QStringList paths, DeviceInboxTarget target,
                                        RemoteTransferConflictPolicy policy, RemoteFileToken c);

  static std::optional<fs::path> localChild(std::shared_ptr<Core> self, const SharedFolder& share,
                                            const QString& relativePath, bool directory);
  static std::optional<fs::path> localSource(std::shared_ptr<Core> self, const SharedPoolItem& item, bool storedRoot);
  static fs::path localParent(std::shared_ptr<Core> self, const ShareCopyTarget& target);
  static QCoro::Task<void> ship(std::shared_ptr<Core> self, fs::path path, ShareCopyTarget target,
                                RemoteTransferConflictPolicy policy, RemoteFileToken cancellation);
  static QCoro::Task<void> sendInbox(std::shared_ptr<Core> self, fs::path path, RemoteComputerFileDevice receiver,
                                     RemoteTransferConflictPolicy policy, RemoteFileToken cancellation);
  static QCoro::Task<void> relayFile(std::shared_ptr<Core> self, RemoteComputerFileDevice source,
                                     RemoteComputerFileEntry file, ShareCopyTarget target,
                                     RemoteTransferConflictPolicy policy, fs::path temporary,
                                     RemoteFileToken cancellation);
  static QCoro::Task<void> relayFolder(std::shared_ptr<Core> self, SharedPoolItem item, ShareCopyTarget target,
                                       RemoteTransferConflictPolicy policy, fs::path temporary,
                                       RemoteFileToken cancellation);
  static QCoro::Task<void> relay(std::shared_ptr<Core> self, SharedPoolItem item, ShareCopyTarget target,
                                 RemoteTransferConflictPolicy policy, RemoteFileToken cancellation);
  static QCoro::Task<void> relayThrough(std::shared_ptr<Core> self, SharedPoolItem item, ShareCopyTarget target,
                                        RemoteTransferConflictPolicy policy, fs::path temporary,
                                        RemoteFileToken cancellation);
  static QCoro::Task<void> sendThrough(std::shared_ptr<Core> self, SharedPoolItem item, DeviceInboxTarget target,
                                       RemoteTransferConflictPolicy policy, fs::path temporary,
                                       RemoteFileToken cancellation);
  static QCoro::Task<std::optional<QString>> download(std::shared_ptr<Core> self, SharedPoolItem item,
                                                      DownloadOptions options);
};

QCoro::Task<QString> SharedPoolCopy::Core::tracked(std::shared_ptr<Core> self, RemoteFileToken cancellation,
                                                   Body body) {
  const auto entry = self->running.insert(cancellation);
  std::exception_ptr failure;
  try {
    QCoro::Task<QString> running = body(cancellation);
    QString result = co_await running;
    self->running.erase(entry);
    co_return result;
  } catch (...) {
    failure = std::current_exception();
  }
  self->running.erase(entry);
  std::rethrow_exception(failure);
}

QCoro::Task<QString> SharedPoolCopy::Core::batch(std::shared_ptr<Core> self, QString name, Body body) {
  RemoteTransferQueue& queue = self->coordinator().queue();
  QCoro::Task<QString> running = queue.batch<QString>(
      std::move(name), [self, body](RemoteFileToken cancellation, RemoteTransferQueue::ItemRunner) {
        return tracked(self, std::move(cancellation), body);
      });
  QString result = co_await running;
  co_return result;
}

std::optional<fs::path> SharedPoolCopy::Core::localChild(std::shared_ptr<Core> self, const SharedFolder& share,
                                                         const QString& relativePath, bool directory) {
  const SharedFileResolver& resolver = self->options.resolver;
  if (directory) {
    const std::optional<std::string> root = resolver.canonicalShare(text(share.path), share.entryKind);
    if (!root) return std::nullopt;
    return sharedTransferDirectory(*root, text(relativePath), false);
  }
  return resolver.resolveFile(text(relativePath), text(share.path), share.entryKind);
}

std::optional<fs::path> SharedPoolCopy::Core::localSource(std::shared_ptr<Core> self, const SharedPoolItem& item,
                                                          bool storedRoot) {
  std::optional<fs::path> path;
  if (item.entry) {
    path = localChild(self, *item.share, item.entry->relativePath, item.entry->isDirectory);
  } else if (storedRoot) {
    path = fs::path(text(item.share->path));
  } else if (auto root = self->options.resolver.canonicalShare(text(item.share->path), item.share->entryKind)) {
    path = fs::path(*root);
  }
  if (!path || !self->stillShared(*item.share)) throw RemoteFilesFailure(kNoLongerShared);
  return path;
}

fs::path SharedPoolCopy::Core::localParent(std::shared_ptr<Core> self, const ShareCopyTarget& target) {
  const SharedFolder& share = *target.share;
  const std::optional<std::string> root = self->options.resolver.canonicalShare(text(share.path), share.entryKind);
  std::optional<fs::path> directory;
  if (root) directory = sharedTransferDirectory(*root, text(target.destinationPath), false);
  if (!directory || !self->stillShared(share)) throw RemoteFilesFailure(kTargetUnavailable);
  return *directory;
}

QCoro::Task<void> SharedPoolCopy::Core::ship(std::shared_ptr<Core> self, fs::path path, ShareCopyTarget target,
                                             RemoteTransferConflictPolicy policy, RemoteFileToken cancellation) {
  const std::optional<SharedEntryKind> kind = shippedKind(path);
  if (!kind) throw RemoteFilesFailure(kNotPlain);
  const std::optional<std::string> canonical = self->options.resolver.canonicalShare(path.string(), *kind);
  if (!canonical) throw RemoteFilesFailure(kUnreadable);
  const fs::path source(*canonical);
  if (!target.share) {
    if (*kind == SharedEntryKind::folder) {
      RemoteFolderTransfers trees(self->coordinator());
      QCoro::Task<QString> uploading =
          trees.upload(target.device, target.folder, cancellation, target.destinationPath, source, policy);
      co_await uploading;
      co_return;
    }
    QCoro::Task<std::optional<QString>> uploading = self->coordinator().upload(
        target.device, target.folder, target.destinationPath, text(source), policy, cancellation);
    const std::optional<QString> stored = co_await uploading;
    if (!stored) unfinished(cancellation, kCopyUnfinished);
    co_return;
  }
  const fs::path parent = localParent(self, target);
  const SharedEntryKind shipped = *kind;
  QCoro::Task<void> copying = offUiThread(
      [source, parent, shipped, policy, cancellation] { copyLocal(source, parent, shipped, policy, *cancellation); });
  co_await copying;
  self->wrote(target.share);
}

QCoro::Task<void> SharedPoolCopy::Core::sendInbox(std::shared_ptr<Core> self, fs::path path,
                                                  RemoteComputerFileDevice receiver,
                                                  RemoteTransferConflictPolicy policy, RemoteFileToken cancellation) {
  cancellation->check();
  const std::optional<SharedEntryKind> kind = shippedKind(path);
  if (!kind) throw RemoteFilesFailure(kNotPlain);
  const std::optional<std::string> canonical = self->options.resolver.canonicalShare(path.string(), *kind);
  if (!canonical) throw RemoteFilesFailure(kUnreadable);
  const fs::path source(*canonical);
  std::optional<QString> sent;
  if (*kind == SharedEntryKind::folder) {
    // A folder travels to a receive folder only as one archive.
    if (RemoteArchiveTransfers* archives = self->coordinator().archives()) {
      QCoro::Task<std::optional<QString>> sending =
          archives->sendInbox(receiver, source, text(source.filename()), policy, cancellation);
      sent = co_await sending;
    }
  } else {
    QCoro::Task<std::optional<QString>> sending =
        self->coordinator().sendInboxFile(receiver, text(source), policy, cancellation);
    sent = co_await sending;
  }
  if (!sent) unfinished(cancellation, kSendUnfinished);
}

QCoro::Task<void> SharedPoolCopy::Core::relayFile(std::shared_ptr<Core> self, RemoteComputerFileDevice source,
                                                  RemoteComputerFileEntry file, ShareCopyTarget target,
                                                  RemoteTransferConflictPolicy policy, fs::path temporary,
                                                  RemoteFileToken cancellation) {
  RemoteDownloadOptions options;
  options.batch = cancellation;
  options.transitory = true;
  const QString into = text(temporary / remoteDownloadName(text(file.name)));
  QCoro::Task<std::optional<QString>> fetching = self->coordinator().download(source, file, true, into, options);
  const std::optional<QString> fetched = co_await fetching;
  if (!fetched) unfinished(cancellation, kRelayReadFailed);
  RemovedFile relayed{fs::path(text(*fetched))};
  QCoro::Task<std::optional<QString>> uploading =
      self->coordinator().upload(target.device, target.folder, target.destinationPath, *fetched, policy, cancellation);
  const std::optional<QString> stored = co_await uploading;
  if (!stored) unfinished(cancellation, kRelayWriteFailed);
}

QCoro::Task<void> SharedPoolCopy::Core::relayFolder(std::shared_ptr<Core> self, SharedPoolItem item,
                                                    ShareCopyTarget target, RemoteTransferConflictPolicy policy,
                                                    fs::path temporary, RemoteFileToken cancellation) {
  QCoro::Task<RemoteFolderTree> reading =
      RemoteFolderTransfers::readTree(self->api(), item.device, item.folder, item.relativePath(), cancellation);
  const RemoteFolderTree tree = co_await reading;
  const QString topName = QString::fromStdString(RemoteFolderTransfers::transferDirectoryName(text(item.name())));
  QCoro::Task<QString> creating = self->coordinator().createDirectory(target, topName, policy, cancellation);
  const QString top = co_await creating;
  std::map<std::string, QString> destinations{{std::string(), destinationChild(target.destinationPath, top)}};
  const auto destinationOf = [&destinations](const std::string& local) {
    const auto found = destinations.find(local);
    return found == destinations.end() ? destinations.at(std::string()) : found->second;
  };
  for (const std::string& directory : tree.directories) {
    cancellation->check();
    const auto cut = directory.rfind('/');
    const QString parent = destinationOf(cut == std::string::npos ? std::string() : directory.substr(0, cut));
    const QString name = QString::fromStdString(cut == std::string::npos ? directory : directory.substr(cut + 1));
    QCoro::Task<QString> making = self->coordinator().createDirectory(at(target, parent), name, policy, cancellation);
    const QString made = co_await making;
    destinations[directory] = destinationChild(parent, made);
  }
  for (const RemoteFolderTree::File& file : tree.files) {
    QCoro::Task<void> relaying = relayFile(self, item.device, file.entry, at(target, destinationOf(file.parent)),
                                           policy, temporary, cancellation);
    co_await relaying;
  }
}

QCoro::Task<void> SharedPoolCopy::Core::relay(std::shared_ptr<Core> self, SharedPoolItem item, ShareCopyTarget target,
                                              RemoteTransferConflictPolicy policy, RemoteFileToken cancellation) {
  const fs::path base = self->temporaryBase();
  QCoro::Task<void> relaying = withTemporaryFolder(base, kTemporaryCopyPrefix, [=](fs::path temporary) {
    return relayThrough(self, item, target, policy, std::move(temporary), cancellation);
  });
  co_await relaying;
}

QCoro::Task<void> SharedPoolCopy::Core::relayThrough(std::shared_ptr<Core> self, SharedPoolItem item,
                                                     ShareCopyTarget target, RemoteTransferConflictPolicy policy,
                                                     fs::path temporary, RemoteFileToken cancellation) {
  if (!item.directory()) {
    const std::optional<RemoteComputerFileEntry> file = item.file();
    if (!file) throw RemoteFilesFailure(kStaleFile);
    QCoro::Task<void> relaying = relayFile(self, item.device, *file, target, policy, temporary, cancellation);
    co_await relaying;
    co_return;
  }
  RemoteArchiveTransfers* archives = self->coordinator().archives();
  const bool archiveRoads = archives && (item.device.canUseLanArchive() || item.device.canUseP2PArchive()) &&
                            (target.device.canUseLanArchive() || target.device.canUseP2PArchive());
  if (archiveRoads) {
    const QString name = QString::fromStdString(RemoteFolderTransfers::transferDirectoryName(text(item.name())));
    QCoro::Task<std::optional<fs::path>> fetching =
        archives->download(self->api(), item.device, item.folder, cancellation, name, temporary,
                           RemoteTransferConflictPolicy::ask, item.relativePath());
    const std::optional<fs::path> fetched = co_await fetching;
    if (fetched) {
      RemoteFolderTransfers trees(self->coordinator());
      QCoro::Task<QString> uploading =
          trees.upload(target.device, target.folder, cancellation, target.destinationPath, *fetched, policy);
      co_await uploading;
      co_return;
    }
  }
  QCoro::Task<void> relaying = relayFolder(self, item, target, policy, temporary, cancellation);
  co_await relaying;
}

// Another device's item, fetched into the temporary folder and sent on from there.
QCoro::Task<void> SharedPoolCopy::Core::sendThrough(std::shared_ptr<Core> self, SharedPoolItem item,
                                                    DeviceInboxTarget target, RemoteTransferConflictPolicy policy,
                                                    fs::path temporary, RemoteFileToken cancellation) {
  DownloadOptions options;
  options.cancel = cancellation;
  options.directory = text(temporary);
  options.policy = RemoteTransferConflictPolicy::ask;
  options.transient = true;
  QCoro::Task<std::optional<QString>> fetching = Core::download(self, item, options);
  const std::optional<QString> fetched = co_await fetching;
  if (!fetched) throw RemoteFilesFailure(kSourceDownloadFailed);
  QCoro::Task<void> sending = Core::sendInbox(self, fs::path(text(*fetched)), target.receiver, policy, cancellation);
  co_await sending;
}

QCoro::Task<std::optional<QString>> SharedPoolCopy::Core::download(std::shared_ptr<Core> self, SharedPoolItem item,
                                                                   DownloadOptions options) {
  std::optional<QString> none;
  if (item.local()) co_return none;
  if (item.directory()) {
    QString name = item.entry ? item.entry->name : item.folder.file ? item.folder.file->name : item.folder.name;
    std::optional<fs::path> directory;
    std::optional<fs::path> exact;
    if (options.directory) directory = fs::path(text(*options.directory));
    if (options.exactPath) exact = fs::path(text(*options.exactPath));
    RemoteFolderTransfers trees(self->coordinator());
    QCoro::Task<fs::path> fetching = trees.download(self->api(), item.device, item.folder, options.cancel, directory,
                                                    exact, name, options.policy, item.relativePath());
    const fs::path fetched = co_await fetching;
    std::optional<QString> path = text(fetched);
    co_return path;
  }
  const std::optional<RemoteComputerFileEntry> file = item.file();
  if (!file) throw RemoteFilesFailure(kStaleFile);
  std::optional<QString> destination = options.exactPath;
  if (!destination && options.directory) {
    destination = text(fs::path(text(*options.directory)) / remoteDownloadName(text(file->name)));
  }
  if (options.policy == RemoteTransferConflictPolicy::ask && destination &&
      safe_fs::kindOf(text(*destination)) != safe_fs::EntryKind::missing) {
    throw RemoteFilesFailure(kFileTaken);
  }
  const bool rename = !options.exactPath && options.policy == RemoteTransferConflictPolicy::rename;
  RemoteDownloadOptions transfer;
  transfer.batch = options.cancel;
  transfer.transitory = options.transient;
  QCoro::Task<std::optional<QString>> fetching =
      self->coordinator().download(item.device, *file, rename, destination, transfer);
  const std::optional<QString> fetched = co_await fetching;
  if (!fetched) unfinished(options.cancel, kCopyUnfinished);
  co_return fetched;
}

SharedPoolCopy::SharedPoolCopy(ApiGetter api, RemoteFileTransferCoordinator& transfers, AfterLocalWrite afterLocalWrite,
                               IsShared isShared, Options options)
    : core_(std::make_shared<Core>()) {
  core_->api = std::move(api);
  core_->transfers = &transfers;
  core_->afterLocalWrite = std::move(afterLocalWrite);
  core_->isShared = std::move(isShared);
  core_->options = std::move(options);
}

SharedPoolCopy::~SharedPoolCopy() {
  core_->alive = false;
  const std::multiset<RemoteFileToken> running = core_->running;
  for (const RemoteFileToken& cancellation : running) cancellation->cancel();
}

RemoteFolderTransfers SharedPoolCopy::trees() const { return RemoteFolderTransfers(core_->coordinator()); }

QCoro::Task<QString> SharedPoolCopy::Core::copyItem(std::shared_ptr<Core> self, SharedPoolItem item,
                                                    ShareCopyTarget target, RemoteTransferConflictPolicy policy,
                                                    RemoteFileToken c) {
  if (!target.permits(item)) throw RemoteFilesFailure(kOtherShare);
  if (item.local()) {
    const std::optional<fs::path> source = localSource(self, item, false);
    QCoro::Task<void> shipping = ship(self, *source, target, policy, c);
    co_await shipping;
  } else if (target.share) {
    DownloadOptions options;
    options.cancel = c;
    options.directory = text(localParent(self, target));
    options.policy = policy;
    QCoro::Task<std::optional<QString>> fetching = download(self, item, options);
    co_await fetching;
    self->wrote(target.share);
  } else {
    QCoro::Task<void> relaying = relay(self, item, target, policy, c);
    co_await relaying;
  }
  co_return doneText(QStringLiteral("已复制"), item.name(), target.folder.name);
}

QCoro::Task<QString> SharedPoolCopy::Core::sendItem(std::shared_ptr<Core> self, SharedPoolItem item,
                                                    DeviceInboxTarget target, RemoteTransferConflictPolicy policy,
                                                    RemoteFileToken c) {
  if (!target.permits(item)) throw RemoteFilesFailure(kOtherInbox);
  if (item.local()) {
    const std::optional<fs::path> source = localSource(self, item, true);
    QCoro::Task<void> sending = sendInbox(self, *source, target.receiver, policy, c);
    co_await sending;
  } else {
    const fs::path base = self->temporaryBase();
    QCoro::Task<void> sending = withTemporaryFolder(base, kTemporaryInboxPrefix, [=](fs::path temporary) {
      return sendThrough(self, item, target, policy, std::move(temporary), c);
    });
    co_await sending;
  }
  co_return doneText(QStringLiteral("已发送"), item.name(), target.receiver.name);
}

QCoro::Task<QString> SharedPoolCopy::Core::copyPaths(std::shared_ptr<Core> self, QStringList paths,
                                                     ShareCopyTarget target, RemoteTransferConflictPolicy policy,
                                                     RemoteFileToken c) {
  for (const QString& path : paths) {
    c->check();
    QCoro::Task<void> shipping = ship(self, fs::path(text(path)), target, policy, c);
    co_await shipping;
  }
  co_return QStringLiteral("已复制 %1 项到「").arg(paths.size()) + target.folder.name + QStringLiteral("」");
}

QCoro::Task<QString> SharedPoolCopy::Core::sendPaths(std::shared_ptr<Core> self, QStringList paths,
                                                     DeviceInboxTarget target, RemoteTransferConflictPolicy policy,
                                                     RemoteFileToken c) {
  for (const QString& path : paths) {
    QCoro::Task<void> sending = sendInbox(self, fs::path(text(path)), target.receiver, policy, c);
    co_await sending;
  }
  co_return QStringLiteral("已发送 %1 项到「").arg(paths.size()) + target.receiver.name + QStringLiteral("」");
}

QCoro::Task<QString> SharedPoolCopy::copy(SharedPoolItem item, ShareCopyTarget target,
                                          RemoteTransferConflictPolicy policy) {
  const QString name = QStringLiteral("复制「") + item.name() + QStringLiteral("」");
  return Core::batchOf(core_, name, &Core::copyItem, std::move(item), std::move(target), policy);
}

QCoro::Task<QString> SharedPoolCopy::copyToInbox(SharedPoolItem item, DeviceInboxTarget target,
                                                 RemoteTransferConflictPolicy policy) {
  const QString name = QStringLiteral("发送「") + item.name() + QStringLiteral("」");
  return Core::batchOf(core_, name, &Core::sendItem, std::move(item), std::move(target), policy);
}

namespace {

QStringList onceEach(const QStringList& paths) {
  QStringList unique;
  std::set<QString> seen;
  for (const QString& path : paths)
    if (seen.insert(path).second) unique.push_back(path);
  return unique;
}

}  // namespace

QCoro::Task<QString> SharedPoolCopy::external(QStringList paths, ShareCopyTarget target,
                                              RemoteTransferConflictPolicy policy) {
  const QString name = QStringLiteral("复制到「") + target.folder.name + QStringLiteral("」");
  return Core::batchOf(core_, name, &Core::copyPaths, onceEach(paths), std::move(target), policy);
}

QCoro::Task<QString> SharedPoolCopy::externalToInbox(QStringList paths, DeviceInboxTarget target,
                                                     RemoteTransferConflictPolicy policy) {
  const QString name = QStringLiteral("发送到「") + target.receiver.name + QStringLiteral("」");
  return Core::batchOf(core_, name, &Core::sendPaths, onceEach(paths), std::move(target), policy);
}

QCoro::Task<std::optional<QString>> SharedPoolCopy::download(SharedPoolItem item, DownloadOptions options) {
  std::shared_ptr<Core> self = core_;
  QCoro::Task<std::optional<QString>> fetching = Core::download(self, std::move(item), std::move(options));
  std::optional<QString> path = co_await fetching;
  co_return path;
}

}  // namespace velmora
