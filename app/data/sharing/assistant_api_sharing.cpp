#include "data/sharing/assistant_api_sharing.h"

#include <sys/stat.h>

#include <QMimeDatabase>
#include <QUrl>

namespace velmora {

using nlohmann::ordered_json;

namespace {

ordered_json generationBody(const QString& deviceId, const QString& localId, const QString& generation) {
  ordered_json body = ordered_json::object();
  body["device_id"] = deviceId.toStdString();
  body["local_id"] = localId.toStdString();
  body["generation"] = generation.toStdString();
  return body;
}

}  // namespace

QString cutName(const QString& name, int limit) {
  int units = 0;
  int points = 0;
  while (units < name.size() && points < limit) {
    units += (name[units].isHighSurrogate() && units + 1 < name.size() && name[units + 1].isLowSurrogate()) ? 2 : 1;
    ++points;
  }
  return name.left(units);
}

std::int64_t readFolderId(const AssistantHttpResponse& response, const QString& path) {
  const ordered_json& data = replyDataObject(response, path);
  auto folder = data.find("folder");
  if (folder == data.end() || !folder->is_object()) throw badReplyFailure("reply data.folder is not an object", path);
  auto id = folder->find("id");
  return id == folder->end() ? 0 : readJsonInt(*id);
}

bool readUnchanged(const AssistantHttpResponse& response, const QString& path) {
  const ordered_json& data = replyDataObject(response, path);
  auto it = data.find("unchanged");
  if (it == data.end() || it->is_null()) return false;
  if (!it->is_boolean()) throw badReplyFailure("reply data.unchanged is not a boolean", path);
  return it->get<bool>();
}

SharingApi::SharingApi(AssistantHttpClientProvider client, SharedFileResolver resolver)
    : client_(std::move(client)), resolver_(std::move(resolver)) {}

QCoro::Task<void> SharingApi::upsertFolder(QString deviceId, SharedFolder share) {
  ordered_json body = ordered_json::object();
  body["device_id"] = deviceId.toStdString();
  body["local_id"] = share.localId.toStdString();
  body["name"] = cutName(share.name).toStdString();
  body["file_count"] = share.fileCount;
  body["total_bytes"] = share.totalBytes;
  auto client = client_();
  co_await client->post(QStringLiteral("/warehouse/computers/folders"), std::move(body));
}

QCoro::Task<void> SharingApi::deleteFolder(QString deviceId, QString localId) {
  AssistantHttpRequest request;
  request.method = "DELETE";
  request.path = "/warehouse/computers/folders/" + QString::fromLatin1(QUrl::toPercentEncoding(localId));
  request.query.addQueryItem(QStringLiteral("device_id"), deviceId);
  auto client = client_();
  co_await client->send(std::move(request));
}

QCoro::Task<std::int64_t> SharingApi::publishFile(QString deviceId, SharedFolder share,
                                                  std::optional<std::int64_t> targetComputerId) {
  const std::string ownName = std::filesystem::path(share.path.toStdString()).filename().string();
  auto file = resolver_.resolveFile(ownName, share.path.toStdString(), SharedEntryKind::file);
  struct stat info {};
  if (!file || ::stat(file->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    throw std::runtime_error("共享文件不可读");
  }
  const QString name = QString::fromStdString(file->filename().string());
  static const QMimeDatabase database;
  const QList<QMimeType> types = database.mimeTypesForFileName(name);
  ComputerFilePayload payload;
  payload.modifiedAtMicros = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000 + info.st_mtim.tv_nsec / 1000;
  ordered_json fileJson = ordered_json::object();
  fileJson["name"] = name.toStdString();
  fileJson["relative_path"] = name.toStdString();
  fileJson["file_size"] = static_cast<std::int64_t>(info.st_size);
  fileJson["mime_type"] =
      types.isEmpty() ? std::string("application/octet-stream") : types.first().name().toStdString();
  fileJson["modified_at"] = payload.modifiedAtText();
  ordered_json body = ordered_json::object();
  body["device_id"] = deviceId.toStdString();
  body["local_id"] = share.localId.toStdString();
  body["name"] = cutName(name).toStdString();
  body["entry_kind"] = "file";
  if (targetComputerId) body["transfer_target_id"] = *targetComputerId;
  body["file"] = std::move(fileJson);
  const QString path = QStringLiteral("/warehouse/computers/folders");
  auto client = client_();
  AssistantHttpResponse response = co_await client->post(path, std::move(body));
  co_return readFolderId(response, path);
}

QCoro::Task<std::int64_t> SharingApi::publishArchive(QString deviceId, SharedFolder share,
                                                     std::int64_t targetComputerId) {
  ordered_json body = ordered_json::object();
  body["device_id"] = deviceId.toStdString();
  body["local_id"] = share.localId.toStdString();
  body["name"] = cutName(share.name).toStdString();
  body["entry_kind"] = "folder";
  body["transfer_target_id"] = targetComputerId;
  body["file_count"] = share.fileCount;
  body["total_bytes"] = share.totalBytes;
  const QString path = QStringLiteral("/warehouse/computers/folders");
  auto client = client_();
  AssistantHttpResponse response = co_await client->post(path, std::move(body));
  co_return readFolderId(response, path);
}

QCoro::Task<bool> SharingApi::beginManifestSync(QString deviceId, QString generation, std::int64_t itemCount,
                                                QString localId, QString manifestHash, std::int64_t totalBytes) {
  ordered_json body = generationBody(deviceId, localId, generation);
  body["manifest_hash"] = manifestHash.toStdString();
  body["item_count"] = itemCount;
  body["total_bytes"] = totalBytes;
  const QString path = QStringLiteral("/warehouse/computers/files/manifests/begin");
  auto client = client_();
  AssistantHttpResponse response = co_await client->post(path, std::move(body));
  co_return readUnchanged(response, path);
}

QCoro::Task<void> SharingApi::uploadManifestBatch(QString deviceId, std::vector<ComputerFilePayload> entries,
                                                  QString generation, QString localId) {
  ordered_json body = generationBody(deviceId, localId, generation);
  ordered_json files = ordered_json::array();
  for (const auto& entry : entries) files.push_back(entry.toJson());
  body["files"] = std::move(files);
  auto client = client_();
  co_await client->post(QStringLiteral("/warehouse/computers/files/manifests/batch"), std::move(body));
}

QCoro::Task<void> SharingApi::commitManifestSync(QString deviceId, QString generation, QString localId) {
  ordered_json body = generationBody(deviceId, localId, generation);
  auto client = client_();
  co_await client->post(QStringLiteral("/warehouse/computers/files/manifests/commit"), std::move(body));
}

QCoro::Task<void> SharingApi::abortManifestSync(QString deviceId, QString generation, QString localId) {
  ordered_json body = generationBody(deviceId, localId, generation);
  auto client = client_();
  co_await client->post(QStringLiteral("/warehouse/computers/files/manifests/abort"), std::move(body));
}

}  // namespace velmora
