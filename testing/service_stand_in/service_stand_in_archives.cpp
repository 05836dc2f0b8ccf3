// Folder uploads the service hands to a receiver's LAN archive route, and listings of shares
// that tests give whole.
#include <QRegularExpression>
#include <QUrlQuery>

#include "service_stand_in/service_stand_in.h"

namespace velmora::stand_in {

using nlohmann::ordered_json;

std::optional<ScriptedReply> ServiceStandIn::answerArchiveUploads(const QString& method, const QString& path,
                                                                  const RecordedRequest& request) {
  static const QRegularExpression listing(QStringLiteral("^/warehouse/computers/([0-9]+)/folders/([0-9]+)/files$"));
  if (const auto match = listing.match(path); method == "GET" && match.hasMatch()) {
    auto given = folderListings_.find({match.captured(1).toLongLong(), match.captured(2).toLongLong()});
    if (given == folderListings_.end()) return std::nullopt;
    const std::string parent =
        QUrlQuery(request.query).queryItemValue(QStringLiteral("parent_path"), QUrl::FullyDecoded).toStdString();
    ordered_json files = ordered_json::array();
    for (const ordered_json& entry : given->second)
      if (entry.value("parent_path", "") == parent) files.push_back(entry);
    return ScriptedReply::json(200, {{"data", {{"files", files}}}});
  }
  static const QRegularExpression uploads(
      QStringLiteral("^/warehouse/computers/([0-9]+)/(folders/([0-9]+)/uploads|inbox/uploads)$"));
  if (!archiveUploads_ || method != "POST") return std::nullopt;
  const auto match = uploads.match(path);
  if (!match.hasMatch()) return std::nullopt;
  const ordered_json body = request.json();
  if (!body.is_object() || !body.value("archive", false) || body.value("pull", false)) return std::nullopt;
  ordered_json task = body;
  const std::int64_t id = nextShareUpload_++;
  task["id"] = id;
  task["status"] = "pending";
  task["transport"] = "lan";
  // The receiving computer, for a minter that serves several.
  task["computer_id"] = match.captured(1).toLongLong();
  if (const std::optional<QString> url = archiveUploads_(id, task)) {
    task["transport"] = "lan_archive";
    task["upload_url"] = url->toStdString();
  }
  shareUploads_[id] = {QString(), task};
  return ScriptedReply::json(200, {{"data", {{"task", task}}}});
}

void ServiceStandIn::updateShareUpload(std::int64_t id, const ordered_json& fields) {
  auto upload = shareUploads_.find(id);
  if (upload == shareUploads_.end()) return;
  for (const auto& [key, value] : fields.items()) upload->second.task[key] = value;
}

void ServiceStandIn::setFolderListing(std::int64_t computerId, std::int64_t folderId, ordered_json entries) {
  folderListings_[{computerId, folderId}] = std::move(entries);
}

}  // namespace velmora::stand_in
