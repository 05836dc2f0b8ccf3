// The remote-files endpoints of the stand-in as a computer of the account sees the others: the
// listing of devices and their shares, directory listings from the published manifests, LAN
// tickets, relay requests, peer-to-peer session creation and upload tasks into other shares.
#include <algorithm>

#include <QCryptographicHash>
#include <QFile>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QUrlQuery>

#include "service_stand_in/lan_ticket_minter.h"
#include "service_stand_in/service_stand_in.h"
#include "service_stand_in/stand_in_replies.h"

namespace velmora::stand_in {

using nlohmann::ordered_json;

namespace {

// As the service's file tickets: minutes.
constexpr qint64 kFileTicketLifetimeMs = 10 * 60 * 1000;

ScriptedReply missing(const char* what) { return ScriptedReply::json(404, {{"message", what}}); }

std::int64_t integerOf(const ordered_json& object, const char* key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  return it != object.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// The capability words of a heartbeat as the listing's flags.
void addCapabilityFlags(ordered_json& device, const ordered_json& heartbeat) {
  static const std::pair<const char*, const char*> kFlags[] = {
      {"shared_file_pull_v1", "pull_upload"},  {"lan_archive_v1", "lan_archive"},
      {"p2p_archive_v1", "p2p_archive"},       {"device_inbox_v1", "device_inbox"},
      {"file_thumbnail_v1", "file_thumbnail"}, {"remote_delete_entry_v1", "remote_delete_entry_v1"},
      {"p2p_range_v1", "p2p_range_v1"},
  };
  for (const auto& [_, flag] : kFlags) device[flag] = false;
  device["inbox_overlap"] = false;
  auto words = heartbeat.find("remote_capabilities");
  if (words == heartbeat.end() || !words->is_array()) return;
  for (const auto& word : *words) {
    if (!word.is_string()) continue;
    for (const auto& [name, flag] : kFlags)
      if (word == name) device[flag] = true;
    if (word == "device_inbox_overlap_v1") {
      device["device_inbox"] = true;
      device["inbox_overlap"] = true;
    }
  }
}

// The stand-in's computers all run on this machine: their LAN servers are reached on loopback
// at the port they published, whatever address they chose to publish ("" stays "").
std::string onLoopback(const std::string& base) {
  QUrl url(QString::fromStdString(base));
  if (base.empty() || !url.isValid() || url.port() <= 0) return base;
  url.setHost(QStringLiteral("127.0.0.1"));
  return url.toString(QUrl::FullyEncoded).toStdString();
}

}  // namespace

void ServiceStandIn::setSharedItems(const QString& token, ordered_json computers) {
  const StandInAccount* account = accountNamed(token);
  sharedItems_[account ? account->token : token] = std::move(computers);
}

ordered_json ServiceStandIn::computersFromHeartbeats(const QString& accountToken) const {
  std::vector<std::pair<std::int64_t, ordered_json>> listed;
  for (const auto& [id, computer] : standInComputers_) {
    if (computer.heartbeat.empty() || computer.account != accountToken) continue;
    const ordered_json& beat = computer.heartbeat;
    ordered_json entry = ordered_json::object();
    entry["id"] = computer.id;
    entry["device_id"] = id.toStdString();
    entry["name"] = textOf(beat, "name");
    entry["platform"] = platformOf(beat);
    entry["status"] = beat.value("online", true) == false ? "offline" : "online";
    for (const char* key : {"remote_status", "remote_public_key", "wake_on_lan_mac", "app_version"})
      entry[key] = textOf(beat, key);
    // A computer put to sleep: offline, saved, with the wake address it was given.
    if (auto asleep = asleep_.find(QString::fromStdString(textOf(beat, "name"))); asleep != asleep_.end()) {
      entry["status"] = "offline";
      entry["saved"] = true;
      entry["wake_on_lan_mac"] = asleep->second.toStdString();
    }
    if (beat.contains("remote_capabilities") && beat["remote_capabilities"].is_array())
      entry["remote_capabilities"] = beat["remote_capabilities"];
    listed.emplace_back(computer.id, std::move(entry));
  }
  std::sort(listed.begin(), listed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  ordered_json list = ordered_json::array();
  for (auto& [_, entry] : listed) list.push_back(std::move(entry));
  return list;
}

std::string ServiceStandIn::platformOf(const ordered_json& heartbeat) const {
  if (auto shown = presentedPlatforms_.find(QString::fromStdString(textOf(heartbeat, "name")));
      shown != presentedPlatforms_.end())
    return shown->second.toStdString();
  const std::string reported = textOf(heartbeat, "platform");
  return reported.empty() ? "windows" : reported;
}

QString ServiceStandIn::deviceNamed(const QString& name) const {
  for (const auto& [id, computer] : standInComputers_)
    if (!computer.heartbeat.empty() && textOf(computer.heartbeat, "name") == name.toStdString()) return id;
  return {};
}

std::optional<QUrl> ServiceStandIn::mintLanTicket(const QString& owner, const QString& endpoint,
                                                  const nlohmann::json& claims) const {
  auto computer = standInComputers_.find(owner);
  if (computer == standInComputers_.end()) return std::nullopt;
  const std::string base = textOf(computer->second.heartbeat, "lan_base_url");
  const std::string key = textOf(computer->second.heartbeat, "lan_access_token");
  if (base.empty() || key.empty()) return std::nullopt;
  QUrl url(QString::fromStdString(onLoopback(base)));
  if (!url.isValid() || url.port() <= 0) return std::nullopt;
  url.setPath(endpoint);
  url.setQuery(QStringLiteral("ticket=") + QString::fromStdString(test_tickets::q(test_tickets::mint(claims, key))));
  return url;
}

std::optional<QString> ServiceStandIn::mintFileTicket(const QString& localId, const QString& relativePath) {
  auto share = shares_.find(localId);
  if (share == shares_.end()) return std::nullopt;
  const std::optional<QUrl> url =
      mintLanTicket(QString::fromStdString(textOf(share->second, "device_id")), QStringLiteral("/files"),
                    {{"folder", localId.toStdString()},
                     {"path", relativePath.toStdString()},
                     {"exp", QDateTime::currentMSecsSinceEpoch() + kFileTicketLifetimeMs}});
  if (!url) return std::nullopt;
  return url->toString(QUrl::FullyEncoded);
}

std::optional<ordered_json> ServiceStandIn::mintThumbnailTicket(std::int64_t folderId, const QString& prefix) const {
  const ordered_json* share = shareById(folderId);
  if (!share) return std::nullopt;
  const std::int64_t expiry = QDateTime::currentMSecsSinceEpoch() + kFileTicketLifetimeMs;
  const std::optional<QUrl> url =
      mintLanTicket(QString::fromStdString(textOf(*share, "device_id")), QStringLiteral("/thumbnail"),
                    {{"v", 1},
                     {"mode", "thumbnail"},
                     {"folder_local_id", textOf(*share, "local_id")},
                     {"prefix", prefix.toStdString()},
                     {"exp", expiry}});
  if (!url) return std::nullopt;
  return ordered_json{
      {"url", url->toString(QUrl::FullyEncoded).toStdString()},
      {"expires_at", QDateTime::fromMSecsSinceEpoch(expiry, Qt::UTC).toString(Qt::ISODateWithMs).toStdString()}};
}

void ServiceStandIn::phoneFetch(const QString& share, const QString& relativePath, const QString& file,
                                std::function<void(QString result)> done) {
  QString localId;
  for (const auto& [id, record] : shares_)
    if (id == share || QString::fromStdString(textOf(record, "name")) == share) localId = id;
  if (localId.isEmpty()) return done(QStringLiteral("failed no share named %1").arg(share));
  const std::optional<QString> ticket = mintFileTicket(localId, relativePath);
  if (!ticket) return done(QStringLiteral("failed its computer has published no LAN address"));
  const QUrl url(*ticket, QUrl::StrictMode);
  auto output = std::make_shared<QFile>(file);
  if (!output->open(QIODevice::WriteOnly | QIODevice::Truncate))
    return done(QStringLiteral("failed cannot write %1").arg(file));
  if (!phone_) phone_ = new QNetworkAccessManager(this);
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  QNetworkReply* reply = phone_->get(request);
  auto digest = std::make_shared<QCryptographicHash>(QCryptographicHash::Sha256);
  auto bytes = std::make_shared<qint64>(0);
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, output, digest, bytes] {
    const QByteArray chunk = reply->readAll();
    digest->addData(chunk);
    *bytes += chunk.size();
    output->write(chunk);
  });
  QObject::connect(reply, &QNetworkReply::finished, reply, [reply, output, digest, bytes, done] {
    const QByteArray rest = reply->readAll();
    digest->addData(rest);
    *bytes += rest.size();
    output->write(rest);
    output->close();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || status != 200) {
      output->remove();
      done(QStringLiteral("failed HTTP %1 %2").arg(status).arg(reply->errorString()));
    } else {
      done(QStringLiteral("ok %1 %2").arg(*bytes).arg(QString::fromLatin1(digest->result().toHex())));
    }
    reply->deleteLater();
  });
}

std::string ServiceStandIn::otherComputerName(const QString& device) const {
  const auto target = standInComputers_.find(device);
  const QString account = target != standInComputers_.end() ? target->second.account : QString();
  const StandInComputer* latest = nullptr;
  for (const auto& [id, computer] : standInComputers_)
    if (id != device && computer.account == account && computer.beatSerial > 0 &&
        (!latest || computer.beatSerial > latest->beatSerial))
      latest = &computer;
  return latest ? textOf(latest->heartbeat, "name") : std::string();
}

std::int64_t ServiceStandIn::computerIdOf(const QString& deviceId) {
  StandInComputer& computer = standInComputers_[deviceId];
  if (computer.id == 0) computer.id = static_cast<std::int64_t>(standInComputers_.size());
  return computer.id;
}

std::optional<ordered_json> ServiceStandIn::fileRequest(std::int64_t id) const {
  auto it = fileRequests_.find(id);
  if (it == fileRequests_.end()) return std::nullopt;
  return it->second;
}

void ServiceStandIn::updateFileRequest(std::int64_t id, const ordered_json& fields) {
  auto it = fileRequests_.find(id);
  if (it == fileRequests_.end()) return;
  for (const auto& [key, value] : fields.items()) it->second[key] = value;
}

std::optional<ordered_json> ServiceStandIn::shareUpload(std::int64_t id) const {
  auto it = shareUploads_.find(id);
  if (it == shareUploads_.end()) return std::nullopt;
  return it->second.task;
}

const ordered_json* ServiceStandIn::shareById(std::int64_t folderId) const {
  for (const auto& [_, share] : shares_)
    if (integerOf(share, "id") == folderId) return &share;
  return nullptr;
}

std::optional<ordered_json> ServiceStandIn::manifestEntry(const QString& localId, const QString& relativePath) const {
  auto manifest = manifests_.find(localId);
  if (manifest == manifests_.end() || !manifest->second.files.is_array()) return std::nullopt;
  for (const auto& entry : manifest->second.files)
    if (textOf(entry, "relative_path") == relativePath.toStdString()) return entry;
  return std::nullopt;
}

std::optional<ScriptedReply> ServiceStandIn::answerRemoteFiles(const QString& method, const QString& path,
                                                               const RecordedRequest& request, const QString& token) {
  const ordered_json body = request.json();
  const QUrlQuery query(request.query);
  if (method == "POST" && path == "/warehouse/computers/heartbeat") {
    // Remembered for the listing; the heartbeat itself is answered elsewhere.
    const QString device = QString::fromStdString(textOf(body, "device_id"));
    computerIdOf(device);
    if (body.is_object()) {
      StandInComputer& computer = standInComputers_[device];
      computer.heartbeat = body;
      computer.beatSerial = ++beats_;
      const StandInAccount* owner = accountFor(token);
      computer.account = owner ? owner->token : token;
    }
    return std::nullopt;
  }
  if (method == "GET" && path == "/warehouse/computers/shared-items") {
    const StandInAccount* account = accountFor(token);
    auto scripted = sharedItems_.find(account ? account->token : token);
    if (scripted != sharedItems_.end()) return ok({{"computers", scripted->second}});
    std::map<std::string, ordered_json> byDevice;
    auto deviceRecord = [this](const QString& id) {
      const std::int64_t computer = computerIdOf(id);
      const ordered_json& heartbeat = standInComputers_[id].heartbeat;
      ordered_json device = ordered_json::object();
      device["computer_id"] = computer;
      device["device_id"] = id.toStdString();
      device["computer_name"] = textOf(heartbeat, "name");
      device["computer_platform"] = platformOf(heartbeat);
      // With real tickets, at the address the tickets point at (see mintLanTicket).
      device["lan_base_url"] =
          realLanTickets_ ? onLoopback(textOf(heartbeat, "lan_base_url")) : textOf(heartbeat, "lan_base_url");
      addCapabilityFlags(device, heartbeat);
      device["items"] = ordered_json::array();
      return device;
    };
    // In the order they were published, as the service lists them.
    std::vector<const ordered_json*> published;
    for (const auto& entry : shares_) published.push_back(&entry.second);
    std::stable_sort(published.begin(), published.end(), [](const ordered_json* x, const ordered_json* y) {
      return integerOf(*x, "id") < integerOf(*y, "id");
    });
    for (const ordered_json* record : published) {
      const ordered_json& share = *record;
      const std::string deviceId = textOf(share, "device_id");
      ordered_json& device = byDevice[deviceId];
      if (device.is_null()) device = deviceRecord(QString::fromStdString(deviceId));
      ordered_json item = ordered_json::object();
      item["id"] = integerOf(share, "id");
      item["computer_id"] = device["computer_id"];
      item["file_count"] = integerOf(share, "file_count");
      item["entry_kind"] = textOf(share, "entry_kind").empty() ? "folder" : textOf(share, "entry_kind");
      if (share.contains("file") && share["file"].is_object()) {
        ordered_json file = share["file"];
        file["computer_id"] = device["computer_id"];
        file["folder_id"] = item["id"];
        item["file"] = std::move(file);
      }
      item["local_id"] = textOf(share, "local_id");
      item["name"] = textOf(share, "name");
      device["items"].push_back(std::move(item));
    }
    // Computers that beat but share nothing are listed too, without items.
    std::vector<QString> idle;
    for (const auto& [id, computer] : standInComputers_)
      if (!computer.heartbeat.empty() && !byDevice.count(id.toStdString())) idle.push_back(id);
    for (const QString& id : idle) byDevice[id.toStdString()] = deviceRecord(id);
    ordered_json list = ordered_json::array();
    for (auto& [_, device] : byDevice) list.push_back(std::move(device));
    return ok({{"computers", list}});
  }

  static const QRegularExpression folderPath(
      QStringLiteral("^/warehouse/computers/([0-9]+)/folders/([0-9]+)/(files|files/ticket|files/"
                     "request|lan-archive-ticket|uploads)$"));
  if (auto match = folderPath.match(path); match.hasMatch()) {
    // A test that mints its own archive tickets answers them (the sharing endpoints).
    if (match.captured(3) == "lan-archive-ticket" && archiveTickets_) return std::nullopt;
    const std::int64_t computer = match.captured(1).toLongLong();
    const std::int64_t folderId = match.captured(2).toLongLong();
    const QString step = match.captured(3);
    const ordered_json* share = shareById(folderId);
    if (!share) return missing("no such folder");
    const QString deviceId = QString::fromStdString(textOf(*share, "device_id"));
    const QString localId = QString::fromStdString(textOf(*share, "local_id"));
    if (computerIdOf(deviceId) != computer) return missing("no such folder");
    if (method == "GET" && step == "files") {
      const std::string parent = query.queryItemValue(QStringLiteral("parent_path"), QUrl::FullyDecoded).toStdString();
      ordered_json files = ordered_json::array();
      auto manifest = manifests_.find(localId);
      if (manifest != manifests_.end() && manifest->second.files.is_array()) {
        for (ordered_json entry : manifest->second.files) {
          if (textOf(entry, "parent_path") != parent) continue;
          entry["computer_id"] = computer;
          entry["folder_id"] = folderId;
          files.push_back(std::move(entry));
        }
      }
      return ok({{"files", files}});
    }
    if (method != "POST") return std::nullopt;
    if (step == "files/ticket" && realLanTickets_) {
      const std::optional<QString> url = mintFileTicket(localId, QString::fromStdString(textOf(body, "relative_path")));
      if (!url) return ScriptedReply::json(409, {{"message", "computer LAN session unavailable"}});
      return ok({{"ticket", {{"url", url->toStdString()}}}});
    }
    if (step == "files/ticket" || step == "lan-archive-ticket") {
      const std::string base = textOf(standInComputers_[deviceId].heartbeat, "lan_base_url");
      const std::string kind = step == "files/ticket" ? "files" : "archive";
      ordered_json ticket = ordered_json::object();
      ticket["url"] = (base.empty() ? std::string("http://127.0.0.1:9") : base) + "/stand-in/" + kind + "?ticket=t" +
                      std::to_string(nextTicket_++);
      return ok({{"ticket", ticket}});
    }
    if (step == "files/request") {
      const std::int64_t id = nextFileRequest_++;
      ordered_json record = ordered_json::object();
      record["id"] = id;
      record["status"] = "pending";
      record["media_url"] = "";
      record["relative_path"] = textOf(body, "relative_path");
      if (auto entry = manifestEntry(localId, QString::fromStdString(textOf(body, "relative_path"))))
        record["file_size"] = (*entry)["file_size"];
      fileRequests_[id] = record;
      return ok({{"request", record}});
    }
    // An upload into the share.
    ordered_json task = body.is_object() ? body : ordered_json::object();
    const std::int64_t id = nextShareUpload_++;
    task["id"] = id;
    task["status"] = "pending";
    task["folder_local_id"] = localId.toStdString();
    task["transport"] = task.value("pull", false) ? (task.value("archive", false) ? "pull_archive" : "pull") : "lan";
    addUploadAddress(task, deviceId);
    openPullTask(task, deviceId);
    return ok({{"task", task}});
  }
  static const QRegularExpression inboxPath(QStringLiteral("^/warehouse/computers/([0-9]+)/inbox/uploads$"));
  if (auto match = inboxPath.match(path); method == "POST" && match.hasMatch()) {
    const std::int64_t computer = match.captured(1).toLongLong();
    QString deviceId;
    for (const auto& [device, known] : standInComputers_)
      if (known.id == computer) deviceId = device;
    if (deviceId.isNull()) return missing("no such computer");
    ordered_json task = body.is_object() ? body : ordered_json::object();
    const std::int64_t id = nextShareUpload_++;
    task["id"] = id;
    task["status"] = "pending";
    task["transport"] = task.value("pull", false) ? (task.value("archive", false) ? "pull_archive" : "pull") : "lan";
    addUploadAddress(task, deviceId);
    openPullTask(task, deviceId);
    return ok({{"task", task}});
  }

  if (method == "GET" && path == "/warehouse/computers/uploads/pending" && !shareUploads_.empty()) {
    const QString device = query.queryItemValue(QStringLiteral("device_id"));
    ordered_json tasks = ordered_json::array();
    for (const auto& [_, upload] : shareUploads_)
      if (upload.targetDevice == device && textOf(upload.task, "status") == "pending") tasks.push_back(upload.task);
    return ok({{"tasks", tasks}});
  }
  static const QRegularExpression uploadPath(
      QStringLiteral("^/warehouse/computers/uploads/([0-9]+)(/(cancel|fail|complete))?$"));
  if (auto match = uploadPath.match(path); match.hasMatch()) {
    auto upload = shareUploads_.find(match.captured(1).toLongLong());
    if (upload == shareUploads_.end()) return std::nullopt;
    ordered_json& task = upload->second.task;
    const QString step = match.captured(3);
    if (method == "GET" && step.isEmpty()) return ok({{"task", task}});
    if (method == "POST" && step == "cancel") task["status"] = "cancelled";
    if (method == "POST" && step == "fail") {
      task["status"] = "failed";
      task["error_message"] = textOf(body, "error_message");
    }
    if (method == "POST" && step == "complete") {
      task["status"] = "completed";
      if (body.contains("stored_name")) task["stored_name"] = body["stored_name"];
    }
    if (method == "POST" && !step.isEmpty()) announceUpload(task);
    return std::nullopt;  // the upload-task bookkeeping records the step too
  }

  static const QRegularExpression requestPath(
      QStringLiteral("^/warehouse/computers/file-requests/([0-9]+)(/cancel)?$"));
  if (auto match = requestPath.match(path); match.hasMatch()) {
    auto record = fileRequests_.find(match.captured(1).toLongLong());
    if (record == fileRequests_.end()) return std::nullopt;
    if (method == "GET" && match.captured(2).isEmpty()) return ok({{"request", record->second}});
    if (method == "POST" && !match.captured(2).isEmpty()) {
      record->second["status"] = "cancelled";
      return ok(ordered_json::object());
    }
    return std::nullopt;
  }

  if (method == "POST" && path == "/warehouse/computers/p2p-sessions") {
    const ordered_json* share = shareById(integerOf(body, "folder_id"));
    if (!share) return missing("no such folder");
    const QString deviceId = QString::fromStdString(textOf(*share, "device_id"));
    if (computerIdOf(deviceId) != integerOf(body, "computer_id")) return missing("no such folder");
    const std::string mode = textOf(body, "mode");
    if (!mode.empty() && mode != "file" && mode != "archive" && mode != "thumbnail")
      return ScriptedReply::json(400, {{"message", "bad mode"}});
    ordered_json record = ordered_json::object();
    if (mode == "archive" || mode == "thumbnail") record["mode"] = mode;
    if (body.value("range", false) == true) record["range"] = true;
    record["folder_local_id"] = textOf(*share, "local_id");
    record["relative_path"] = textOf(body, "relative_path");
    record["offer_sdp"] = textOf(body, "offer_sdp");
    if (mode != "archive" && mode != "thumbnail") {
      const QString localId = QString::fromStdString(textOf(*share, "local_id"));
      const QString relative = QString::fromStdString(textOf(body, "relative_path"));
      std::optional<ordered_json> entry;
      if (share->contains("file") && (*share)["file"].is_object()) {
        entry = (*share)["file"];
      } else {
        entry = manifestEntry(localId, relative);
      }
      if (entry && entry->contains("file_size")) record["source_size"] = (*entry)["file_size"];
      if (entry && entry->contains("modified_at")) record["source_modified_at"] = (*entry)["modified_at"];
    }
    const std::int64_t id = openP2PSession(token, deviceId, std::move(record));
    return ok({{"session", p2pSessions_.at(id).record}});
  }
  return std::nullopt;
}

}  // namespace velmora::stand_in
