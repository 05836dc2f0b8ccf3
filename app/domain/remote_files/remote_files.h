#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <QDateTime>
#include <QString>

#include "domain/sharing/shared_folder.h"
#include "files/remote_transfer_conflict_policy.h"

namespace velmora {

// A service reply of the remote-files endpoints that has the wrong shape. It is no transfer
// failure: callers see it unchanged. Its text names keys only, never values (they may be ticket
// addresses).
class RemoteFilesReplyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Another of the user's computers as the remote-files listing shows it.
struct RemoteComputerFileDevice {
  std::int64_t computerId = 0;  // 0 stands for this computer
  QString deviceId;
  QString name;
  QString platform;
  QString status = QStringLiteral("online");
  QString lanBaseUrl;
  bool pullUpload = false;
  bool lanArchive = false;
  bool p2pArchive = false;
  bool deviceInbox = false;
  bool inboxOverlap = false;
  bool fileThumbnail = false;
  bool remoteDeleteEntry = false;
  bool p2pRange = false;

  bool online() const { return status == QLatin1String("online"); }
  bool canReceiveInbox() const { return online() && deviceInbox && !inboxOverlap; }
  bool canUseLanArchive() const { return online() && lanArchive && !lanBaseUrl.isEmpty(); }
  bool canUseP2PArchive() const { return online() && p2pArchive; }
};

// A file or directory inside another computer's share.
struct RemoteComputerFileEntry {
  std::int64_t computerId = 0;
  std::int64_t folderId = 0;
  std::int64_t size = 0;
  QString relativePath;
  QString parentPath;
  QString name;
  QString mimeType;
  bool isDirectory = false;
  std::optional<QDateTime> modifiedAt;
};

// One share of another computer.
struct RemoteComputerFolder {
  std::int64_t folderId = 0;
  std::int64_t computerId = 0;
  std::int64_t fileCount = 0;
  SharedEntryKind entryKind = SharedEntryKind::folder;
  std::optional<RemoteComputerFileEntry> file;  // the entry of a single-file share
  QString localId;
  QString name;
};

// A device of the listing with its shares.
struct SharedDeviceFiles {
  RemoteComputerFileDevice device;
  std::vector<RemoteComputerFolder> folders;
};

// A cloud-relay request for one file.
struct RemoteFileRequest {
  std::int64_t id = 0;
  QString status;
  QString mediaUrl;
  std::optional<std::int64_t> fileSize;

  bool pending() const { return status == QLatin1String("pending") || status == QLatin1String("uploading"); }
};

// Where a folder archive of a pull-style upload is read from.
struct ShareUploadArchiveSource {
  std::int64_t computer = 0;
  std::int64_t folder = 0;
  bool lanArchive = false;
  QString lanBaseUrl;
};

// An upload task of the service into a share or a receive folder.
struct ShareUploadIntent {
  std::int64_t id = 0;
  QString folderLocalId;
  QString destinationPath;
  QString fileName;
  QString storedName;
  QString status;
  QString transport;
  QString errorMessage;
  QString uploadUrl;
  std::int64_t fileSize = 0;
  bool isDirectory = false;
  bool inbox = false;
  QString senderName;
  QString sha256;
  RemoteTransferConflictPolicy conflictPolicy = RemoteTransferConflictPolicy::ask;
  std::optional<QDateTime> expiresAt;
  std::optional<ShareUploadArchiveSource> archiveSource;
  std::optional<RemoteComputerFileEntry> source;
};

struct SharedPoolItem;

// A directory of a share that a copy goes into: another computer's, or one of this computer's
// (then `share` holds the local record).
struct ShareCopyTarget {
  RemoteComputerFileDevice device;
  RemoteComputerFolder folder;
  QString destinationPath;  // "/" separators; "" is the share root
  std::optional<SharedFolder> share = std::nullopt;

  // Whether the item may be copied here: a folder share of an online device, and not the place
  // the item already lies in (nor, for a folder, the folder itself or anything below it).
  bool permits(const SharedPoolItem& item) const;
};

// Another computer's receive folder.
struct DeviceInboxTarget {
  RemoteComputerFileDevice receiver;

  bool permits(const SharedPoolItem& item) const;
};

// The upload slot the service opens for a single file.
struct RemoteUploadSlot {
  std::int64_t id = 0;
  QString mimeType;
  QString url;
};

const char* toString(RemoteTransferConflictPolicy policy);
// The policy of that name; ask for any other value.
// The policy of that wire name; none for any other text.
std::optional<RemoteTransferConflictPolicy> conflictPolicyNamed(std::string_view name);
RemoteTransferConflictPolicy readConflictPolicy(const nlohmann::ordered_json& value);

// Readers of reply objects. Integers are lenient (readJsonInt); a text key holding another type
// than text or null throws RemoteFilesReplyError; a flag is true only for the JSON true.
RemoteComputerFileEntry readRemoteComputerFileEntry(const nlohmann::ordered_json& object);
RemoteComputerFolder readRemoteComputerFolder(const nlohmann::ordered_json& object);
RemoteFileRequest readRemoteFileRequest(const nlohmann::ordered_json& object);
SharedDeviceFiles readSharedDeviceFiles(const nlohmann::ordered_json& object);
ShareUploadIntent readShareUploadIntent(const nlohmann::ordered_json& object);

// The member of a reply's data: a list under `key` (missing or null: empty; another type throws;
// elements that are not objects skipped) and a required object (missing or another type throws).
std::vector<const nlohmann::ordered_json*> replyObjects(const nlohmann::ordered_json& data, const char* key);
const nlohmann::ordered_json& requiredReplyObject(const nlohmann::ordered_json& data, const char* key);

// Whole replies, from their data member.
std::vector<SharedDeviceFiles> readSharedItems(const nlohmann::ordered_json& data);
std::vector<RemoteComputerFileEntry> readRemoteFiles(const nlohmann::ordered_json& data);
std::vector<ShareUploadIntent> readShareUploadTasks(const nlohmann::ordered_json& data);
// The ticket object's "url" ("" when missing).
QString readTicketUrl(const nlohmann::ordered_json& data);
RemoteUploadSlot readUploadSlot(const nlohmann::ordered_json& data);

}  // namespace velmora
