#include "files/shared_archive_destination.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>

#include "files/remote_file_cancellation.h"
#include "files/remote_files_failure.h"
#include "files/safe_file_system.h"
#include "files/shared_transfer_names.h"
#include "files/utf8_text.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagingPrefix = ".shared-archive-";

[[noreturn]] void throwErrno(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Removes the staging folders that no live destination holds. Best effort: what cannot be
// taken or removed now is tried again when the target is next used.
void sweepStale(int targetFd, const fs::path& target) {
  std::vector<std::string> names;
  try {
    safe_fs::Descriptor listing(::openat(targetFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return;
    names = safe_fs::listNames(listing.get());
  } catch (const std::system_error&) {
    return;
  }
  for (const auto& name : names) {
    if (!isSharedArchiveStagingName(name)) continue;
    // A link or a file of that name is not a staging folder and stays.
    safe_fs::Descriptor stale(safe_fs::openDirectoryAt(targetFd, name, false, O_RDONLY));
    if (!stale) continue;
    if (::flock(stale.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its receiver is alive
    try {
      safe_fs::removeHeldDirectory(targetFd, name, stale.get(), target / name);
    } catch (const std::system_error&) {
      continue;
    }
  }
}

}  // namespace

bool isSharedArchiveStagingName(std::string_view name) {
  if (!name.starts_with(kStagingPrefix)) return false;
  name.remove_prefix(kStagingPrefix.size());
  if (safe_fs::isUniqueSuffix(name)) return true;
  // With a task id: its decimal digits, "-", the suffix.
  constexpr std::size_t kTail = 13;
  if (name.size() <= kTail || name[name.size() - kTail] != '-' ||
      !safe_fs::isUniqueSuffix(name.substr(name.size() - kTail + 1))) {
    return false;
  }
  std::string_view id = name.substr(0, name.size() - kTail);
  if (id.starts_with('-')) id.remove_prefix(1);
  if (id.empty()) return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

SharedArchiveDestination::SharedArchiveDestination(fs::path target, fs::path staging, safe_fs::Descriptor targetFd,
                                                   safe_fs::Descriptor stagingFd)
    : targetDirectory_(std::move(target)),
      stagingDirectory_(std::move(staging)),
      rename_(safe_fs::renameSharedPathExclusive),
      targetFd_(std::move(targetFd)),
      stagingFd_(std::move(stagingFd)) {}

SharedArchiveDestination SharedArchiveDestination::create(const fs::path& target, std::optional<std::int64_t> taskId) {
  std::string prefix(kStagingPrefix);
  if (taskId) prefix += std::to_string(*taskId) + "-";
  const fs::path base = safe_fs::normalised(target);
  safe_fs::Descriptor targetFd(safe_fs::openDirectoryPath(base));
  if (!targetFd) throwErrno("create directory", base);
  sweepStale(targetFd.get(), base);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = prefix + safe_fs::uniqueSuffix();
    if (::mkdirat(targetFd.get(), name.c_str(), 0777) != 0) {
      if (errno == EEXIST) continue;
      throwErrno("create directory", base / name);
    }
    // Between mkdirat and flock another destination's sweep may take the new folder for a
    // stale one: then it is gone (or locked by that sweep) and a new name is tried.
    safe_fs::Descriptor staging(safe_fs::openDirectoryAt(targetFd.get(), name, false, O_RDONLY));
    if (!staging) continue;
    if (::flock(staging.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) continue;
    if (safe_fs::identityAt(targetFd.get(), name) != safe_fs::identityOf(staging.get())) continue;
    return SharedArchiveDestination(base, base / name, std::move(targetFd), std::move(staging));
  }
  errno = EEXIST;
  throwErrno("create directory", base);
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
        stagingFd_.reset();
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
  stagingFd_.reset();
  try {
    // The old folder inside the user's share is removed through descriptors, as clean() does.
    safe_fs::removeTreeAt(targetFd_.get(), recovery.filename().string(), recovery);
  } catch (const std::system_error&) {
    // a leftover stays hidden
  }
  return existing;
}

void SharedArchiveDestination::clean() {
  if (committed_ || !stagingFd_) return;
  const std::string name = stagingDirectory_.filename().string();
  // Gone, or no longer the folder this destination made: nothing of it is left to remove here.
  const auto held = safe_fs::identityOf(stagingFd_.get());
  if (!held || safe_fs::identityAt(targetFd_.get(), name) != held) {
    stagingFd_.reset();
    return;
  }
  safe_fs::removeHeldDirectory(targetFd_.get(), name, stagingFd_.get(), stagingDirectory_);
  stagingFd_.reset();
}

}  // namespace velmora
