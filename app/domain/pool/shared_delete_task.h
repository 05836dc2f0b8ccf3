#pragma once

#include <optional>
#include <vector>

#include <QJsonObject>
#include <QString>

#include "files/move_disposition.h"

namespace velmora {

// Where a move out of another computer's share stands; the wire texts equal the names.
enum class SharedDeleteStatus { pending, prepared, ready, claimed, deleted, failed, cancelled };
// The step a computer posts; its name is the update call's last path segment.
enum class SharedDeleteUpdate { prepare, authorize, claim, receipt, cancel };
// How the source computer ended the task.
enum class SharedDeleteReceipt { deleted, sourceChanged, deleteFailed };

const char* toString(SharedDeleteStatus status);
const char* toString(SharedDeleteUpdate update);
// "deleted", "source_changed", "delete_failed".
const char* wireText(SharedDeleteReceipt receipt);
std::optional<SharedDeleteStatus> sharedDeleteStatusFromText(const QString& text);
std::optional<SharedDeleteReceipt> sharedDeleteReceiptFromText(const QString& text);

// One delete task as the service lists it.
struct SharedDeleteTask {
  QString id;
  QString folderLocalId;  // the share's local id on the source computer
  QString relativePath;   // "" for the share itself
  bool directory = false;
  MoveDisposition disposition = MoveDisposition::trash;
  SharedDeleteStatus status = SharedDeleteStatus::pending;
  QString contentDigest;  // "" when absent or null
  QString sourceStamp;    // "" when absent or null
  std::optional<SharedDeleteReceipt> receipt;

  // Every member must have its type; a missing required member, an unknown status, disposition
  // or receipt text throws RemoteFilesReplyError.
  static SharedDeleteTask fromJson(const QJsonObject& object);
};

// The reply's "tasks": a list of task objects, each read as above; anything else throws
// RemoteFilesReplyError.
std::vector<SharedDeleteTask> readSharedDeleteTasks(const QJsonObject& data);

}  // namespace velmora
