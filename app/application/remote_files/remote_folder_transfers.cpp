#include "application/remote_files/remote_folder_transfers.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <map>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

#include "application/remote_files/remote_archive_transfers.h"
#include "application/remote_files/remote_file_transfer_coordinator.h"
#include "application/remote_files/remote_transfer_queue.h"
#include "core/app_log.h"
#include "files/lan_sha256.h"
#include "files/remote_download_targets.h"
#include "files/remote_files_failure.h"
#include "files/safe_file_system.h"
#include "files/shared_archive_destination.h"
#include "files/shared_path_policy.h"
#include "files/shared_transfer_names.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTooDeep = "目录深度超过 32 层，请分批传输";
constexpr const char* kTooManyFiles = "单批文件数超过 1000，请分批传输";

QString lower(const std::string& name) { return QString::fromStdString(name).toLower(); }

std::string joined(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

QString joined(const QString& parent, const QString& name) {
  return parent.isEmpty() ? name : parent + QLatin1Char('/') + name;
}

void checkDepth(int depth) {
  if (depth > RemoteFolderTransfers::kMaxDepth) throw RemoteFilesFailure(kTooDeep);
}

// The name of a folder entry made safe, with "_" in front when the rule still refuses it.
std::string safeFolderName(const std::string& name) {
  std::string local = remoteDownloadName(name);
  if (!sharedTransferComponent(local)) local = "_" + local;
  return local;
}

// Cancelling `outer` cancels the batch while the link lives.
class CancellationLink {
 public:
  CancellationLink(std::shared_ptr<RemoteFileCancellation> outer, std::shared_ptr<RemoteFileCancellation> batch)
      : outer_(std::move(outer)) {
    if (!outer_) return;
    std::weak_ptr<RemoteFileCancellation> weak = batch;
    id_ = outer_->addListener([weak] {
      if (auto token = weak.lock()) token->cancel();
    });
  }
  ~CancellationLink() {
    if (outer_) outer_->removeListener(id_);
  }
  CancellationLink(const CancellationLink&) = delete;
  CancellationLink& operator=(const CancellationLink&) = delete;

 private:
  std::shared_ptr<RemoteFileCancellation> outer_;
  RemoteFileCancellation::ListenerId id_ = 0;
};

void cleanFolderStaging(SharedArchiveDestination& staging) {
  try {
    staging.clean();
  } catch (const std::exception& error) {
    AppLog::write({log_category::kLan, "staging folder not removed", error.what()});
  }
}

// One tree read of a remote folder, depth first, one listing at a time.
struct DownloadPlan {
  std::shared_ptr<RemoteFilesGateway> api;
  std::int64_t computerId = 0;
  std::int64_t folderId = 0;
  std::shared_ptr<RemoteFileCancellation> cancellation;
  RemoteFolderTree tree;
  std::set<QString> visited;

  QCoro::Task<void> scan(QString remotePath, std::string localPath, int depth) {
    checkDepth(depth);
    if (!visited.insert(remotePath).second) throw RemoteFilesFailure("远程目录包含重复路径或循环");
    if (visited.size() > RemoteFolderTransfers::kMaxFolders + 1) {
      throw RemoteFilesFailure("文件夹数量超过 1000，请分批下载");
    }
    cancellation->check();
    QCoro::Task<std::vector<RemoteComputerFileEntry>> listing =
        api->files(computerId, folderId, remotePath, cancellation);
    std::vector<RemoteComputerFileEntry> entries = co_await listing;
    std::sort(entries.begin(), entries.end(), [](const RemoteComputerFileEntry& a, const RemoteComputerFileEntry& b) {
      return a.relativePath < b.relativePath;  // code-unit order
    });
    std::set<QString> seen;
    std::set<QString> taken;
    for (const RemoteComputerFileEntry& entry : entries) {
      cancellation->check();
      const QString name = entry.relativePath.section(QLatin1Char('/'), -1);
      const bool valid = entry.computerId == computerId && entry.folderId == folderId &&
                         entry.parentPath == remotePath && SharedPathPolicy::allows(entry.relativePath.toStdString()) &&
                         entry.relativePath == joined(remotePath, name) && !name.contains(QLatin1Char('\\')) &&
                         seen.insert(entry.relativePath).second;
      if (!valid) throw RemoteFilesFailure("远程目录包含无效或重复路径");
      const std::string wanted =
          entry.isDirectory ? safeFolderName(name.toStdString()) : remoteDownloadName(name.toStdString());
      const std::string local = RemoteFolderTransfers::uniqueName(taken, wanted);
      if (entry.isDirectory) {
        const std::string localChild = joined(localPath, local);
        tree.directories.push_back(localChild);
        QCoro::Task<void> below = scan(entry.relativePath, localChild, depth + 1);
        co_await below;
      } else {
        if (tree.files.size() >= RemoteFolderTransfers::kMaxFiles) throw RemoteFilesFailure(kTooManyFiles);
        tree.files.push_back({entry, local, localPath});
      }
    }
  }
};

// A local file of an upload as the scan found it.
struct UploadFile {
  QString destination;
  std::string parent;
  fs::path path;
  safe_fs::Identity identity;
};

// One walk of a local folder for an upload, links never followed.
struct UploadPlan {
  std::shared_ptr<RemoteFileCancellation> cancellation;
  std::vector<UploadFile> files;
  std::int64_t skipped = 0;
  std::size_t folders = 0;
  std::vector<QString> directories;

  void scan(int folderFd, const fs::path& folder, const std::string& localPath, const QString& remotePath, int depth) {
    checkDepth(depth);
    if (++folders > RemoteFolderTransfers::kMaxFolders + 1) {
      throw RemoteFilesFailure("文件夹数量超过 1000，请分批上传");
    }
    bool content = false;
    std::set<QString> taken;
    for (const safe_fs::DirectoryEntry& entry : safe_fs::listDirectoryFd(folderFd)) {
      cancellation->check();
      if (!sharedTransferComponent(entry.name)) continue;
      if (entry.kind == safe_fs::EntryKind::directory) {
        const QString remoteName =
            QString::fromStdString(RemoteFolderTransfers::uniqueName(taken, safeFolderName(entry.name)));
        const QString remoteChild = joined(remotePath, remoteName);
        if (remoteChild.size() > RemoteFolderTransfers::kMaxRemotePath) {
          throw RemoteFilesFailure("远端目标路径超过 1000 个字符");
        }
        safe_fs::Descriptor child(safe_fs::openDirectoryAt(folderFd, entry.name, false, O_RDONLY));
        if (!child) continue;  // gone or swapped for a link since the listing
        scan(child.get(), folder / entry.name, joined(localPath, entry.name), remoteChild, depth + 1);
        content = true;
      } else if (entry.kind == safe_fs::EntryKind::file) {
        if (files.size() + static_cast<std::size_t>(skipped) >= RemoteFolderTransfers::kMaxFiles) {
          throw RemoteFilesFailure(kTooManyFiles);
        }
        const auto size = static_cast<std::int64_t>(entry.status.stx_size);
        if (size > RemoteFolderTransfers::kMaxUploadFile) {
          ++skipped;
        } else if (const auto identity = safe_fs::identityAt(folderFd, entry.name)) {
          files.push_back({remotePath, localPath, folder / entry.name, *identity});
        }
        content = true;
      }
    }
    if (depth > 0 && !content) directories.push_back(remotePath);
  }
};

// The file at `relative` below the top folder, reached without links and without leaving it,
// still the one the scan listed.
bool stillTheScannedFile(int topFd, const UploadFile& file) {
  const std::string relative = joined(file.parent, file.path.filename().string());
  open_how how{};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const int fd = static_cast<int>(::syscall(SYS_openat2, topFd, relative.c_str(), &how, sizeof how));
  if (fd < 0) return false;
  safe_fs::Descriptor held(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  return safe_fs::identityOf(fd) == file.identity;
}

QString summaryOf(std::int64_t done, std::int64_t listed, std::int64_t skipped) {
  QString summary = QStringLiteral("%1/%2 个文件").arg(done).arg(listed);
  if (skipped > 0) summary += QStringLiteral("，跳过 %1 个超过 16 GiB 的文件").arg(skipped);
  return summary;
}

bool takenFolded(const fs::path& parent, const std::string& folded) {
  safe_fs::Descriptor listing(safe_fs::openDirectoryPath(parent, O_RDONLY));
  if (!listing) return true;
  for (const std::string& present : safe_fs::listNames(listing.get()))
    if (lower(present).toStdString() == folded) return true;
  return false;
}

// The transfer coordinator as the folder transfers use it.
class CoordinatorRoads final : public FolderTransferCoordinator {
 public:
  explicit CoordinatorRoads(RemoteFileTransferCoordinator& coordinator) : coordinator_(coordinator) {}
  RemoteTransferQueue& queue() override { return coordinator_.queue(); }
  RemoteArchiveTransfers* archives() override { return coordinator_.archives(); }
  QCoro::Task<fs::path> downloadDirectory() override {
    QCoro::Task<QString> resolving = coordinator_.downloadDirectory();
    const QString folder = co_await resolving;
    co_return fs::path(folder.toStdString());
  }
  QCoro::Task<std::optional<fs::path>> download(RemoteComputerFileDevice device, RemoteComputerFileEntry entry,
                                                bool rename, std::optional<fs::path> exactPath,
                                                std::shared_ptr<RemoteFileCancellation> batch,
                                                bool transitory) override {
    std::optional<QString> exact;
    if (exactPath) exact = QString::fromStdString(exactPath->string());
    RemoteDownloadOptions options;
    options.batch = std::move(batch);
    options.transitory = transitory;
    QCoro::Task<std::optional<QString>> fetching =
        coordinator_.download(std::move(device), std::move(entry), rename, exact, options);
    const std::optional<QString> stored = co_await fetching;
    std::optional<fs::path> path;
    if (stored) path = fs::path(stored->toStdString());
    co_return path;
  }
  QCoro::Task<std::optional<QString>> upload(RemoteComputerFileDevice device, RemoteComputerFolder folder,
                                             QString destinationPath, fs::path localPath,
                                             RemoteTransferConflictPolicy policy,
                                             std::shared_ptr<RemoteFileCancellation> batch) override {
    QCoro::Task<std::optional<QString>> sending =
        coordinator_.upload(std::move(device), std::move(folder), std::move(destinationPath),
                            QString::fromStdString(localPath.string()), policy, std::move(batch));
    std::optional<QString> sent = co_await sending;
    co_return sent;
  }
  QCoro::Task<QString> createDirectory(ShareCopyTarget target, QString name, RemoteTransferConflictPolicy policy,
                                       std::shared_ptr<RemoteFileCancellation> cancellation) override {
    QCoro::Task<QString> creating =
        coordinator_.createDirectory(std::move(target), std::move(name), policy, std::move(cancellation));
    QString created = co_await creating;
    co_return created;
  }

 private:
  RemoteFileTransferCoordinator& coordinator_;
};

}  // namespace

RemoteFolderTransfers::RemoteFolderTransfers(RemoteFileTransferCoordinator& coordinator)
    : owned_(std::make_shared<CoordinatorRoads>(coordinator)), coordinator_(*owned_) {}

std::string RemoteFolderTransfers::uniqueName(std::set<QString>& taken, const std::string& wanted) {
  std::string candidate = wanted;
  for (int n = 1; taken.count(lower(candidate)); ++n) {
    candidate = remoteDownloadVariant(fs::path(wanted), n).filename().string();
  }
  taken.insert(lower(candidate));
  return candidate;
}

std::string RemoteFolderTransfers::transferDirectoryName(std::string_view name) {
  return safeFolderName(std::string(name));
}

fs::path RemoteFolderTransfers::reserveTransferDirectory(const fs::path& parent, const std::string& wanted) {
  const fs::path real = fs::canonical(parent);
  safe_fs::Descriptor parentFd(safe_fs::openDirectoryPath(real, O_PATH));
  if (!parentFd) throw RemoteFilesFailure("下载目标目录无效");
  for (int n = 0; n < 10000; ++n) {
    const std::string name = n == 0 ? wanted : remoteDownloadVariant(fs::path(wanted), n).filename().string();
    const std::string folded = lower(name).toStdString();
    LanSha256 sha(std::max<std::size_t>(folded.size(), 1));
    sha.add(std::string_view(folded));
    const std::string lock = ".download-folder-" + sha.finish() + ".lock";
    const int lockFd =
        ::openat(parentFd.get(), lock.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600);
    if (lockFd < 0) continue;  // another reservation of this name (in any letter case) runs
    ::close(lockFd);
    struct Unlock {
      int fd;
      std::string name;
      ~Unlock() { ::unlinkat(fd, name.c_str(), 0); }
    } unlock{parentFd.get(), lock};
    struct stat status {};
    if (::fstatat(parentFd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) continue;
    // Taken in another letter case too: the folder must not collide where names fold.
    if (takenFolded(real, folded)) continue;
    if (::mkdirat(parentFd.get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      throw RemoteFilesFailure("下载目标目录无效");
    }
    std::optional<fs::path> made = sharedTransferDirectory(real, name, false);
    if (!made) throw RemoteFilesFailure("下载目标目录无效");
    return *made;
  }
  throw RemoteFilesFailure("下载目录内同名文件夹过多");
}

QCoro::Task<RemoteFolderTree> RemoteFolderTransfers::readTree(std::shared_ptr<RemoteFilesGateway> api,
                                                              RemoteComputerFileDevice device,
                                                              RemoteComputerFolder folder, QString relativePath,
                                                              std::shared_ptr<RemoteFileCancellation> cancellation) {
  if (!relativePath.isEmpty() &&
      (!SharedPathPolicy::allows(relativePath.toStdString()) || relativePath.contains(QLatin1Char('\\')))) {
    throw RemoteFilesFailure("远程目录路径无效");
  }
  DownloadPlan plan;
  plan.api = std::move(api);
  plan.computerId = device.computerId;
  plan.folderId = folder.folderId;
  plan.cancellation = std::move(cancellation);
  QCoro::Task<void> scanning = plan.scan(relativePath, std::string(), 0);
  co_await scanning;
  co_return std::move(plan.tree);
}

QCoro::Task<fs::path> RemoteFolderTransfers::download(std::shared_ptr<RemoteFilesGateway> api,
                                                      RemoteComputerFileDevice device, RemoteComputerFolder folder,
                                                      std::shared_ptr<RemoteFileCancellation> outer,
                                                      std::optional<fs::path> targetParent,
                                                      std::optional<fs::path> exactTarget, QString displayName,
                                                      RemoteTransferConflictPolicy policy, QString relativePath) {
  FolderTransferCoordinator& coordinator = coordinator_;
  // The operation may outlive this (cheap, often temporary) object: its adapter goes along.
  std::shared_ptr<FolderTransferCoordinator> keep = owned_;
  std::function<QCoro::Task<fs::path>(std::shared_ptr<RemoteFileCancellation>, RemoteTransferQueue::ItemRunner)> body =
      [&coordinator, keep, api, device, folder, outer, targetParent, exactTarget, policy, relativePath, displayName](
          std::shared_ptr<RemoteFileCancellation> batch,
          RemoteTransferQueue::ItemRunner runner) -> QCoro::Task<fs::path> {
    CancellationLink link(outer, batch);
    fs::path parent;
    if (exactTarget) {
      parent = exactTarget->parent_path();
    } else if (targetParent) {
      parent = *targetParent;
    } else {
      QCoro::Task<fs::path> resolving = coordinator.downloadDirectory();
      parent = co_await resolving;
    }
    std::error_code error;
    const fs::path realParent = fs::canonical(parent, error);
    if (error) throw RemoteFilesFailure("下载目标目录无效");
    const std::string name =
        exactTarget ? exactTarget->filename().string() : transferDirectoryName(displayName.toStdString());
    const RemoteTransferConflictPolicy effective = exactTarget ? RemoteTransferConflictPolicy::ask : policy;

    if (RemoteArchiveTransfers* archives = coordinator.archives()) {
      QCoro::Task<std::optional<fs::path>> offering = archives->download(
          api, device, folder, batch, QString::fromStdString(name), realParent, effective, relativePath);
      std::optional<fs::path> archived = co_await offering;
      if (archived) co_return *archived;
    }

    QCoro::Task<RemoteFolderTree> reading = readTree(api, device, folder, relativePath, batch);
    const RemoteFolderTree tree = co_await reading;
    batch->check();

    auto staging = std::make_shared<SharedArchiveDestination>(SharedArchiveDestination::create(realParent));
    std::exception_ptr failure;
    fs::path committed;
    try {
      const fs::path root = staging->stagingDirectory();
      for (const std::string& directory : tree.directories) {
        batch->check();
        if (!sharedTransferDirectory(root, directory, true)) throw RemoteFilesFailure("无法创建下载子目录");
      }
      auto files = std::make_shared<std::vector<RemoteFolderTree::File>>(tree.files);
      std::function<QCoro::Task<bool>(std::int64_t)> step = [&coordinator, device, files, root,
                                                             batch](std::int64_t index) -> QCoro::Task<bool> {
        const RemoteFolderTree::File& file = (*files)[static_cast<std::size_t>(index)];
        const std::optional<fs::path> into = sharedTransferDirectory(root, file.parent, false);
        if (!into) co_return false;
        std::optional<fs::path> exact = *into / file.name;
        QCoro::Task<std::optional<fs::path>> fetching =
            coordinator.download(device, file.entry, true, exact, batch, true);
        const std::optional<fs::path> stored = co_await fetching;
        co_return stored.has_value();
      };
      QCoro::Task<std::int64_t> running = runner(static_cast<std::int64_t>(files->size()), step);
      const std::int64_t done = co_await running;
      // A cancelled batch says so rather than that it is incomplete.
      batch->check();
      if (done < static_cast<std::int64_t>(files->size())) throw RemoteFilesFailure("文件夹未完整下载");
      committed = staging->commit(name, effective, *batch);
    } catch (...) {
      failure = std::current_exception();
    }
    cleanFolderStaging(*staging);  // a committed one is left alone
    if (failure) std::rethrow_exception(failure);
    co_return committed;
  };
  QCoro::Task<fs::path> batching =
      coordinator_.queue().batch<fs::path>(QStringLiteral("下载文件夹：") + displayName, std::move(body));
  fs::path result = co_await batching;
  co_return result;
}

QCoro::Task<QString> RemoteFolderTransfers::upload(RemoteComputerFileDevice device, RemoteComputerFolder folder,
                                                   std::shared_ptr<RemoteFileCancellation> cancellation,
                                                   QString destinationPath, fs::path localFolder,
                                                   RemoteTransferConflictPolicy policy) {
  const fs::path normal = safe_fs::normalised(localFolder);
  const std::string folderName = transferDirectoryName(normal.filename().string());
  FolderTransferCoordinator& coordinator = coordinator_;
  // The operation may outlive this (cheap, often temporary) object: its adapter goes along.
  std::shared_ptr<FolderTransferCoordinator> keep = owned_;
  std::function<QCoro::Task<QString>(std::shared_ptr<RemoteFileCancellation>, RemoteTransferQueue::ItemRunner)> body =
      [&coordinator, keep, device, folder, cancellation, destinationPath, normal, policy, folderName](
          std::shared_ptr<RemoteFileCancellation> batch,
          RemoteTransferQueue::ItemRunner runner) -> QCoro::Task<QString> {
    std::error_code error;
    if (!fs::is_directory(normal, error)) throw RemoteFilesFailure("请选择普通文件夹");
    const fs::path real = fs::canonical(normal, error);
    if (error) throw RemoteFilesFailure("请选择普通文件夹");
    CancellationLink link(cancellation, batch);
    QString name = QString::fromStdString(folderName);

    const ShareCopyTarget target{device, folder, destinationPath};
    if (RemoteArchiveTransfers* archives = coordinator.archives()) {
      QCoro::Task<std::optional<QString>> offering = archives->upload(target, real, name, policy, batch);
      const std::optional<QString> archived = co_await offering;
      if (archived) co_return QStringLiteral("文件夹上传完成：") + *archived;
    }

    if (device.pullUpload) {
      QCoro::Task<QString> creating = coordinator.createDirectory(target, name, policy, batch);
      name = co_await creating;
    }
    const QString top = joined(destinationPath, name);
    if (top.size() > kMaxRemotePath || !SharedPathPolicy::allows(top.toStdString())) {
      throw RemoteFilesFailure("远端目标目录无效或路径过长");
    }

    safe_fs::Descriptor topFd(safe_fs::openDirectoryPath(real, O_RDONLY));
    if (!topFd) throw RemoteFilesFailure("请选择普通文件夹");
    auto plan = std::make_shared<UploadPlan>();
    plan->cancellation = batch;
    plan->scan(topFd.get(), real, std::string(), top, 0);
    batch->check();

    if (device.pullUpload) {
      for (const QString& directory : plan->directories) {
        const qsizetype cut = directory.lastIndexOf(QLatin1Char('/'));
        const ShareCopyTarget into{device, folder, cut < 0 ? QString() : directory.left(cut)};
        QCoro::Task<QString> creating =
            coordinator.createDirectory(into, cut < 0 ? directory : directory.mid(cut + 1), policy, batch);
        co_await creating;
      }
    }

    auto held = std::make_shared<safe_fs::Descriptor>(std::move(topFd));
    std::function<QCoro::Task<bool>(std::int64_t)> step = [&coordinator, device, folder, plan, held, policy,
                                                           batch](std::int64_t index) -> QCoro::Task<bool> {
      const UploadFile& file = plan->files[static_cast<std::size_t>(index)];
      if (!stillTheScannedFile(held->get(), file)) co_return false;
      QCoro::Task<std::optional<QString>> sending =
          coordinator.upload(device, folder, file.destination, file.path, policy, batch);
      const std::optional<QString> sent = co_await sending;
      co_return sent.has_value();
    };
    QCoro::Task<std::int64_t> running = runner(static_cast<std::int64_t>(plan->files.size()), step);
    const std::int64_t done = co_await running;
    batch->check();
    const auto listed = static_cast<std::int64_t>(plan->files.size());
    if (listed > 0 || plan->skipped > 0) {
      const QString summary = summaryOf(done, listed, plan->skipped);
      if (done == listed && plan->skipped == 0) co_return QStringLiteral("文件夹上传完成：") + summary;
      throw RemoteFilesFailure((QStringLiteral("文件夹上传未完成：") + summary).toStdString());
    }
    if (device.pullUpload) co_return QStringLiteral("已复制空文件夹：") + name;
    co_return QStringLiteral("没有可上传的文件。对方版本仅在接收文件时创建目录");
  };
  QCoro::Task<QString> batching = coordinator_.queue().batch<QString>(
      QStringLiteral("上传文件夹：") + QString::fromStdString(folderName), std::move(body));
  QString result = co_await batching;
  co_return result;
}

}  // namespace velmora
