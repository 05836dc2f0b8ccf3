// The peer-to-peer session broker of the stand-in: records opened by the asking device, the
// answering computer's answer, candidates and status, each change pushed to the account socket.
#include <QRegularExpression>
#include <QUrlQuery>

#include "service_stand_in/service_stand_in.h"

namespace velmora::stand_in {

using nlohmann::ordered_json;

namespace {

ScriptedReply ok(const ordered_json& data) { return ScriptedReply::json(200, {{"data", data}}); }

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
