#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace velmora {

// A transfer failure that carries only its user-facing message. A cancellation is none
// (RemoteFileCancelled, files/remote_file_cancellation.h): it is the cancelled state.
class RemoteFilesFailure : public std::runtime_error {
 public:
  explicit RemoteFilesFailure(const std::string& message) : std::runtime_error(message) {}
};

// The bytes asked for no longer come from the file that was shared.
class RemoteFileIntegrityFailure : public RemoteFilesFailure {
 public:
  using RemoteFilesFailure::RemoteFilesFailure;
};

// A call to the service's API or to another computer's LAN API failed; the HTTP status of the
// reply, nothing when no reply came, lets callers branch (409, say).
class RemoteApiFailure : public RemoteFilesFailure {
 public:
  explicit RemoteApiFailure(const std::string& message, std::optional<int> statusCode = std::nullopt)
      : RemoteFilesFailure(message), statusCode_(statusCode) {}
  std::optional<int> statusCode() const { return statusCode_; }

 private:
  std::optional<int> statusCode_;
};

// The peer-to-peer road could not be opened or broke off; callers fall back to the next road.
class RemoteP2PUnavailable : public RemoteFilesFailure {
 public:
  using RemoteFilesFailure::RemoteFilesFailure;
};

// The LAN road broke off, timed out, or the peer answered an HTTP error.
class LanConnectionFailure : public RemoteFilesFailure {
 public:
  using RemoteFilesFailure::RemoteFilesFailure;
};

// The LAN road could not be opened at all (refused, unreachable, connect time-out).
class LanConnectFailure : public LanConnectionFailure {
 public:
  using LanConnectionFailure::LanConnectionFailure;
};

// This computer's side failed (the download folder cannot be written): no other road helps.
class LanLocalFailure : public RemoteFilesFailure {
 public:
  using RemoteFilesFailure::RemoteFilesFailure;
};

// No LAN upload address is available for the receiver.
class RemoteUploadUnavailable : public RemoteFilesFailure {
 public:
  using RemoteFilesFailure::RemoteFilesFailure;
};

// The receiver's LAN upload port could not be reached.
class RemoteUploadConnectFailure : public RemoteUploadUnavailable {
 public:
  using RemoteUploadUnavailable::RemoteUploadUnavailable;
};

// The peer offers no LAN folder transfer, refused the ticket, or its address is unusable.
class LanArchiveUnavailable : public RemoteFilesFailure {
 public:
  using RemoteFilesFailure::RemoteFilesFailure;
};

// The peer's LAN folder port could not be reached.
class LanArchiveConnectFailure : public LanArchiveUnavailable {
 public:
  using LanArchiveUnavailable::LanArchiveUnavailable;
};

// A folder upload may or may not have arrived; the transfer activity tells.
class LanArchiveReceiptUnknown : public RemoteFilesFailure {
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

// A background worker ended without answering.
inline constexpr const char* kLanWorkerExitedMessage = "局域网传输进程已退出，请重试";
// The other side of a worker's archive stream stopped taking or giving bytes.
inline constexpr const char* kArchiveStreamBrokenMessage = "目录流已中断";

// The one refusal of the verified file access.
inline constexpr const char* kUnsafePathMessage = "目录包含链接、非常规文件或无法安全读取的路径";

}  // namespace velmora
