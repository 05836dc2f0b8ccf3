#include "domain/sharing/computer_manifest.h"

#include <QDateTime>

#include "domain/time/iso_time.h"
#include "files/compact_json.h"
#include "files/lan_sha256.h"

namespace velmora {

using nlohmann::ordered_json;

std::string utcIsoText(std::int64_t micros) {
  const std::int64_t millis = floorMillis(micros);
  const std::int64_t rest = micros - millis * 1000;
  QString text = QDateTime::fromMSecsSinceEpoch(millis, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
  if (rest != 0) text += QString::number(rest).rightJustified(3, '0');
  return text.toStdString() + "Z";
}

std::string ComputerFilePayload::modifiedAtText() const { return utcIsoText(modifiedAtMicros); }

ordered_json ComputerFilePayload::toJson() const {
  ordered_json json = ordered_json::object();
  json["relative_path"] = relativePath;
  json["parent_path"] = parentPath;
  json["name"] = name;
  json["is_directory"] = isDirectory;
  json["file_size"] = fileSize;
  json["mime_type"] = mimeType;
  json["modified_at"] = modifiedAtText();
  return json;
}

void ComputerFilePayload::appendCompactJson(std::string& out) const {
  out += "{\"relative_path\":";
  compact_json::appendString(out, relativePath);
  out += ",\"parent_path\":";
  compact_json::appendString(out, parentPath);
  out += ",\"name\":";
  compact_json::appendString(out, name);
  out += ",\"is_directory\":";
  compact_json::appendBool(out, isDirectory);
  out += ",\"file_size\":";
  compact_json::appendInt(out, fileSize);
  out += ",\"mime_type\":";
  compact_json::appendString(out, mimeType);
  out += ",\"modified_at\":";
  compact_json::appendString(out, modifiedAtText());
  out += '}';
}

ComputerFilePayload ComputerFilePayload::fromJson(const ordered_json& json) {
  ComputerFilePayload entry;
  entry.relativePath = json.at("relative_path").get<std::string>();
  entry.parentPath = json.at("parent_path").get<std::string>();
  entry.name = json.at("name").get<std::string>();
  entry.isDirectory = json.at("is_directory").get<bool>();
  entry.fileSize = json.at("file_size").get<std::int64_t>();
  entry.mimeType = json.at("mime_type").get<std::string>();
  const auto micros = parseIsoMicros(QString::fromStdString(json.at("modified_at").get<std::string>()));
  if (!micros) throw std::runtime_error("bad modified_at");
  entry.modifiedAtMicros = *micros;
  return entry;
}

std::string ComputerManifest::hash() const {
  LanSha256 sha;
  std::string text = "[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i) text += ',';
    files[i].appendCompactJson(text);
    if (text.size() >= 1024 * 1024) {
      sha.add(std::string_view(text));
      text.clear();
    }
  }
  text += ']';
  sha.add(std::string_view(text));
  return sha.finish();
}

const char* toString(ComputerSyncStatus status) {
  switch (status) {
    case ComputerSyncStatus::scanning:
      return "scanning";
    case ComputerSyncStatus::uploading:
      return "uploading";
    case ComputerSyncStatus::committing:
      return "committing";
    case ComputerSyncStatus::ready:
      return "ready";
    case ComputerSyncStatus::unchanged:
      return "unchanged";
    case ComputerSyncStatus::failed:
      return "failed";
    case ComputerSyncStatus::unavailable:
      return "unavailable";
  }
  return "failed";
}

}  // namespace velmora
