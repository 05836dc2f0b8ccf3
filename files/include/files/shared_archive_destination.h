#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "files/remote_transfer_conflict_policy.h"

namespace velmora {

class RemoteFileCancellation;

// A received folder is written into a hidden staging folder inside its target and moved to its
// final name in one exclusive rename only after the stream passed every check. Hidden here means
// a name that begins with a dot.
class SharedArchiveDestination {
 public:
  using Rename = std::function<bool(const std::filesystem::path& from, const std::filesystem::path& to)>;

  // Makes ".shared-archive-[taskId-]<random>" inside target.
  static SharedArchiveDestination create(const std::filesystem::path& target, std::optional<std::int64_t> taskId = {});

  const std::filesystem::path& targetDirectory() const { return targetDirectory_; }
  const std::filesystem::path& stagingDirectory() const { return stagingDirectory_; }
  bool isCommitted() const { return committed_; }

  // Moves the staging folder to target/name under the policy; never replaces a file, a link or
  // anything else than a plain folder (and that only under `overwrite`). Returns the final path.
  std::filesystem::path commit(const std::string& name, RemoteTransferConflictPolicy policy,
                               const RemoteFileCancellation& cancellation);

  // Deletes the staging folder and its contents unless committed or already gone.
  void clean();

  // Replaces the exclusive rename (tests inject failures through it).
  void useRename(Rename rename) { rename_ = std::move(rename); }

 private:
  SharedArchiveDestination(std::filesystem::path target, std::filesystem::path staging);
  std::optional<std::filesystem::path> place(const std::string& name, RemoteTransferConflictPolicy policy);
  std::filesystem::path replace(const std::filesystem::path& existing);

  std::filesystem::path targetDirectory_;
  std::filesystem::path stagingDirectory_;
  bool committed_ = false;
  Rename rename_;
};

}  // namespace velmora
