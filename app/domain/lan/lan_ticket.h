#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "files/remote_transfer_conflict_policy.h"
#include "files/shared_archive_limits.h"

namespace velmora {

// Signed LAN tickets: "<base64url JSON claims>.<base64url HMAC-SHA-256 of the first part>",
// keyed with the current LAN access key. Verifiers answer the claims or nothing, never why,
// and never throw for bad input. `nowMs` is this computer's clock in ms since the epoch,
// read once by the caller per verification.

struct LanTransferTicketClaims {
  std::string folder;
  std::string path;
  std::int64_t expiresAt = 0;
};

struct LanTransferTicketVerifier {
  static std::optional<LanTransferTicketClaims> verify(std::string_view key, std::string_view ticket,
                                                       std::int64_t nowMs);
};

struct LanUploadTicketClaims {
  std::int64_t taskId = 0;
  std::string folderLocalId;
  std::string destinationPath;
  std::string fileName;
  std::int64_t fileSize = 0;
  std::string sha256;
  std::string conflictPolicy;
  std::int64_t expiresAt = 0;
  bool inbox = false;
  std::string senderName;
};

struct LanUploadTicketVerifier {
  static std::optional<LanUploadTicketClaims> verify(std::string_view key, std::string_view ticket, std::int64_t nowMs);
};

enum class LanArchiveMode { read, write };

struct LanArchiveTicket {
  std::string folderLocalId;
  std::string prefix;
  std::string destinationPath;
  std::string rootName;
  std::int64_t taskId = 0;
  std::int64_t totalBytes = 0;
  RemoteTransferConflictPolicy conflictPolicy = RemoteTransferConflictPolicy::ask;
  SharedArchiveLimits limits{};
  bool inbox = false;
  std::string senderName;

  static std::optional<LanArchiveTicket> verify(std::string_view ticket, std::string_view key, LanArchiveMode expected,
                                                std::int64_t nowMs);
};

struct LanThumbnailTicket {
  std::string folderLocalId;
  std::string prefix;
  std::string singlePath;

  static std::optional<LanThumbnailTicket> verify(std::string_view ticket, std::string_view key, std::int64_t nowMs);
  // May the holder have the thumbnail of this share path. `hasThumbnailKind` tells whether the
  // path's extension names an image or a video, the shared pool's rule.
  bool allows(std::string_view path, const std::function<bool(std::string_view)>& hasThumbnailKind) const;
};

// The longest archive or thumbnail ticket that is looked at.
inline constexpr std::size_t kLanTicketMaxLength = 12000;

}  // namespace velmora
