#include "files/shared_archive_destination.h"

#include <map>

#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"
#include "files/safe_file_system.h"
#include "files/shared_transfer_names.h"
#include "files/utf8_text.h"

namespace velmora {

namespace fs = std::filesystem;

SharedArchiveDestination::SharedArchiveDestination(fs::path target, fs::path staging)
    : targetDirectory_(std::move(target)),
      stagingDirectory_(std::move(staging)),
      rename_(safe_fs::renameSharedPathExclusive) {}

SharedArchiveDestination SharedArchiveDestination::create(const fs::path& target, std::optional<std::int64_t> taskId) {
  std::string prefix = ".shared-archive-";
  if (taskId) prefix += std::to_string(*taskId) + "-";
  const fs::path base = safe_fs::normalised(target);
  fs::path staging = safe_fs::createUniqueDirectory(base, prefix);
  return SharedArchiveDestination(base, std::move(staging));
}

fs::path SharedArchiveDestination::commit(const std::string& name, RemoteTransferConflictPolicy policy,
                                          const RemoteFileCancellation& cancellation) {
  cancellation.throwIfCancelled();
  if (!archiveComponent(name) || !safe_fs::isRealDirectory(targetDirectory_) ||
      !safe_fs::isRealDirectory(stagingDirectory_) || stagingDirectory_.parent_path() != targetDirectory_) {
    throw SharedArchiveFailure("目标文件夹已改变或路径无效");
  }
  if (auto placed = place(name, policy)) return *placed;
  throw SharedArchiveConflict();
}

std::optional<fs::path> SharedArchiveDestination::place(const std::string& name, RemoteTransferConflictPolicy policy) {
  std::map<std::string, fs::path> listed;
  for (const auto& entry : safe_fs::listDirectory(targetDirectory_)) {
    listed.emplace(utf8::lower(entry.name), targetDirectory_ / entry.name);
  }
  for (int j = 0; j <= 1000; ++j) {
    const std::string candidate = j == 0 ? name : name + " (" + std::to_string(j) + ")";
    if (!archiveComponent(candidate)) break;
    const std::string key = utf8::lower(candidate);
    auto existing = listed.find(key);
    if (existing == listed.end()) {
      const fs::path to = targetDirectory_ / candidate;
      if (rename_(stagingDirectory_, to)) {
        committed_ = true;
        return to;
      }
      if (safe_fs::kindOf(to) == safe_fs::EntryKind::missing) {
        throw SharedArchiveFailure("无法提交目录，请检查目标权限或磁盘空间");
      }
      existing = listed.emplace(key, to).first;  // appeared meanwhile: taken
    }
    if (policy == RemoteTransferConflictPolicy::overwrite && safe_fs::isRealDirectory(existing->second)) {
      return replace(existing->second);
    }
    if (policy != RemoteTransferConflictPolicy::rename) break;
  }
  return std::nullopt;
}

fs::path SharedArchiveDestination::replace(const fs::path& existing) {
  const fs::path recovery = safe_fs::createUniqueDirectory(targetDirectory_, ".shared-archive-recovery-");
  const fs::path original = recovery / "original";
  std::error_code ignored;
  if (!rename_(existing, original)) {
    fs::remove(recovery, ignored);
    throw SharedArchiveFailure("无法移动目标目录，原目录已保留");
  }
  if (!rename_(stagingDirectory_, existing)) {
    if (rename_(original, existing)) {
      fs::remove(recovery, ignored);
      throw SharedArchiveFailure("无法提交新目录，原目录已恢复");
    }
    throw SharedArchiveFailure("目标在替换时被占用，原目录已保存在同目录的 .shared-archive-recovery 备份中");
  }
  committed_ = true;
  fs::remove_all(recovery, ignored);  // a leftover stays hidden
  return existing;
}

void SharedArchiveDestination::clean() {
  if (committed_ || safe_fs::kindOf(stagingDirectory_) != safe_fs::EntryKind::directory) return;
  fs::remove_all(stagingDirectory_);
}

}  // namespace velmora
