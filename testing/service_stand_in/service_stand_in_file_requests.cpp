// Relay requests the stand-in serves itself, and LAN file tickets a test mints: a request for a
// file the test named gets a media URL on the stand-in's own listener that answers as told, its
// readiness moves by reads (polls) or by the test, announced over the account's sockets.
#include <QRandomGenerator>
#include <QRegularExpression>

#include "service_stand_in/service_stand_in.h"
#include "service_stand_in/stand_in_replies.h"

namespace velmora::stand_in {

using nlohmann::ordered_json;

namespace {}  // namespace

void ServiceStandIn::setRelayFile(std::int64_t folderId, const QString& relativePath, StandInRelayFile file) {
  relayFiles_[{folderId, relativePath}] = std::move(file);
}

std::optional<std::int64_t> ServiceStandIn::lastFileRequest() const {
  if (relayRequests_.empty()) return std::nullopt;
  return relayRequests_.rbegin()->first;
}

int ServiceStandIn::relayFetches(std::int64_t id) const {
  auto it = relayRequests_.find(id);
  return it == relayRequests_.end() ? 0 : it->second.fetches;
}

void ServiceStandIn::readyFileRequest(std::int64_t id, bool announce) {
  auto relay = relayRequests_.find(id);
  auto record = fileRequests_.find(id);
  if (relay == relayRequests_.end() || record == fileRequests_.end()) return;
  record->second["status"] = "ready";
  QUrl url = apiBase();
  url.setPath(relay->second.mediaPath);
  record->second["media_url"] = url.toString().toStdString();
  if (announce) {
    pushEvent(relay->second.token, QStringLiteral("warehouse_file_request.updated"),
              {{"device_id", relay->second.deviceId.toStdString()}, {"payload", record->second}});
  }
}

void ServiceStandIn::endFileRequest(std::int64_t id, const QString& status, bool announce) {
  auto relay = relayRequests_.find(id);
  auto record = fileRequests_.find(id);
  if (relay == relayRequests_.end() || record == fileRequests_.end()) return;
  record->second["status"] = status.toStdString();
  if (announce) {
    pushEvent(relay->second.token, QStringLiteral("warehouse_file_request.updated"),
              {{"device_id", relay->second.deviceId.toStdString()}, {"payload", record->second}});
  }
}

std::optional<ScriptedReply> ServiceStandIn::answerFileRequests(const QString& method, const QString& path,
                                                                const RecordedRequest& request, const QString& token) {
  static const QRegularExpression filePath(
      QStringLiteral("^/warehouse/computers/([0-9]+)/folders/([0-9]+)/files/(ticket|request)$"));
  if (auto match = filePath.match(path); method == "POST" && match.hasMatch()) {
    const std::int64_t computer = match.captured(1).toLongLong();
    const std::int64_t folder = match.captured(2).toLongLong();
    const QString relative = QString::fromStdString(textOf(request.json(), "relative_path"));
    if (match.captured(3) == "ticket") {
      if (!fileTickets_) return std::nullopt;
      const std::optional<QString> url = fileTickets_(computer, folder, relative);
      if (!url) return ScriptedReply::json(409, {{"message", "computer LAN session unavailable"}});
      return ok({{"ticket", {{"url", url->toStdString()}}}});
    }
    auto file = relayFiles_.find({folder, relative});
    if (file == relayFiles_.end()) return std::nullopt;
    const std::int64_t id = nextFileRequest_++;
    RelayRequest relay;
    relay.file = file->second;
    relay.token = token;
    for (const auto& [device, known] : standInComputers_)
      if (known.id == computer) relay.deviceId = device;
    relay.mediaPath =
        QStringLiteral("/relay/%1/%2").arg(id).arg(QString::number(QRandomGenerator::system()->generate64(), 16));
    ordered_json record = ordered_json::object();
    record["id"] = id;
    record["status"] = "pending";
    record["media_url"] = "";
    record["relative_path"] = relative.toStdString();
    record["file_size"] = relay.file.fileSize.value_or(relay.file.answer.body.size());
    fileRequests_[id] = record;
    relayRequests_[id] = relay;
    if (relay.file.readiness == StandInRelayFile::Readiness::atOnce) readyFileRequest(id, false);
    return ok({{"request", fileRequests_[id]}});
  }

  static const QRegularExpression requestPath(
      QStringLiteral("^/warehouse/computers/file-requests/([0-9]+)(/cancel)?$"));
  if (auto match = requestPath.match(path); match.hasMatch()) {
    const std::int64_t id = match.captured(1).toLongLong();
    auto relay = relayRequests_.find(id);
    if (relay == relayRequests_.end()) return std::nullopt;
    ordered_json& record = fileRequests_[id];
    if (method == "POST" && !match.captured(2).isEmpty()) {
      record["status"] = "cancelled";
      return ok(ordered_json::object());
    }
    if (method != "GET" || !match.captured(2).isEmpty()) return std::nullopt;
    ++relay->second.polls;
    const std::string status = textOf(record, "status");
    if (relay->second.file.readiness == StandInRelayFile::Readiness::onPoll &&
        (status == "pending" || status == "uploading")) {
      if (relay->second.polls >= relay->second.file.readyAfterPolls) {
        readyFileRequest(id, false);
      } else {
        record["status"] = "uploading";
      }
    }
    return ok({{"request", record}});
  }
  return std::nullopt;
}

ScriptedReply ServiceStandIn::answerRelayMedia(const RecordedRequest& request) {
  for (auto& [id, relay] : relayRequests_) {
    if (relay.mediaPath != request.path) continue;
    ++relay.fetches;
    if (request.method != "GET" || textOf(fileRequests_[id], "status") != "ready") break;
    ScriptedReply reply = relay.file.answer;
    if (reply.contentType == "application/json") reply.contentType = "application/octet-stream";
    return reply;
  }
  return ScriptedReply::json(404, {{"code", "not_found"}});
}

}  // namespace velmora::stand_in
