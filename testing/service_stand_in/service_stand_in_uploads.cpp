// Upload tasks into another computer's share or receive folder as the service runs them: the
// receiver's LAN upload address with a ticket signed by its LAN key, and the task's changes
// pushed to the account's sockets.
#include <QDateTime>
#include <QWebSocket>

#include "service_stand_in/lan_ticket_minter.h"
#include "service_stand_in/service_stand_in.h"
#include "service_stand_in/stand_in_replies.h"

namespace velmora::stand_in {

using nlohmann::ordered_json;

namespace {

// A year: the receivers under test may run on a clock of their own ahead of this one.
constexpr qint64 kTicketLifetimeMs = 365LL * 24 * 3600 * 1000;

}  // namespace

void ServiceStandIn::addUploadAddress(ordered_json& task, const QString& targetDevice) {
  if (textOf(task, "transport") != "lan") return;
  const ordered_json& heartbeat = standInComputers_[targetDevice].heartbeat;
  const std::string base = textOf(heartbeat, "lan_base_url");
  const std::string key = textOf(heartbeat, "lan_access_token");
  if (base.empty() || key.empty()) return;
  ordered_json claims = ordered_json::object();
  claims["task_id"] = task["id"];
  claims["folder_local_id"] = textOf(task, "folder_local_id");
  claims["destination_path"] = textOf(task, "destination_path");
  claims["file_name"] = textOf(task, "file_name");
  claims["file_size"] = task.value("file_size", 0LL);
  claims["sha256"] = textOf(task, "sha256");
  claims["conflict_policy"] = textOf(task, "conflict_policy").empty() ? "ask" : textOf(task, "conflict_policy");
  claims["exp"] = QDateTime::currentMSecsSinceEpoch() + kTicketLifetimeMs;
  claims["inbox"] = task.value("inbox", false) == true;
  // The computer that asked: in a demo with two computers, the other one.
  claims["sender_name"] = otherComputerName(targetDevice);
  task["upload_url"] = base + "/uploads?ticket=" + test_tickets::mintRaw(claims.dump(), key);
}

void ServiceStandIn::announceUpload(const ordered_json& task, const char* type) {
  ordered_json envelope = ordered_json::object();
  envelope["event_id"] = QStringLiteral("evt-%1").arg(nextEvent_++).toStdString();
  envelope["type"] = type;
  // Addressed to the computer that executes the task.
  const auto upload = shareUploads_.find(task.value("id", 0LL));
  const QString target = upload != shareUploads_.end() ? upload->second.targetDevice : QString();
  envelope["payload"] = {{"device_id", target.toStdString()}, {"payload", task}};
  const QString text = QString::fromStdString(envelope.dump());
  const auto open = open_;
  for (const Socket& socket : open)
    if (!socket.token.isEmpty()) socket.socket->sendTextMessage(text);
}

void ServiceStandIn::finishShareUpload(std::int64_t id, const QString& status, const QString& storedName,
                                       const QString& errorMessage) {
  auto upload = shareUploads_.find(id);
  if (upload == shareUploads_.end()) return;
  ordered_json& task = upload->second.task;
  task["status"] = status.toStdString();
  if (!storedName.isEmpty()) task["stored_name"] = storedName.toStdString();
  if (!errorMessage.isEmpty()) task["error_message"] = errorMessage.toStdString();
  announceUpload(task);
}

}  // namespace velmora::stand_in
