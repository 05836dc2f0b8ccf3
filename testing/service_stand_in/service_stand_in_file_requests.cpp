// Relay requests the stand-in serves itself, and LAN file tickets a test mints: a request for a
// file the test named gets a media URL on the stand-in's own listener that answers as told, its
// readiness moves by reads (polls) or by the test, announced over the account's sockets. And the
// computer's side of the relay: requests a phone makes for a file of a computer, which that
// computer lists, uploads or fails.
#include <QDateTime>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrlQuery>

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
  if (auto served = answerComputerFileRequests(method, path, request)) return served;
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

namespace velmora::stand_in {

std::optional<ServiceStandIn::FileUpload> ServiceStandIn::readUploadForm(const RecordedRequest& request,
                                                                         const QString& requestId) {
  QByteArray type = request.header("content-type");
  int at = type.indexOf("boundary=");
  if (!type.startsWith("multipart/form-data") || at < 0) return std::nullopt;
  QByteArray boundaryValue = type.mid(at + 9).trimmed();
  if (boundaryValue.size() >= 2 && boundaryValue.startsWith('"') && boundaryValue.endsWith('"')) {
    boundaryValue = boundaryValue.mid(1, boundaryValue.size() - 2);
  }
  QByteArray boundary = "--" + boundaryValue;
  const QByteArray& raw = request.body;
  int head = raw.indexOf(boundary);
  int headEnd = raw.indexOf("\r\n\r\n", head);
  int tail = raw.lastIndexOf("\r\n" + boundary + "--");
  if (head != 0 || headEnd < 0 || tail < headEnd) return std::nullopt;
  FileUpload received;
  received.requestId = requestId;
  for (const QByteArray& line : raw.mid(head + boundary.size(), headEnd - head - boundary.size()).split('\n')) {
    QByteArray header = line.trimmed();
    if (header.toLower().startsWith("content-type:")) received.contentType = header.mid(13).trimmed();
    if (header.toLower().startsWith("content-disposition:")) {
      static const QRegularExpression name(QStringLiteral("name=\"([^\"]*)\""));
      static const QRegularExpression file(QStringLiteral("filename=\"([^\"]*)\""));
      auto n = name.match(QString::fromUtf8(header));
      auto f = file.match(QString::fromUtf8(header));
      if (n.hasMatch()) received.fieldName = n.captured(1).toUtf8();
      if (f.hasMatch()) received.fileName = f.captured(1);
    }
  }
  received.content = raw.mid(headEnd + 4, tail - headEnd - 4);
  return received;
}

std::int64_t ServiceStandIn::openComputerFileRequest(const QString& token, const QString& deviceId, ordered_json record,
                                                     bool announce) {
  const std::int64_t id = nextFileRequest_++;
  if (!record.is_object()) record = ordered_json::object();
  record["id"] = id;
  record["device_id"] = deviceId.toStdString();
  if (!record.contains("status")) record["status"] = "pending";
  computerFileRequests_[id] = {token, deviceId, record, 0};
  if (announce) {
    pushEvent(token, QStringLiteral("warehouse_file_request.created"),
              {{"device_id", deviceId.toStdString()}, {"payload", record}});
  }
  return id;
}

void ServiceStandIn::setComputerFileRequestStatus(std::int64_t id, const QString& status, bool announce) {
  auto it = computerFileRequests_.find(id);
  if (it == computerFileRequests_.end()) return;
  it->second.record["status"] = status.toStdString();
  it->second.record["transfer_state"] = status.toStdString();
  if (announce) {
    pushEvent(it->second.token, QStringLiteral("warehouse_file_request.updated"),
              {{"device_id", it->second.deviceId.toStdString()}, {"payload", it->second.record}});
  }
}

std::optional<ordered_json> ServiceStandIn::computerFileRequest(std::int64_t id) const {
  auto it = computerFileRequests_.find(id);
  if (it == computerFileRequests_.end()) return std::nullopt;
  return it->second.record;
}

int ServiceStandIn::computerFileUploads(std::int64_t id) const {
  auto it = computerFileRequests_.find(id);
  return it == computerFileRequests_.end() ? 0 : it->second.uploads;
}

void ServiceStandIn::expireIfDue(std::int64_t id) {
  auto it = computerFileRequests_.find(id);
  if (it == computerFileRequests_.end()) return;
  const std::string status = textOf(it->second.record, "status");
  if (status != "pending" && status != "uploading") return;
  const QDateTime expires =
      QDateTime::fromString(QString::fromStdString(textOf(it->second.record, "expires_at")), Qt::ISODateWithMs);
  if (expires.isValid() && expires <= QDateTime::currentDateTimeUtc()) setComputerFileRequestStatus(id, "expired");
}

std::optional<ScriptedReply> ServiceStandIn::answerComputerFileRequests(const QString& method, const QString& path,
                                                                        const RecordedRequest& request) {
  static const QRegularExpression listPath(QStringLiteral("^/warehouse/computers/file-requests/(pending|recent)$"));
  if (auto match = listPath.match(path); method == "GET" && match.hasMatch()) {
    const QString device = QUrlQuery(request.query).queryItemValue(QStringLiteral("device_id"));
    std::vector<std::int64_t> ids;
    for (const auto& [id, served] : computerFileRequests_)
      if (served.deviceId == device) ids.push_back(id);
    if (ids.empty()) return std::nullopt;
    for (std::int64_t id : ids) expireIfDue(id);
    ordered_json list = ordered_json::array();
    if (match.captured(1) == "pending") {
      for (std::int64_t id : ids)
        if (textOf(computerFileRequests_[id].record, "status") == "pending")
          list.push_back(computerFileRequests_[id].record);
    } else {
      for (auto id = ids.rbegin(); id != ids.rend() && list.size() < 20; ++id)
        list.push_back(computerFileRequests_[*id].record);
    }
    return ok({{"requests", list}});
  }
  static const QRegularExpression onePath(
      QStringLiteral("^/warehouse/computers/file-requests/([0-9]+)(/fail|/upload)?$"));
  auto match = onePath.match(path);
  if (!match.hasMatch()) return std::nullopt;
  const std::int64_t id = match.captured(1).toLongLong();
  auto it = computerFileRequests_.find(id);
  if (it == computerFileRequests_.end()) return std::nullopt;
  expireIfDue(id);
  ServedRequest& served = it->second;
  const std::string status = textOf(served.record, "status");
  const QString step = match.captured(2);
  if (method == "GET" && step.isEmpty()) return ok({{"request", served.record}});
  if (method != "POST" || step.isEmpty()) return std::nullopt;
  if (step == "/fail") {
    served.record["error_message"] = textOf(request.json(), "error_message");
    setComputerFileRequestStatus(id, "failed");
    return ok(ordered_json::object());
  }
  ++served.uploads;
  if (status == "cancelled" || status == "expired") {
    return ScriptedReply::json(409, {{"message", status == "expired" ? "请求已过期" : "请求已取消"}});
  }
  if (status != "pending" && status != "uploading") {
    return ScriptedReply::json(409, {{"message", "请求已结束"}});
  }
  std::optional<FileUpload> received = readUploadForm(request, match.captured(1));
  if (!received) return ScriptedReply::json(400, {{"message", "malformed form"}});
  lastFileUpload_ = received;
  served.record["stored_size"] = static_cast<std::int64_t>(received->content.size());
  setComputerFileRequestStatus(id, "completed");
  return ok({{"request", computerFileRequests_[id].record}});
}

}  // namespace velmora::stand_in
