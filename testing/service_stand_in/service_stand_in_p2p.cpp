// The peer-to-peer session broker of the stand-in: records opened by the asking device, the
// answering computer's answer, candidates and status, each change pushed to the account socket.
#include <QRegularExpression>
#include <QUrlQuery>

#include "service_stand_in/service_stand_in.h"
#include "service_stand_in/stand_in_replies.h"

namespace velmora::stand_in {

using nlohmann::ordered_json;

namespace {

bool ended(const ordered_json& record) {
  const std::string status = record.value("status", "pending");
  return status == "ready" || status == "failed" || status == "expired" || status == "cancelled";
}

}  // namespace

std::int64_t ServiceStandIn::openP2PSession(const QString& token, const QString& deviceId, ordered_json record) {
  const std::int64_t id = nextP2PSession_++;
  record["id"] = id;
  if (!record.contains("status")) record["status"] = "pending";
  if (!record.contains("mobile_candidates")) record["mobile_candidates"] = ordered_json::array();
  record["computer_candidates"] = ordered_json::array();
  p2pSessions_[id] = {token, deviceId, std::move(record)};
  pushP2P(id, "warehouse_p2p_session.created");
  return id;
}

std::optional<ordered_json> ServiceStandIn::p2pSession(std::int64_t id) const {
  auto it = p2pSessions_.find(id);
  if (it == p2pSessions_.end()) return std::nullopt;
  return it->second.record;
}

void ServiceStandIn::addP2PMobileCandidates(std::int64_t id, const QStringList& candidates) {
  auto it = p2pSessions_.find(id);
  if (it == p2pSessions_.end()) return;
  for (const QString& c : candidates) it->second.record["mobile_candidates"].push_back(c.toStdString());
  pushP2P(id, "warehouse_p2p_session.updated");
}

void ServiceStandIn::setP2PStatus(std::int64_t id, const QString& status, const QString& errorMessage, bool announce) {
  auto it = p2pSessions_.find(id);
  if (it == p2pSessions_.end()) return;
  it->second.record["status"] = status.toStdString();
  it->second.record["error_message"] = errorMessage.toStdString();
  if (announce) {
    pushP2P(id, "warehouse_p2p_session.updated");
  } else {
    emit p2pSessionChanged(id);
  }
}

void ServiceStandIn::pushP2P(std::int64_t id, const char* type) {
  const auto& session = p2pSessions_.at(id);
  pushEvent(session.token, QString::fromLatin1(type),
            {{"device_id", session.deviceId.toStdString()}, {"payload", session.record}});
  emit p2pSessionChanged(id);
}

void ServiceStandIn::addP2PShare(std::int64_t computerId, const QString& deviceId, std::int64_t folderId,
                                 const QString& localId) {
  p2pShares_[folderId] = {computerId, deviceId, localId};
}

void ServiceStandIn::setP2PSource(std::int64_t folderId, const QString& relativePath, std::int64_t size,
                                  const QString& modifiedAt) {
  p2pSources_[{folderId, relativePath}] = {size, modifiedAt};
}

void ServiceStandIn::setP2PAnswer(std::int64_t id, const QString& answerSdp, bool announce) {
  auto it = p2pSessions_.find(id);
  if (it == p2pSessions_.end()) return;
  it->second.record["answer_sdp"] = answerSdp.toStdString();
  it->second.record["status"] = "answered";
  if (announce) {
    pushP2P(id, "warehouse_p2p_session.updated");
  } else {
    emit p2pSessionChanged(id);
  }
}

void ServiceStandIn::setP2PComputerCandidates(std::int64_t id, const QStringList& candidates, bool announce) {
  auto it = p2pSessions_.find(id);
  if (it == p2pSessions_.end()) return;
  ordered_json list = ordered_json::array();
  for (const QString& c : candidates) list.push_back(c.toStdString());
  it->second.record["computer_candidates"] = std::move(list);
  if (announce) {
    pushP2P(id, "warehouse_p2p_session.updated");
  } else {
    emit p2pSessionChanged(id);
  }
}

std::vector<std::pair<QString, QString>> ServiceStandIn::p2pStatusPosts(std::int64_t id) const {
  auto it = p2pStatusPosts_.find(id);
  return it == p2pStatusPosts_.end() ? std::vector<std::pair<QString, QString>>{} : it->second;
}

std::optional<ScriptedReply> ServiceStandIn::createP2P(const RecordedRequest& request) {
  const ordered_json body = request.json();
  if (!body.is_object()) return ScriptedReply::json(400, {{"message", "not an object"}});
  auto integer = [&](const char* key) -> std::int64_t {
    auto it = body.find(key);
    return it != body.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
  };
  auto share = p2pShares_.find(integer("folder_id"));
  if (share == p2pShares_.end() || share->second.computerId != integer("computer_id")) return std::nullopt;
  const std::string mode = body.value("mode", "file");
  const bool range = body.contains("range") && body["range"] == true;
  const std::string relative = body.value("relative_path", "");
  ordered_json record = ordered_json::object();
  record["mode"] = mode;
  record["range"] = range;
  record["folder_local_id"] = share->second.localId.toStdString();
  record["relative_path"] = relative;
  record["offer_sdp"] = body.value("offer_sdp", "");
  auto source = p2pSources_.find({integer("folder_id"), QString::fromStdString(relative)});
  if (source != p2pSources_.end()) {
    record["source_size"] = source->second.first;
    record["source_modified_at"] = source->second.second.toStdString();
  }
  const std::int64_t id = openP2PSession(bearerToken(request), share->second.deviceId, std::move(record));
  return ok({{"session", p2pSessions_.at(id).record}});
}

std::optional<ScriptedReply> ServiceStandIn::answerP2P(const QString& method, const QString& path,
                                                       const RecordedRequest& request) {
  if (p2pSessions_.empty()) return std::nullopt;
  if (method == "GET" && path == "/warehouse/computers/p2p-sessions/pending") {
    const QString device = QUrlQuery(request.query).queryItemValue(QStringLiteral("device_id"));
    ordered_json list = ordered_json::array();
    for (const auto& [id, session] : p2pSessions_)
      if (session.deviceId == device && !ended(session.record) && session.record.value("status", "") == "pending")
        list.push_back(session.record);
    return ok({{"sessions", list}});
  }
  static const QRegularExpression sessionPath(
      QStringLiteral("^/warehouse/computers/p2p-sessions/([0-9]+)(/(answer|candidates|status))?$"));
  auto match = sessionPath.match(path);
  if (!match.hasMatch()) return std::nullopt;
  auto it = p2pSessions_.find(match.captured(1).toLongLong());
  if (it == p2pSessions_.end()) return ScriptedReply::json(404, {{"message", "no such session"}});
  ordered_json& record = it->second.record;
  const QString step = match.captured(3);
  if (method == "GET" && step.isEmpty()) return ok({{"session", record}});
  if (method != "POST" || step.isEmpty()) return std::nullopt;
  const ordered_json body = request.json();
  if (!body.is_object()) return ScriptedReply::json(400, {{"message", "not an object"}});
  if (step == "status")
    p2pStatusPosts_[it->first].emplace_back(QString::fromStdString(body.value("status", "")),
                                            QString::fromStdString(body.value("error_message", "")));
  if (ended(record)) return ScriptedReply::json(409, {{"message", "session already ended"}});
  if (step == "answer") {
    record["answer_sdp"] = body.value("answer_sdp", "");
    record["status"] = "answered";
  } else if (step == "candidates") {
    const std::string role = body.value("role", "");
    if ((role != "computer" && role != "mobile") || !body.contains("candidates") || !body["candidates"].is_array())
      return ScriptedReply::json(400, {{"message", "bad candidates"}});
    // Each side posts its whole list so far.
    record[role == "computer" ? "computer_candidates" : "mobile_candidates"] = body["candidates"];
  } else {
    record["status"] = body.value("status", "");
    record["error_message"] = body.value("error_message", "");
  }
  pushP2P(it->first, "warehouse_p2p_session.updated");
  return ok(ordered_json::object());
}

}  // namespace velmora::stand_in
