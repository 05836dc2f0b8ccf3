#pragma once

#include <stdexcept>
#include <string>

namespace velmora {

// A transfer failure that carries only its user-facing message.
class RemoteFilesFailure : public std::runtime_error {
 public:
  explicit RemoteFilesFailure(const std::string& message) : std::runtime_error(message) {}
};

// The operation was cancelled by its owner.
class RemoteFileCancelled : public RemoteFilesFailure {
 public:
  RemoteFileCancelled() : RemoteFilesFailure("已取消") {}
};

// The bytes asked for no longer come from the file that was shared.
class RemoteFileIntegrityFailure : public RemoteFilesFailure {
 public:
  using RemoteFilesFailure::RemoteFilesFailure;
};

// A malformed, changed or uncommittable folder archive.
class SharedArchiveFailure : public RemoteFilesFailure {
 public:
  using RemoteFilesFailure::RemoteFilesFailure;
};

// A folder archive beyond its limits; callers test for this type to fall back to file by file.
class SharedArchiveLimit : public RemoteFilesFailure {
 public:
  SharedArchiveLimit() : RemoteFilesFailure(kMessage) {}
  static constexpr const char* kMessage = "局域网目录传输上限为 10000 个文件、32 层和 32 GiB";
};

// The committed name is taken and the policy forbids replacing it; callers ask the user.
class SharedArchiveConflict : public RemoteFilesFailure {
 public:
  SharedArchiveConflict() : RemoteFilesFailure("目标已有同名文件或文件夹") {}
};

// The one refusal of the verified file access.
inline constexpr const char* kUnsafePathMessage = "目录包含链接、非常规文件或无法安全读取的路径";

}  // namespace velmora
