// The pool's actions on its items: open, save, play, reveal, copy, send, add and stop sharing.
// Those that can take time or fail run through `action`, which turns their outcome into the
// one `message` line of the page.
#include <exception>
#include <utility>

#include "application/pool/pool_previews.h"
#include "application/pool/shared_pool_controller.h"
#include "application/pool/shared_pool_copy.h"
#include "application/remote_files/remote_file_platform.h"
#include "application/sharing/catalog_sync_coordinator.h"
#include "core/off_thread.h"
#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"
#include "files/shared_transfer_names.h"

namespace velmora {

namespace {

QString quoted(const QString& prefix, const QString& name) {
  return prefix + QStringLiteral("「") + name + QStringLiteral("」");
}

QCoro::Task<void> nothing() { co_return; }

}  // namespace

QCoro::Task<void> SharedPoolController::action(std::function<QCoro::Task<QString>()> operation) {
  const int generation = generation_;
  auto alive = alive_;
  QString text;
  try {
    QCoro::Task<QString> running = operation();
    text = co_await running;
  } catch (const RemoteFileCancelled&) {
    text = QString::fromUtf8(kCancelled);
  } catch (const RemoteFilesFailure& failure) {
    text = QString::fromUtf8(failure.what());
  } catch (...) {
    text = QString::fromUtf8(kUnfinished);
  }
  if (!*alive) co_return;
  // A page closed meanwhile (and perhaps opened again) no longer shows this action's outcome.
  if (opened_ && generation_ == generation) message_ = text;
  notify();
}

QCoro::Task<void> SharedPoolController::openLocal(SharedPoolItem item) {
  if (!item.share) co_return;
  const SharedFolder share = *item.share;
  std::optional<QString> path;
  if (!item.entry) {
    path = share.path;
  } else {
    SharedFileResolver resolver = resolver_;
    const std::string relative = item.entry->relativePath.toStdString();
    auto resolve = [resolver, relative, share]() -> std::optional<QString> {
      const auto found = resolver.resolveFile(relative, share.path.toStdString(), share.entryKind);
      if (!found) return std::nullopt;
      return QString::fromStdString(found->string());
    };
    auto alive = alive_;
    path = co_await offUiThread(std::move(resolve));
    if (!*alive) co_return;
  }
  // Only a failure speaks: the opened file is answer enough.
  QString failure;
  if (!path) {
    failure = QString::fromUtf8(kLocalFileGone);
  } else if (!services_.platform || !services_.platform->open(*path)) {
    failure = QString::fromUtf8(kNoApplication);
  }
  if (failure.isEmpty()) co_return;
  std::function<QCoro::Task<QString>()> saying = [failure]() -> QCoro::Task<QString> { co_return failure; };
  co_await action(std::move(saying));
}

QCoro::Task<QString> SharedPoolController::openRemote(SharedPoolItem item) {
  const SharedMediaKind kind = mediaKind(item);
  if (kind == SharedMediaKind::playback) {
    QCoro::Task<bool> playing = playRemote(item);
    const bool started = co_await playing;
    if (!started) throw RemoteFilesFailure(kNoPlayer);
  } else if (kind == SharedMediaKind::document) {
    PoolPreviews* preview = services_.preview;
    RemoteFilePlatform* platform = services_.platform;
    // Without a preview no local copy can be made here; the menu's download still works.
    if (!preview) throw RemoteFilesFailure(kNoDocumentCopy);
    auto alive = alive_;
    QCoro::Task<std::optional<QString>> fetching = preview->document(item);
    const std::optional<QString> copy = co_await fetching;
    if (!*alive) throw RemoteFileCancelled();
    if (!copy) throw RemoteFilesFailure(kNoDocumentCopy);
    if (!platform || !platform->open(*copy)) throw RemoteFilesFailure(kNoApplication);
  } else {
    // The page shows another device's images itself; without its viewer the menu's download
    // is the way.
    throw RemoteFilesFailure(kNoImagePreview);
  }
  QString none;
  co_return none;
}

QCoro::Task<void> SharedPoolController::save(SharedPoolItem item, bool saveAs) {
  std::function<QCoro::Task<QString>()> saving = [this, item, saveAs] { return saveText(item, saveAs); };
  co_await action(std::move(saving));
}

QCoro::Task<QString> SharedPoolController::saveText(SharedPoolItem item, bool saveAs) {
  QString none;
  SharedPoolCopy* copy = copy_;
  if (!copy) co_return none;
  SharedPoolDownloadOptions options;
  if (saveAs) {
    RemoteFilePlatform* platform = services_.platform;
    if (!platform) co_return none;
    auto alive = alive_;
    const bool directory = item.directory();
    QCoro::Task<std::optional<QString>> asking = directory ? platform->pickDirectory() : platform->saveAs(item.name());
    const std::optional<QString> chosen = co_await asking;
    if (!*alive) throw RemoteFileCancelled();
    if (!chosen) co_return none;  // the user cancelled the dialog
    if (directory) {
      options.directory = chosen;
    } else {
      options.exactPath = chosen;
    }
  }
  QCoro::Task<std::optional<QString>> fetching = copy->download(item, options);
  const std::optional<QString> written = co_await fetching;
  if (!written) co_return none;  // an item of this computer is not downloaded
  QString text = quoted(QStringLiteral("已下载"), item.name());
  co_return text;
}

QCoro::Task<void> SharedPoolController::downloadAndOpen(SharedPoolItem item) {
  std::function<QCoro::Task<QString>()> fetching = [this, item] { return downloadAndOpenText(item); };
  co_await action(std::move(fetching));
}

QCoro::Task<QString> SharedPoolController::downloadAndOpenText(SharedPoolItem item) {
  QString none;
  SharedPoolCopy* copy = copy_;
  if (!copy) co_return none;
  auto alive = alive_;
  QCoro::Task<std::optional<QString>> fetching = copy->download(item, SharedPoolDownloadOptions());
  const std::optional<QString> written = co_await fetching;
  if (!written) co_return none;
  if (!*alive) throw RemoteFileCancelled();
  RemoteFilePlatform* platform = services_.platform;
  // The file stays where it was downloaded even when no program takes it.
  if (!platform || !platform->open(*written)) {
    QString text = QString::fromUtf8(kDownloadedOpenLocally);
    co_return text;
  }
  QString text = quoted(QStringLiteral("已下载并打开"), item.name());
  co_return text;
}

QCoro::Task<bool> SharedPoolController::playRemote(SharedPoolItem item) {
  PoolPreviews* preview = services_.preview;
  if (!preview) co_return false;
  auto alive = alive_;
  // The preview window may ask for these after the pool is gone: then they do nothing.
  std::function<QCoro::Task<void>()> download = [this, alive, item] {
    return *alive ? downloadAndOpen(item) : nothing();
  };
  std::function<QCoro::Task<void>()> saving = [this, alive, item] { return *alive ? save(item) : nothing(); };
  QCoro::Task<std::optional<bool>> playing = preview->play(item, std::move(download), std::move(saving));
  const std::optional<bool> started = co_await playing;
  co_return started.value_or(false);
}

QCoro::Task<void> SharedPoolController::revealLocal(SharedPoolItem item) {
  if (!item.share || !hasRoot(item)) co_return;
  const SharedFolder share = *item.share;
  RemoteFilePlatform* platform = services_.platform;
  if (!item.entry) {
    if (share.isFile()) {
      if (platform) platform->reveal(share.path);
    } else {
      QCoro::Task<void> opening = catalog_.openFolder(share);
      co_await opening;
    }
    co_return;
  }
  if (!platform) co_return;
  SharedFileResolver resolver = resolver_;
  const RemoteComputerFileEntry entry = *item.entry;
  auto locate = [resolver, entry, share]() -> std::optional<QString> {
    const std::string relative = entry.relativePath.toStdString();
    const std::optional<std::string> root = resolver.canonicalShare(share.path.toStdString(), share.entryKind);
    std::optional<std::filesystem::path> found;
    if (entry.isDirectory && root) {
      found = sharedTransferDirectory(*root, relative, false);
    } else {
      found = resolver.resolveFile(relative, share.path.toStdString(), share.entryKind);
    }
    if (!found) return std::nullopt;
    return QString::fromStdString(found->string());
  };
  auto alive = alive_;
  const std::optional<QString> path = co_await offUiThread(std::move(locate));
  if (!*alive || !path) co_return;
  platform->reveal(*path);
}

QCoro::Task<void> SharedPoolController::copyTo(SharedPoolItem item, ShareCopyTarget target) {
  SharedPoolCopy* copy = copy_;
  if (!copy) co_return;
  const RemoteTransferConflictPolicy policy = policy_;
  std::function<QCoro::Task<QString>()> copying = [copy, item, target, policy] {
    return copy->copy(item, target, policy);
  };
  auto alive = alive_;
  co_await action(std::move(copying));
  if (!*alive) co_return;
  // Whatever the outcome: a copy that failed half-way may still have changed a share.
  co_await refresh(true);
}

QCoro::Task<void> SharedPoolController::copyToInbox(SharedPoolItem item, DeviceInboxTarget target) {
  SharedPoolCopy* copy = copy_;
  if (!copy) co_return;
  const RemoteTransferConflictPolicy policy = policy_;
  std::function<QCoro::Task<QString>()> sending = [copy, item, target, policy] {
    return copy->copyToInbox(item, target, policy);
  };
  co_await action(std::move(sending));
}

QCoro::Task<void> SharedPoolController::applyPaths(QStringList paths, std::optional<ShareCopyTarget> target) {
  if (!target) {
    QCoro::Task<void> adding = addPaths(std::move(paths));
    co_await adding;
    co_return;
  }
  SharedPoolCopy* copy = copy_;
  if (!copy) co_return;
  const RemoteTransferConflictPolicy policy = policy_;
  std::function<QCoro::Task<QString>()> copying = [copy, paths, target = *target, policy] {
    return copy->external(paths, target, policy);
  };
  auto alive = alive_;
  co_await action(std::move(copying));
  if (!*alive) co_return;
  co_await refresh(true);
}

QCoro::Task<void> SharedPoolController::addPaths(QStringList paths) {
  auto alive = alive_;
  QCoro::Task<void> adding = catalog_.addPaths(std::move(paths));
  co_await adding;
  if (!*alive) co_return;
  co_await refresh(true);
}

QCoro::Task<void> SharedPoolController::pathsToInbox(QStringList paths, DeviceInboxTarget target) {
  SharedPoolCopy* copy = copy_;
  if (!copy) co_return;
  const RemoteTransferConflictPolicy policy = policy_;
  std::function<QCoro::Task<QString>()> sending = [copy, paths, target, policy] {
    return copy->externalToInbox(paths, target, policy);
  };
  co_await action(std::move(sending));
}

QCoro::Task<void> SharedPoolController::unshare(SharedFolder share) {
  auto alive = alive_;
  QCoro::Task<void> removing = catalog_.removeFolder(std::move(share));
  co_await removing;
  if (!*alive) co_return;
  co_await refresh(true);
}

}  // namespace velmora
