#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "files/remote_transfer_conflict_policy.h"
#include "files/safe_file_system.h"

namespace velmora {

class RemoteFileCancellation;

// A received folder is written into a hidden staging folder inside its target and moved to its
// final name in one exclusive rename only after the stream passed every check. Hidden here means
// a name that begins with a dot. The destination holds an exclusive lock (flock) on its staging
// folder until it is committed, cleaned or destroyed, so that a staging folder whose receiver
// died (the kernel drops the lock with the process) can be told from one still being filled.
class SharedArchiveDestination {
 public:
  using Rename = std::function<bool(const std::filesystem::path& from, const std::filesystem::path& to)>;

  // Makes ".shared-archive-[taskId-]<random>" inside target, after removing the staging folders
  // of that naming which no live destination holds (left by receivers that were killed).
  static SharedArchiveDestination create(const std::filesystem::path& target, std::optional<std::int64_t> taskId = {});

  SharedArchiveDestination(SharedArchiveDestination&&) noexcept = default;
  SharedArchiveDestination& operator=(SharedArchiveDestination&&) noexcept = default;

  const std::filesystem::path& targetDirectory() const { return targetDirectory_; }
  const std::filesystem::path& stagingDirectory() const { return stagingDirectory_; }
  bool isCommitted() const { return committed_; }

  // Moves the staging folder to target/name under the policy; never replaces a file, a link or
  // anything else than a plain folder (and that only under `overwrite`). Returns the final path.
  std::filesystem::path commit(const std::string& name, RemoteTransferConflictPolicy policy,
                               const RemoteFileCancellation& cancellation);

  // Deletes the staging folder and its contents unless committed or already gone, relative to
  // the descriptors this destination holds: a link swapped in anywhere is removed, never
  // followed. Throws std::filesystem::filesystem_error (a retry may succeed).
  void clean();

  // Replaces the exclusive rename (tests inject failures through it).
  void useRename(Rename rename) { rename_ = std::move(rename); }

 private:
  SharedArchiveDestination(std::filesystem::path target, std::filesystem::path staging, safe_fs::Descriptor targetFd,
                           safe_fs::Descriptor stagingFd);
  std::optional<std::filesystem::path> place(const std::string& name, RemoteTransferConflictPolicy policy);
  std::filesystem::path replace(const std::filesystem::path& existing);

  std::filesystem::path targetDirectory_;
  std::filesystem::path stagingDirectory_;
  bool committed_ = false;
  Rename rename_;
  safe_fs::Descriptor targetFd_;   // O_PATH, reached without links when created
  safe_fs::Descriptor stagingFd_;  // open for reading and locked until committed or cleaned
};

// Whether a name is one SharedArchiveDestination gives its staging folders.
bool isSharedArchiveStagingName(std::string_view name);

}  // namespace velmora
