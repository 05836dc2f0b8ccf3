#include "domain/pool/shared_delete_task.h"

#include <string>

#include <QJsonArray>
#include <QJsonValue>

#include "domain/remote_files/remote_files.h"

namespace velmora {

namespace {

// Error texts name keys only: values come from another computer.
[[noreturn]] void malformed(const char* key, const char* what) {
  throw RemoteFilesReplyError(std::string("delete task key ") + key + " " + what);
}

QJsonValue required(const QJsonObject& object, const char* key) {
  const QJsonValue value = object.value(QLatin1String(key));
  if (value.isUndefined()) malformed(key, "is missing");
  return value;
}

QString requiredText(const QJsonObject& object, const char* key) {
  const QJsonValue value = required(object, key);
  if (!value.isString()) malformed(key, "is not a text");
  return value.toString();
}

// Absent or null: "".
QString optionalText(const QJsonObject& object, const char* key) {
  const QJsonValue value = object.value(QLatin1String(key));
  if (value.isUndefined() || value.isNull()) return {};
  if (!value.isString()) malformed(key, "is not a text");
  return value.toString();
}

}  // namespace

const char* toString(SharedDeleteStatus status) {
  switch (status) {
    case SharedDeleteStatus::pending:
      return "pending";
    case SharedDeleteStatus::prepared:
      return "prepared";
    case SharedDeleteStatus::ready:
      return "ready";
    case SharedDeleteStatus::claimed:
      return "claimed";
    case SharedDeleteStatus::deleted:
      return "deleted";
    case SharedDeleteStatus::failed:
      return "failed";
    case SharedDeleteStatus::cancelled:
      return "cancelled";
  }
  return "pending";
}

const char* toString(SharedDeleteUpdate update) {
  switch (update) {
    case SharedDeleteUpdate::prepare:
      return "prepare";
    case SharedDeleteUpdate::authorize:
      return "authorize";
    case SharedDeleteUpdate::claim:
      return "claim";
    case SharedDeleteUpdate::receipt:
      return "receipt";
    case SharedDeleteUpdate::cancel:
      return "cancel";
  }
  return "cancel";
}

const char* wireText(SharedDeleteReceipt receipt) {
  switch (receipt) {
    case SharedDeleteReceipt::deleted:
      return "deleted";
    case SharedDeleteReceipt::sourceChanged:
      return "source_changed";
    case SharedDeleteReceipt::deleteFailed:
      return "delete_failed";
  }
  return "delete_failed";
}

std::optional<SharedDeleteStatus> sharedDeleteStatusFromText(const QString& text) {
  for (SharedDeleteStatus status : {SharedDeleteStatus::pending, SharedDeleteStatus::prepared,
                                    SharedDeleteStatus::ready, SharedDeleteStatus::claimed, SharedDeleteStatus::deleted,
                                    SharedDeleteStatus::failed, SharedDeleteStatus::cancelled}) {
    if (text == QLatin1String(toString(status))) return status;
  }
  return std::nullopt;
}

std::optional<SharedDeleteReceipt> sharedDeleteReceiptFromText(const QString& text) {
  for (SharedDeleteReceipt receipt :
       {SharedDeleteReceipt::deleted, SharedDeleteReceipt::sourceChanged, SharedDeleteReceipt::deleteFailed}) {
    if (text == QLatin1String(wireText(receipt))) return receipt;
  }
  return std::nullopt;
}

SharedDeleteTask SharedDeleteTask::fromJson(const QJsonObject& object) {
  SharedDeleteTask task;
  task.id = requiredText(object, "id");
  task.folderLocalId = requiredText(object, "folder_local_id");
  task.relativePath = requiredText(object, "relative_path");
  const QJsonValue directory = required(object, "directory");
  if (!directory.isBool()) malformed("directory", "is not a flag");
  task.directory = directory.toBool();
  const std::optional<MoveDisposition> disposition =
      moveDispositionFromName(requiredText(object, "disposition").toStdString());
  if (!disposition) malformed("disposition", "names no disposition");
  task.disposition = *disposition;
  const std::optional<SharedDeleteStatus> status = sharedDeleteStatusFromText(requiredText(object, "status"));
  if (!status) malformed("status", "names no status");
  task.status = *status;
  task.contentDigest = optionalText(object, "content_digest");
  task.sourceStamp = optionalText(object, "source_stamp");
  const QJsonValue receipt = object.value(QLatin1String("receipt"));
  if (receipt.isString()) {
    task.receipt = sharedDeleteReceiptFromText(receipt.toString());
    if (!task.receipt) malformed("receipt", "names no receipt");
  }
  return task;
}

std::vector<SharedDeleteTask> readSharedDeleteTasks(const QJsonObject& data) {
  const QJsonValue list = data.value(QLatin1String("tasks"));
  if (!list.isArray()) malformed("tasks", "is not a list");
  std::vector<SharedDeleteTask> tasks;
  for (const QJsonValue& entry : list.toArray()) {
    if (!entry.isObject()) malformed("tasks", "holds a value that is not an object");
    tasks.push_back(SharedDeleteTask::fromJson(entry.toObject()));
  }
  return tasks;
}

}  // namespace velmora
