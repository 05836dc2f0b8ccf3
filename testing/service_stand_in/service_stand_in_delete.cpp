// Delete tasks of the stand-in: the service's side of a move out of another computer's share.
// The exporting computer creates a task, the source computer prepares it with the item's proof,
// the exporter authorizes it with the digest of its copy, the source claims it, removes the item
// and posts its receipt; the exporter may cancel any task still open.
#include <QRegularExpression>
#include <QUrl>

#include "service_stand_in/service_stand_in.h"
#include "service_stand_in/stand_in_replies.h"

namespace velmora::stand_in {

using nlohmann::ordered_json;

namespace {

const QString kTasks = QStringLiteral("/warehouse/computers/delete-tasks");

bool isText(const ordered_json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string();
}

bool open(const std::string& status) { return status != "deleted" && status != "failed" && status != "cancelled"; }

}  // namespace

std::optional<ordered_json> ServiceStandIn::deleteTask(const QString& id) const {
  auto it = deleteTasks_.find(id);
  if (it == deleteTasks_.end()) return std::nullopt;
  return it->second.record;
}

std::optional<QString> ServiceStandIn::authorizedDeleteDigest(const QString& id) const {
  auto it = deleteTasks_.find(id);
  if (it == deleteTasks_.end()) return std::nullopt;
  return it->second.authorizedDigest;
}

void ServiceStandIn::addDeleteTask(const QString& id, const QString& sourceDevice, const QString& token,
                                   ordered_json fields) {
  ordered_json record = {{"id", id.toStdString()},    {"folder_local_id", ""},   {"relative_path", ""},
                         {"directory", false},        {"disposition", "trash"},  {"status", "pending"},
                         {"content_digest", nullptr}, {"source_stamp", nullptr}, {"receipt", nullptr}};
  if (fields.is_object()) record.update(fields);
  deleteTasks_[id] = {sourceDevice, token, record, std::nullopt};
  announceDeleteTask(deleteTasks_[id]);
}

void ServiceStandIn::failDeleteTaskCalls(const QString& step, int status, int times) {
  deleteFailures_[step] = {status, times};
}

void ServiceStandIn::announceDeleteTask(const StandInDeleteTask& task) {
  pushEvent(task.token, QStringLiteral("warehouse_computer_delete_pending"),
            {{"device_id", task.sourceDevice.toStdString()}, {"payload", task.record}});
}

std::optional<ScriptedReply> ServiceStandIn::answerDeleteTasks(const QString& method, const QString& path,
                                                               const RecordedRequest& request, const QString& token) {
  if (path != kTasks + "/pending" && !path.startsWith(kTasks + '/')) return std::nullopt;
  static const QRegularExpression taskPath(QStringLiteral("^/warehouse/computers/delete-tasks/([^/]+)(?:/([a-z]+))?$"));
  const auto match = taskPath.match(path);
  if (!match.hasMatch()) return refused(404, "no such task");
  const QString id = QUrl::fromPercentEncoding(match.captured(1).toLatin1());
  const QString action = match.captured(2);
  QString step = action;
  if (action.isEmpty()) step = method == "PUT" ? "create" : (id == "pending" ? "pending" : "status");
  if (auto failing = deleteFailures_.find(step); failing != deleteFailures_.end() && failing->second.second > 0) {
    const int status = failing->second.first;
    if (--failing->second.second == 0) deleteFailures_.erase(failing);
    return refused(status, "scripted failure");
  }

  const ordered_json body = request.json();
  if (method == "GET" && step == "pending") {
    const auto device = sessionDevices_.find(token);
    ordered_json tasks = ordered_json::array();
    for (const auto& [_, task] : deleteTasks_) {
      const std::string status = task.record.value("status", "");
      if (device != sessionDevices_.end() && task.sourceDevice == device->second &&
          (status == "pending" || status == "ready")) {
        tasks.push_back(task.record);
      }
    }
    return ok({{"tasks", tasks}});
  }
  if (method == "PUT" && step == "create") {
    if (deleteTasks_.count(id)) return refused(409, "task exists");
    if (!body.is_object() || !body.contains("source_id") || !body["source_id"].is_number_integer() ||
        !body.contains("folder_id") || !body["folder_id"].is_number_integer() || !isText(body, "relative_path") ||
        !body.contains("directory") || !body["directory"].is_boolean() ||
        (body.value("disposition", "") != "trash" && body.value("disposition", "") != "permanent")) {
      return refused(400, "bad task");
    }
    const ordered_json* share = shareById(body["folder_id"].get<std::int64_t>());
    const QString device = share ? QString::fromStdString(share->value("device_id", "")) : QString();
    if (!share || computerIdOf(device) != body["source_id"].get<std::int64_t>()) {
      return refused(404, "no such folder");
    }
    addDeleteTask(id, device, token,
                  {{"folder_local_id", share->value("local_id", "")},
                   {"relative_path", body["relative_path"]},
                   {"directory", body["directory"]},
                   {"disposition", body["disposition"]}});
    return ok({{"task", deleteTasks_[id].record}});
  }

  auto found = deleteTasks_.find(id);
  if (found == deleteTasks_.end()) return refused(404, "no such task");
  StandInDeleteTask& task = found->second;
  ordered_json& record = task.record;
  const std::string status = record.value("status", "");
  if (method == "GET" && step == "status") return ok({{"task", record}});
  if (method != "POST" || action.isEmpty()) return refused(404, "no such call");
  if (action == "prepare") {
    if (status != "pending") return refused(409, "task is not pending");
    if (!isText(body, "content_digest") || !isText(body, "source_stamp")) return refused(400, "missing proof");
    record["status"] = "prepared";
    record["content_digest"] = body["content_digest"];
    record["source_stamp"] = body["source_stamp"];
  } else if (action == "authorize") {
    if (status != "prepared") return refused(409, "task is not prepared");
    if (!isText(body, "content_digest")) return refused(400, "missing digest");
    task.authorizedDigest = QString::fromStdString(body["content_digest"].get<std::string>());
    record["status"] = "ready";
    announceDeleteTask(task);
  } else if (action == "claim") {
    if (status != "ready") return refused(409, "task is not ready");
    record["status"] = "claimed";
  } else if (action == "receipt") {
    const std::string receipt = body.is_object() ? body.value("receipt", "") : "";
    if (receipt != "deleted" && receipt != "source_changed" && receipt != "delete_failed") {
      return refused(400, "bad receipt");
    }
    if (receipt == "deleted" ? status != "claimed" : !open(status)) return refused(409, "task is not open");
    record["status"] = receipt == "deleted" ? "deleted" : "failed";
    record["receipt"] = receipt;
  } else if (action == "cancel") {
    if (!open(status)) return refused(409, "task has ended");
    record["status"] = "cancelled";
  } else {
    return refused(404, "no such call");
  }
  return ok(ordered_json::object());
}

}  // namespace velmora::stand_in
