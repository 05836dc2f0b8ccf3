// Pull tasks of the stand-in: uploads another device registered for this computer that this
// computer fetches itself. Their status moves as the service moves it: "pending", "uploading"
// once claimed, then "completed", "failed" or "cancelled" by this computer's reports.
#include <QRegularExpression>

#include "service_stand_in/service_stand_in.h"

namespace velmora::stand_in {

using nlohmann::ordered_json;

std::int64_t ServiceStandIn::addPullTask(const QString& deviceId, ordered_json task) {
  const std::int64_t id = nextShareUpload_++;
  if (!task.is_object()) task = ordered_json::object();
  task["id"] = id;
  task["status"] = "pending";
  if (!task.contains("transport")) task["transport"] = "pull";
  shareUploads_[id] = {deviceId, std::move(task)};
  return id;
}

void ServiceStandIn::openPullTask(ordered_json& task, const QString& targetDevice) {
  const bool pull = task.value("transport", "") == "pull";
  const auto folder = task.find("source_folder_id");
  if (pull && folder != task.end() && folder->is_number_integer()) {
    const ordered_json* share = shareById(folder->get<std::int64_t>());
    if (share && share->contains("file") && (*share)["file"].is_object()) {
      ordered_json source = (*share)["file"];
      source["computer_id"] = computerIdOf(QString::fromStdString(share->value("device_id", "")));
      source["folder_id"] = *folder;
      source["is_directory"] = false;
      task["source"] = std::move(source);
    }
  }
  shareUploads_[task["id"].get<std::int64_t>()] = {targetDevice, task};
  if (pull) announceUpload(task, "warehouse_computer_upload.created");
}

void ServiceStandIn::setUploadStatus(std::int64_t id, const QString& status) {
  auto upload = shareUploads_.find(id);
  if (upload != shareUploads_.end()) upload->second.task["status"] = status.toStdString();
}

std::optional<ScriptedReply> ServiceStandIn::answerPulls(const QString& method, const QString& path) {
  static const QRegularExpression claimPath(QStringLiteral("^/warehouse/computers/uploads/([0-9]+)/archive-claim$"));
  auto match = claimPath.match(path);
  if (method != "POST" || !match.hasMatch()) return std::nullopt;
  const std::int64_t id = match.captured(1).toLongLong();
  auto upload = shareUploads_.find(id);
  if (upload == shareUploads_.end()) return std::nullopt;  // a LAN upload's claim: the bookkeeping answers it
  ordered_json& task = upload->second.task;
  StandInUploadTask& record = uploadTasks_[id];
  if (task.value("status", "") != "pending" || record.claimed || record.refuseClaim) {
    return ScriptedReply::json(409, {{"message", "upload task is not pending"}});
  }
  task["status"] = "uploading";
  record.claimed = true;
  return ScriptedReply::json(200, {{"data", ordered_json::object()}});
}

}  // namespace velmora::stand_in
