#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include <QString>
#include <qcoro/qcorotask.h>

#include "data/remote_files/remote_files_api.h"
#include "data/sharing/shared_file_resolver.h"
#include "domain/sharing/shared_folder.h"
#include "files/file_identity_stamp.h"
#include "files/move_disposition.h"
#include "files/remote_files_failure.h"

namespace velmora {

// The item of a move or export is no longer the one that was shared, listed or copied.
class SharedExportSourceChanged : public RemoteFilesFailure {
 public:
  static constexpr const char* kMessage = "原文件已变化或已停止共享";
  SharedExportSourceChanged() : RemoteFilesFailure(kMessage) {}
};

// An item of one of this computer's shares at the two ends of an export or move: its real path
// while the share is still shared as it was, and its removal (trash or for good) only while it
// is still exactly what was copied. UI thread; snapshots run in background workers.
class SharedExportSource {
 public:
  // The catalogue's share of a local id, none when it is no longer shared.
  using FolderById = std::function<std::optional<SharedFolder>(const QString& localId)>;
  // The window host's trash with its identity check (RemoteFilePlatform::recycle).
  using Recycle = std::function<QCoro::Task<bool>(QString path, bool directory, FileIdentityStamp stamp)>;
  // The caller's account check: throws RemoteFileCancelled when the account changed.
  using Check = std::function<void()>;
  using Claim = std::function<QCoro::Task<void>()>;

  static constexpr const char* kRecycleFailed = "无法将原文件移入系统回收站";
  static constexpr const char* kIsolateFailed = "无法隔离原文件";
  static constexpr const char* kRestoreFailedPrefix = "原路径已被占用，原文件保留在 ";
  static constexpr const char* kMovePrefix = ".shared-move-";

  SharedExportSource(FolderById folderById, Recycle recycle, SharedFileResolver resolver = SharedFileResolver());

  // The item's real absolute path; SharedExportSourceChanged when the share changed or the item
  // cannot be found.
  QCoro::Task<std::filesystem::path> resolve(SharedFolder share, QString relativePath, bool directory) const;
  // Removes the item when its snapshot stamp still equals `expectedStamp`.
  QCoro::Task<void> remove(RemoteFileToken cancel, bool directory, MoveDisposition disposition, QString expectedStamp,
                           SharedFolder share, QString relativePath, Check check, Claim claim = {},
                           bool portable = false) const;
  std::optional<SharedFolder> folderById(const QString& localId) const { return folderById_(localId); }

 private:
  void requireCurrent(const SharedFolder& share) const;

  FolderById folderById_;
  Recycle recycle_;
  SharedFileResolver resolver_;
};

// The checked destination of an export: a name inside a parent folder pinned by its identity
// when the user chose it.
class SharedExportTarget {
 public:
  static constexpr const char* kFolderChanged = "目标文件夹已变化";
  static constexpr const char* kInsideSource = "不能写入原位置或源项目的子目录";
  static constexpr const char* kWriteFailed = "目标写入失败，请检查权限和剩余空间";

  // None unless the path is absolute, already normalised, and its parent folder resolves.
  static std::optional<SharedExportTarget> inspect(const QString& path);

  std::filesystem::path path() const { return parent_ / name_; }
  const std::filesystem::path& parent() const { return parent_; }
  const std::filesystem::path& name() const { return name_; }
  const FileIdentityStamp& parentStamp() const { return parentStamp_; }

  // SharedArchiveConflict unless the target's name equals `name` as a path.
  void validateName(const QString& name) const;
  // The parent unchanged, the target neither the source nor inside it, nothing at the target.
  void ensureFree(bool directory, const std::optional<std::filesystem::path>& source) const;
  // Moves the staged item to the target without replacing anything; the target path.
  QCoro::Task<std::filesystem::path> publish(std::filesystem::path staged, RemoteFileToken cancel, bool directory,
                                             std::optional<std::filesystem::path> source) const;

 private:
  SharedExportTarget(std::filesystem::path parent, std::filesystem::path name, FileIdentityStamp stamp)
      : parent_(std::move(parent)), name_(std::move(name)), parentStamp_(stamp) {}

  std::filesystem::path parent_;
  std::filesystem::path name_;
  FileIdentityStamp parentStamp_;
};

}  // namespace velmora
