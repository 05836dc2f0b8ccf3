// The shared-pool publishing endpoints of the stand-in: folder and file records and manifests
// uploaded in a begin, batch, commit (or abort) sequence under a generation.
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include "service_stand_in/service_stand_in.h"
#include "service_stand_in/stand_in_replies.h"

namespace velmora::stand_in {

using nlohmann::ordered_json;

namespace {}  // namespace

ordered_json ServiceStandIn::sharedFolders() const {
  ordered_json list = ordered_json::array();
  for (const auto& [_, share] : shares_) list.push_back(share);
  return list;
}

std::optional<StandInManifest> ServiceStandIn::committedManifest(const QString& localId) const {
  auto it = manifests_.find(localId);
  if (it == manifests_.end()) return std::nullopt;
  return it->second;
}

QString ServiceStandIn::pushThumbnailRequest(const QString& token, const QString& deviceId,
                                             const ordered_json& entity) {
  // Every socket of the account: the owner signed in with a token of its own.
  return pushEvent(accountTokenOf(token), QStringLiteral("warehouse_computer_thumbnail.requested"),
                   {{"device_id", deviceId.toStdString()}, {"payload", entity}});
}

std::optional<StandInUploadTask> ServiceStandIn::uploadTask(std::int64_t id) const {
  auto it = uploadTasks_.find(id);
  if (it == uploadTasks_.end()) return std::nullopt;
  return it->second;
}

void ServiceStandIn::refuseUploadClaim(std::int64_t id) { uploadTasks_[id].refuseClaim = true; }

void ServiceStandIn::setTransferList(const QString& path, ordered_json list) { transferLists_[path] = std::move(list); }

std::optional<ScriptedReply> ServiceStandIn::answerSharing(const QString& method, const QString& path,
                                                           const RecordedRequest& request) {
  const ordered_json body = request.json();
  static const QRegularExpression archiveTicket(
      QStringLiteral("^/warehouse/computers/(\\d+)/folders/(\\d+)/lan-archive-ticket$"));
  if (auto match = archiveTicket.match(path); method == "POST" && match.hasMatch()) {
    const std::optional<QString> url =
        archiveTickets_ ? archiveTickets_(match.captured(1).toLongLong(), match.captured(2).toLongLong(),
                                          text(body, "relative_path"))
                        : std::nullopt;
    if (!url) return ScriptedReply::json(409, {{"message", "computer LAN session unavailable"}});
    return ok({{"ticket", {{"url", url->toStdString()}}}});
  }
  if (method == "POST" && path == "/warehouse/computers/folders") {
    const QString localId = text(body, "local_id");
    if (localId.isEmpty() || text(body, "device_id").isEmpty()) {
      return ScriptedReply::json(400, {{"message", "missing ids"}});
    }
    ordered_json record = body;
    auto existing = shares_.find(localId);
    record["id"] = existing != shares_.end() ? existing->second["id"].get<std::int64_t>() : nextShareId_++;
    shares_[localId] = record;
    return ok({{"folder", record}});
  }
  static const QRegularExpression folderPath(QStringLiteral("^/warehouse/computers/folders/([^/]+)$"));
  if (auto match = folderPath.match(path); method == "DELETE" && match.hasMatch()) {
    const QString localId = QUrl::fromPercentEncoding(match.captured(1).toLatin1());
    if (QUrlQuery(request.query).queryItemValue("device_id").isEmpty()) {
      return ScriptedReply::json(400, {{"message", "missing device_id"}});
    }
    shares_.erase(localId);
    manifests_.erase(localId);
    pendingManifests_.erase(localId);
    return ok(ordered_json::object());
  }
  static const QRegularExpression thumbnailAnswer(QStringLiteral("^/warehouse/computers/thumbnail-requests/([^/]+)$"));
  if (auto answer = thumbnailAnswer.match(path); method == "PUT" && answer.hasMatch()) {
    thumbnailAnswers_.push_back({answer.captured(1), request.header("content-type"), request.body});
    return ok(ordered_json::object());
  }
  // Transfer, upload-task, remote-session and file-request calls: lists as set, posts accepted.
  static const QRegularExpression transferPath(
      QStringLiteral("^/warehouse/computers/(p2p-sessions|uploads|remote-sessions|file-requests)/(.+)$"));
  static const QRegularExpression uploadPath(QStringLiteral("^/warehouse/computers/file-requests/([^/]+)/upload$"));
  if (auto upload = uploadPath.match(path); method == "POST" && upload.hasMatch()) {
    std::optional<FileUpload> received = readUploadForm(request, upload.captured(1));
    if (!received) return ScriptedReply::json(400, {{"message", "malformed form"}});
    lastFileUpload_ = received;
    return ok({{"request",
                {{"id", received->requestId.toLongLong()}, {"status", "completed"}, {"transfer_state", "completed"}}}});
  }
  // This computer's upload tasks: one claim each, then a completion, failure or cancellation.
  static const QRegularExpression taskPath(
      QStringLiteral("^/warehouse/computers/uploads/([0-9]+)/(archive-claim|complete|fail|cancel)$"));
  if (auto task = taskPath.match(path); method == "POST" && task.hasMatch()) {
    StandInUploadTask& record = uploadTasks_[task.captured(1).toLongLong()];
    const QString step = task.captured(2);
    if (step == "archive-claim") {
      if (record.claimed || record.refuseClaim) return ScriptedReply::json(409, {{"message", "already claimed"}});
      record.claimed = true;
    } else if (step == "complete") {
      record.completed = body;
    } else if (step == "fail") {
      record.failed = text(body, "error_message");
    } else {
      record.cancelled = true;
    }
    return ok(ordered_json::object());
  }
  if (auto transfer = transferPath.match(path); transfer.hasMatch()) {
    if (method == "POST") return ok(ordered_json::object());
    if (method == "GET" && (transfer.captured(2) == "pending" || transfer.captured(2) == "recent")) {
      const char* key = transfer.captured(1) == "file-requests" ? "requests" : "sessions";
      auto list = transferLists_.find(path);
      return ok({{key, list == transferLists_.end() ? ordered_json::array() : list->second}});
    }
    return std::nullopt;
  }
  static const QRegularExpression manifestPath(
      QStringLiteral("^/warehouse/computers/files/manifests/(begin|batch|commit|abort)$"));
  auto match = manifestPath.match(path);
  if (method != "POST" || !match.hasMatch()) return std::nullopt;
  const QString step = match.captured(1);
  const QString localId = text(body, "local_id");
  const QString generation = text(body, "generation");
  if (step == "begin") {
    const QString hash = text(body, "manifest_hash");
    auto committed = manifests_.find(localId);
    if (committed != manifests_.end() && committed->second.hash == hash) return ok({{"unchanged", true}});
    StandInManifest pending;
    pending.generation = generation;
    pending.hash = hash;
    pending.itemCount = body.value("item_count", 0LL);
    pending.files = ordered_json::array();
    pendingManifests_[localId] = pending;
    return ok({{"unchanged", false}});
  }
  auto pending = pendingManifests_.find(localId);
  if (pending == pendingManifests_.end() || pending->second.generation != generation) {
    return ScriptedReply::json(409, {{"message", "unknown manifest generation"}});
  }
  if (step == "batch") {
    const ordered_json& files = body.contains("files") ? body["files"] : ordered_json();
    if (!files.is_array() || files.size() > 200) return ScriptedReply::json(400, {{"message", "bad batch"}});
    for (const auto& file : files) pending->second.files.push_back(file);
    ++pending->second.batches;
    return ok(ordered_json::object());
  }
  if (step == "commit") {
    if (static_cast<std::int64_t>(pending->second.files.size()) != pending->second.itemCount) {
      return ScriptedReply::json(400, {{"message", "item count differs"}});
    }
    manifests_[localId] = pending->second;
  } else {
    ++abortedManifests_;
  }
  pendingManifests_.erase(pending);
  return ok(ordered_json::object());
}

}  // namespace velmora::stand_in
