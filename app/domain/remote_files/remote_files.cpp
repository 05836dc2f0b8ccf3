#include "domain/remote_files/remote_files.h"

#include "domain/time/iso_time.h"

namespace velmora {

using nlohmann::ordered_json;

namespace {

const ordered_json* member(const ordered_json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::int64_t integer(const ordered_json& object, const char* key) {
  const ordered_json* value = member(object, key);
  return value ? readJsonInt(*value) : 0;
}

QString text(const ordered_json& object, const char* key) {
  const ordered_json* value = member(object, key);
  if (!value || value->is_null()) return {};
  if (!value->is_string()) throw RemoteFilesReplyError(std::string("reply key ") + key + " is not a text");
  return QString::fromStdString(value->get_ref<const std::string&>());
}

bool flag(const ordered_json& object, const char* key) {
  const ordered_json* value = member(object, key);
  return value && value->is_boolean() && value->get<bool>();
}

std::optional<QDateTime> dateTime(const ordered_json& object, const char* key) {
  const ordered_json* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  // Cut below the millisecond, not rounded: a listed file's time is checked against the file's own.
  return parseIsoMillis(QString::fromStdString(value->get_ref<const std::string&>()));
}

}  // namespace

const char* toString(RemoteTransferConflictPolicy policy) {
  switch (policy) {
    case RemoteTransferConflictPolicy::rename:
      return "rename";
    case RemoteTransferConflictPolicy::overwrite:
      return "overwrite";
    case RemoteTransferConflictPolicy::ask:
      return "ask";
  }
  return "ask";
}

std::optional<RemoteTransferConflictPolicy> conflictPolicyNamed(std::string_view name) {
  for (auto policy : {RemoteTransferConflictPolicy::rename, RemoteTransferConflictPolicy::overwrite,
                      RemoteTransferConflictPolicy::ask}) {
    if (name == toString(policy)) return policy;
  }
  return std::nullopt;
}

RemoteTransferConflictPolicy readConflictPolicy(const ordered_json& value) {
  if (!value.is_string()) return RemoteTransferConflictPolicy::ask;
  return conflictPolicyNamed(value.get_ref<const std::string&>()).value_or(RemoteTransferConflictPolicy::ask);
}

RemoteComputerFileEntry readRemoteComputerFileEntry(const ordered_json& object) {
  RemoteComputerFileEntry entry;
  entry.computerId = integer(object, "computer_id");
  entry.folderId = integer(object, "folder_id");
  entry.size = integer(object, "file_size");
  entry.relativePath = text(object, "relative_path");
  entry.parentPath = text(object, "parent_path");
  entry.name = text(object, "name");
  entry.mimeType = text(object, "mime_type");
  entry.isDirectory = flag(object, "is_directory");
  entry.modifiedAt = dateTime(object, "modified_at");
  return entry;
}

RemoteComputerFolder readRemoteComputerFolder(const ordered_json& object) {
  RemoteComputerFolder folder;
  folder.folderId = integer(object, "id");
  folder.computerId = integer(object, "computer_id");
  folder.fileCount = integer(object, "file_count");
  const ordered_json* kind = member(object, "entry_kind");
  folder.entryKind = kind ? decodeSharedEntryKind(*kind) : SharedEntryKind::folder;
  if (const ordered_json* file = member(object, "file"); file && file->is_object()) {
    folder.file = readRemoteComputerFileEntry(*file);
  }
  folder.localId = text(object, "local_id");
  folder.name = text(object, "name");
  return folder;
}

RemoteFileRequest readRemoteFileRequest(const ordered_json& object) {
  RemoteFileRequest request;
  request.id = integer(object, "id");
  request.status = text(object, "status");
  request.mediaUrl = text(object, "media_url");
  if (const ordered_json* size = member(object, "file_size"); size && !size->is_null()) {
    request.fileSize = readJsonInt(*size);
  }
  return request;
}

SharedDeviceFiles readSharedDeviceFiles(const ordered_json& object) {
  SharedDeviceFiles shared;
  for (const ordered_json* item : replyObjects(object, "items"))
    shared.folders.push_back(readRemoteComputerFolder(*item));
  RemoteComputerFileDevice& device = shared.device;
  device.computerId = integer(object, "computer_id");
  device.deviceId = text(object, "device_id");
  device.name = text(object, "computer_name");
  device.platform = text(object, "computer_platform");
  device.status = QStringLiteral("online");  // the listing asks for online devices only
  device.lanBaseUrl = text(object, "lan_base_url");
  device.pullUpload = flag(object, "pull_upload");
  device.lanArchive = flag(object, "lan_archive");
  device.p2pArchive = flag(object, "p2p_archive");
  device.deviceInbox = flag(object, "device_inbox");
  device.inboxOverlap = flag(object, "inbox_overlap");
  device.fileThumbnail = flag(object, "file_thumbnail");
  device.remoteDeleteEntry = flag(object, "remote_delete_entry_v1");
  device.p2pRange = flag(object, "p2p_range_v1");
  return shared;
}

ShareUploadIntent readShareUploadIntent(const ordered_json& object) {
  ShareUploadIntent task;
  task.id = integer(object, "id");
  task.folderLocalId = text(object, "folder_local_id");
  task.destinationPath = text(object, "destination_path");
  task.fileName = text(object, "file_name");
  task.storedName = text(object, "stored_name");
  task.status = text(object, "status");
  task.transport = text(object, "transport");
  task.errorMessage = text(object, "error_message");
  task.uploadUrl = text(object, "upload_url");
  task.fileSize = integer(object, "file_size");
  task.isDirectory = flag(object, "is_directory");
  task.inbox = flag(object, "inbox");
  task.senderName = text(object, "sender_name");
  task.sha256 = text(object, "sha256");
  const ordered_json* policy = member(object, "conflict_policy");
  task.conflictPolicy = policy ? readConflictPolicy(*policy) : RemoteTransferConflictPolicy::ask;
  task.expiresAt = dateTime(object, "expires_at");
  if (const ordered_json* archive = member(object, "archive_source"); archive && archive->is_object()) {
    task.archiveSource = ShareUploadArchiveSource{integer(*archive, "computer_id"), integer(*archive, "folder_id"),
                                                  flag(*archive, "lan_archive"), text(*archive, "lan_base_url")};
  }
  if (const ordered_json* source = member(object, "source"); source && source->is_object()) {
    task.source = readRemoteComputerFileEntry(*source);
  }
  return task;
}

std::vector<const ordered_json*> replyObjects(const ordered_json& data, const char* key) {
  std::vector<const ordered_json*> objects;
  const ordered_json* list = member(data, key);
  if (!list || list->is_null()) return objects;
  if (!list->is_array()) throw RemoteFilesReplyError(std::string("reply key ") + key + " is not a list");
  for (const ordered_json& item : *list) {
    if (item.is_object()) objects.push_back(&item);
  }
  return objects;
}

const ordered_json& requiredReplyObject(const ordered_json& data, const char* key) {
  const ordered_json* object = member(data, key);
  if (!object || !object->is_object())
    throw RemoteFilesReplyError(std::string("reply key ") + key + " is not an object");
  return *object;
}

std::vector<SharedDeviceFiles> readSharedItems(const ordered_json& data) {
  std::vector<SharedDeviceFiles> devices;
  for (const ordered_json* item : replyObjects(data, "computers")) devices.push_back(readSharedDeviceFiles(*item));
  return devices;
}

std::vector<RemoteComputerFileEntry> readRemoteFiles(const ordered_json& data) {
  std::vector<RemoteComputerFileEntry> entries;
  for (const ordered_json* item : replyObjects(data, "files")) entries.push_back(readRemoteComputerFileEntry(*item));
  return entries;
}

std::vector<ShareUploadIntent> readShareUploadTasks(const ordered_json& data) {
  std::vector<ShareUploadIntent> tasks;
  for (const ordered_json* item : replyObjects(data, "tasks")) tasks.push_back(readShareUploadIntent(*item));
  return tasks;
}

QString readTicketUrl(const ordered_json& data) { return text(requiredReplyObject(data, "ticket"), "url"); }

RemoteUploadSlot readUploadSlot(const ordered_json& data) {
  const ordered_json& task = requiredReplyObject(data, "task");
  return RemoteUploadSlot{integer(task, "id"), text(task, "mime_type"), text(task, "upload_url")};
}

}  // namespace velmora
