#include "application/pool/shared_export_source.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include "core/off_thread.h"
#include "files/remote_file_cancellation.h"
#include "files/safe_file_system.h"
#include "files/shared_export_snapshot.h"
#include "files/shared_transfer_names.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr long long kMaxDepth = 32;

std::string sourceText(const QString& value) { return value.toStdString(); }

// What the removal needs, copied into its frame: the coroutine never reaches back into the
// SharedExportSource that started it.
struct SourceParts {
  SharedExportSource::FolderById folderById;
  SharedExportSource::Recycle recycle;
  SharedFileResolver resolver;

  void requireCurrent(const SharedFolder& share) const {
    const std::optional<SharedFolder> current = folderById ? folderById(share.localId) : std::nullopt;
    if (!current || current->path != share.path || current->entryKind != share.entryKind) {
      throw SharedExportSourceChanged();
    }
  }

  // The item's real path while the share is still shared as it was: the catalogue is read here,
  // the disk on a worker.
  // Static: the coroutine keeps its own copy of the parts, never a temporary's.
  static QCoro::Task<fs::path> resolve(SourceParts parts, SharedFolder share, QString relativePath, bool directory) {
    parts.requireCurrent(share);
    if (!relativePath.isEmpty()) {
      // A file share has no items inside it.
      if (share.isFile() || !archivePath(sourceText(relativePath), kMaxDepth)) throw SharedExportSourceChanged();
    } else if (directory == share.isFile()) {
      throw SharedExportSourceChanged();
    }
    QCoro::Task<std::optional<fs::path>> finding =
        offUiThread([resolver = parts.resolver, share, relativePath, directory]() -> std::optional<fs::path> {
          if (relativePath.isEmpty()) {
            if (const auto root = resolver.canonicalShare(sourceText(share.path), share.entryKind))
              return fs::path(*root);
            return std::nullopt;
          }
          if (!directory)
            return resolver.resolveFile(sourceText(relativePath), sourceText(share.path), SharedEntryKind::folder);
          const std::optional<std::string> root =
              resolver.canonicalShare(sourceText(share.path), SharedEntryKind::folder);
          if (!root) return std::nullopt;
          return sharedTransferDirectory(*root, sourceText(relativePath), false);
        });
    const std::optional<fs::path> found = co_await finding;
    if (!found) throw SharedExportSourceChanged();
    parts.requireCurrent(share);
    co_return *found;
  }
};

// A snapshot on a worker; whatever it refuses means the source is no longer what was copied.
QCoro::Task<SharedExportSnapshot> sourceSnapshot(fs::path path, RemoteFileToken cancel, bool directory, bool portable) {
  try {
    QCoro::Task<SharedExportSnapshot> taking = offUiThread([path, cancel, directory, portable] {
      return snapshotSharedExport(path, *cancel, directory, std::nullopt, portable);
    });
    SharedExportSnapshot snapshot = co_await taking;
    co_return snapshot;
  } catch (const RemoteFilesFailure&) {
  } catch (const std::system_error&) {
  }
  throw SharedExportSourceChanged();
}

bool stampEquals(const fs::path& path, bool directory, const FileIdentityStamp& expected) {
  try {
    return sharedExportStamp(path, directory) == expected;
  } catch (const RemoteFilesFailure&) {
  } catch (const std::system_error&) {
  }
  return false;
}

// Deletes the isolated item inside the temporary folder, through that folder's descriptor.
void deleteIsolated(const fs::path& folder, const std::string& name, bool directory) {
  safe_fs::Descriptor parent(safe_fs::openDirectoryPath(folder, O_PATH));
  if (!parent) throw fs::filesystem_error("open folder", folder, std::error_code(errno, std::generic_category()));
  if (directory) {
    safe_fs::removeTreeAt(parent.get(), name, folder / name);
    if (safe_fs::kindOf(folder / name) != safe_fs::EntryKind::missing) {
      throw fs::filesystem_error("remove folder", folder / name, std::make_error_code(std::errc::directory_not_empty));
    }
  } else if (::unlinkat(parent.get(), name.c_str(), 0) != 0) {
    throw fs::filesystem_error("remove file", folder / name, std::error_code(errno, std::generic_category()));
  }
}

QCoro::Task<void> removeSource(SourceParts parts, RemoteFileToken cancel, bool directory, MoveDisposition disposition,
                               QString expectedStamp, SharedFolder share, QString relativePath,
                               SharedExportSource::Check check, SharedExportSource::Claim claim, bool portable) {
  if (!cancel) cancel = std::make_shared<RemoteFileCancellation>();
  const auto checkpoint = [&] {
    cancel->throwIfCancelled();
    if (check) check();
    parts.requireCurrent(share);
  };

  QCoro::Task<fs::path> resolving = SourceParts::resolve(parts, share, relativePath, directory);
  const fs::path path = co_await resolving;
  QCoro::Task<SharedExportSnapshot> taking = sourceSnapshot(path, cancel, directory, portable);
  const SharedExportSnapshot first = co_await taking;
  if (QString::fromStdString(first.stamp) != expectedStamp) throw SharedExportSourceChanged();
  checkpoint();
  if (claim) {
    QCoro::Task<void> claiming = claim();
    co_await claiming;
    checkpoint();
  }
  if (!stampEquals(path, directory, first.root)) throw SharedExportSourceChanged();

  if (disposition == MoveDisposition::trash) {
    if (!parts.recycle) throw RemoteFilesFailure(SharedExportSource::kRecycleFailed);
    QCoro::Task<bool> recycling = parts.recycle(QString::fromStdString(path.string()), directory, first.root);
    if (!co_await recycling) throw RemoteFilesFailure(SharedExportSource::kRecycleFailed);
    co_return;
  }

  fs::path folder;
  try {
    folder = safe_fs::createUniqueDirectory(path.parent_path(), SharedExportSource::kMovePrefix);
  } catch (const std::system_error&) {
    throw RemoteFilesFailure(SharedExportSource::kIsolateFailed);
  }
  const std::string name = path.filename().string();
  const fs::path isolated = folder / name;
  std::exception_ptr failure;
  bool moved = false;
  try {
    checkpoint();
    if (!safe_fs::renameSharedPathExclusive(path, isolated))
      throw RemoteFilesFailure(SharedExportSource::kIsolateFailed);
    moved = true;
    QCoro::Task<SharedExportSnapshot> again = sourceSnapshot(isolated, cancel, directory, portable);
    const SharedExportSnapshot second = co_await again;
    checkpoint();
    if (second.stamp != first.stamp || !stampEquals(isolated, directory, second.root)) {
      throw SharedExportSourceChanged();
    }
    QCoro::Task<void> deleting = offUiThread([folder, name, directory] { deleteIsolated(folder, name, directory); });
    co_await deleting;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && moved && safe_fs::kindOf(isolated) != safe_fs::EntryKind::missing) {
    if (!safe_fs::renameSharedPathExclusive(isolated, path)) {
      // The item stays in the temporary folder, and the message says where.
      failure = std::make_exception_ptr(
          RemoteFilesFailure(std::string(SharedExportSource::kRestoreFailedPrefix) + folder.string()));
    }
  }
  // Without recursion: a folder still holding the item stays.
  ::rmdir(folder.c_str());
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

SharedExportSource::SharedExportSource(FolderById folderById, Recycle recycle, SharedFileResolver resolver)
    : folderById_(std::move(folderById)), recycle_(std::move(recycle)), resolver_(std::move(resolver)) {}

void SharedExportSource::requireCurrent(const SharedFolder& share) const {
  SourceParts{folderById_, recycle_, resolver_}.requireCurrent(share);
}

QCoro::Task<fs::path> SharedExportSource::resolve(SharedFolder share, QString relativePath, bool directory) const {
  return SourceParts::resolve(SourceParts{folderById_, recycle_, resolver_}, std::move(share), std::move(relativePath),
                              directory);
}

QCoro::Task<void> SharedExportSource::remove(RemoteFileToken cancel, bool directory, MoveDisposition disposition,
                                             QString expectedStamp, SharedFolder share, QString relativePath,
                                             Check check, Claim claim, bool portable) const {
  return removeSource(SourceParts{folderById_, recycle_, resolver_}, std::move(cancel), directory, disposition,
                      std::move(expectedStamp), std::move(share), std::move(relativePath), std::move(check),
                      std::move(claim), portable);
}

std::optional<SharedExportTarget> SharedExportTarget::inspect(const QString& path) {
  const std::string raw = sourceText(path);
  if (raw.empty() || raw.front() != '/' || raw.find('\0') != std::string::npos) return std::nullopt;
  try {
    if (safe_fs::normalised(raw).native() != raw) return std::nullopt;
    const fs::path chosen(raw);
    const fs::path name = chosen.filename();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const fs::path parent = fs::canonical(chosen.parent_path());
    return SharedExportTarget(parent, name, sharedExportStamp(parent, true));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void SharedExportTarget::validateName(const QString& name) const {
  if (fs::path(sourceText(name)) != name_) throw SharedArchiveConflict();
}

void SharedExportTarget::ensureFree(bool directory, const std::optional<fs::path>& source) const {
  const auto sameObject = [](const FileIdentityStamp& a, const FileIdentityStamp& b) {
    return a.volume == b.volume && a.inode == b.inode;
  };
  const auto folderStamp = [](const fs::path& folder) {
    try {
      return sharedExportStamp(folder, true);
    } catch (const std::exception&) {
      throw RemoteFilesFailure(kFolderChanged);
    }
  };
  if (!sameObject(folderStamp(parent_), parentStamp_)) throw RemoteFilesFailure(kFolderChanged);
  if (source) {
    if (path() == *source) throw RemoteFilesFailure(kInsideSource);
    if (directory) {
      FileIdentityStamp own;
      try {
        own = sharedExportStamp(*source, true);
      } catch (const std::exception&) {
        throw SharedExportSourceChanged();
      }
      // By identity, so that another spelling of the same folder (a link, a bind mount) is caught.
      for (fs::path folder = parent_;; folder = folder.parent_path()) {
        if (sameObject(folderStamp(folder), own)) throw RemoteFilesFailure(kInsideSource);
        if (folder.parent_path() == folder) break;
      }
    }
  }
  const std::optional<safe_fs::EntryKind> kind = safe_fs::kindOf(path());
  if (!kind) throw RemoteFilesFailure(kWriteFailed);
  if (*kind != safe_fs::EntryKind::missing) throw SharedArchiveConflict();
}

QCoro::Task<fs::path> SharedExportTarget::publish(fs::path staged, RemoteFileToken cancel, bool directory,
                                                  std::optional<fs::path> source) const {
  if (cancel && cancel->isCancelled()) throw RemoteFileCancelled();
  ensureFree(directory, source);
  const fs::path target = path();
  if (!safe_fs::renameSharedPathExclusive(staged, target)) {
    if (safe_fs::kindOf(target) == safe_fs::EntryKind::missing) throw RemoteFilesFailure(kWriteFailed);
    throw SharedArchiveConflict();
  }
  co_return target;
}

}  // namespace velmora
