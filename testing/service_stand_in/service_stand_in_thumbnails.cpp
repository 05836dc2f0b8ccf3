// The other devices' thumbnails as the stand-in serves them to the asking computer: LAN
// thumbnail tickets from a test's minter, and relayed thumbnails asked of the owning computer
// over the account socket and answered by its PUT.
#include <QRegularExpression>

#include "service_stand_in/service_stand_in.h"
#include "service_stand_in/stand_in_replies.h"

namespace velmora::stand_in {

using nlohmann::ordered_json;

std::optional<ScriptedReply> ServiceStandIn::answerThumbnails(const QString& method, const QString& path,
                                                              const RecordedRequest& request, const QString& token) {
  static const QRegularExpression folderPath(
      QStringLiteral("^/warehouse/computers/([0-9]+)/folders/([0-9]+)/(thumbnail-ticket|thumbnail-requests)$"));
  if (auto match = folderPath.match(path); method == "POST" && match.hasMatch()) {
    const std::int64_t computer = match.captured(1).toLongLong();
    const std::int64_t folder = match.captured(2).toLongLong();
    const ordered_json body = request.json();
    if (match.captured(3) == "thumbnail-ticket") {
      const QString prefix = text(body, "prefix");
      std::optional<ordered_json> ticket = thumbnailTickets_ ? thumbnailTickets_(computer, folder, prefix)
                                           : realLanTickets_ ? mintThumbnailTicket(folder, prefix)
                                                             : std::nullopt;
      if (!ticket) return refused(409, "computer LAN session unavailable");
      return ok({{"ticket", *ticket}});
    }
    // The owner and the version of the file: a share a test named, else a published one.
    const QString relative = text(body, "path");
    QString owner;
    QString localId;
    std::optional<std::pair<std::int64_t, QString>> version;
    if (auto named = p2pShares_.find(folder); named != p2pShares_.end() && named->second.computerId == computer) {
      owner = named->second.deviceId;
      localId = named->second.localId;
      if (auto source = p2pSources_.find({folder, relative}); source != p2pSources_.end()) version = source->second;
    } else if (const ordered_json* share = shareById(folder)) {
      owner = QString::fromStdString(textOf(*share, "device_id"));
      localId = QString::fromStdString(textOf(*share, "local_id"));
      if (auto entry = manifestEntry(localId, relative); entry && entry->contains("file_size"))
        version = std::pair{entry->value("file_size", 0LL), QString::fromStdString(textOf(*entry, "modified_at"))};
    }
    if (owner.isEmpty() || !version) return refused(404, "no such file");
    const QString id = QStringLiteral("%1").arg(nextThumbnailRequest_++, 32, 10, QChar('0'));
    relayedThumbnails_[id] = RelayedThumbnail{token, std::nullopt};
    pushThumbnailRequest(token, owner,
                         {{"id", id.toStdString()},
                          {"folder_local_id", localId.toStdString()},
                          {"path", relative.toStdString()},
                          {"file_size", version->first},
                          {"modified_at", version->second.toStdString()}});
    return ScriptedReply::json(202, {{"data", {{"request_id", id.toStdString()}}}});
  }
  static const QRegularExpression requestPath(QStringLiteral("^/warehouse/computers/thumbnail-requests/([^/]+)$"));
  auto match = requestPath.match(path);
  if (!match.hasMatch()) return std::nullopt;
  auto relayed = relayedThumbnails_.find(match.captured(1));
  if (relayed == relayedThumbnails_.end()) return std::nullopt;
  if (method == "GET") {
    if (!relayed->second.answer)
      return ScriptedReply::json(202, {{"data", {{"request_id", relayed->first.toStdString()}}}});
    return ScriptedReply{.status = 200, .body = *relayed->second.answer, .contentType = "image/jpeg"};
  }
  if (method == "PUT" && !relayed->second.answer) {
    // The answer is recorded with the others (answerSharing); the asker hears of it first.
    relayed->second.answer = request.body;
    const QString asker =
        sessionDevices_.count(relayed->second.token) ? sessionDevices_.at(relayed->second.token) : QString();
    pushEvent(relayed->second.token, QStringLiteral("warehouse_computer_thumbnail.completed"),
              {{"device_id", asker.toStdString()}, {"payload", {{"id", relayed->first.toStdString()}}}});
  }
  return std::nullopt;
}

}  // namespace velmora::stand_in
