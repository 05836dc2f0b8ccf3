#include "domain/sharing/shared_folder.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace velmora {

using nlohmann::ordered_json;

SharedEntryKind decodeSharedEntryKind(const ordered_json& value) {
  return value.is_string() && value.get<std::string>() == "file" ? SharedEntryKind::file : SharedEntryKind::folder;
}

const char* toString(SharedEntryKind kind) { return kind == SharedEntryKind::file ? "file" : "folder"; }

namespace {

std::int64_t parseIntText(std::string text) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t start = 0;
  while (start < text.size() && isSpace(text[start])) ++start;
  std::size_t end = text.size();
  while (end > start && isSpace(text[end - 1])) --end;
  text = text.substr(start, end - start);
  if (text.empty()) return 0;
  std::size_t i = 0;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') {
    negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  if (text.size() - i > 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= text.size()) return 0;
  unsigned long long magnitude = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return 0;
    if (magnitude > (std::numeric_limits<unsigned long long>::max() - digit) / base) return 0;
    magnitude = magnitude * base + digit;
  }
  const unsigned long long limit = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > limit + 1) return 0;
    return magnitude == limit + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > limit) return 0;
  return static_cast<std::int64_t>(magnitude);
}

QString optionalText(const ordered_json& json, const char* key, const QString& fallback) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return fallback;
  if (!it->is_string()) throw SharedFolderReadError(std::string("share key ") + key + " is not a text");
  return QString::fromStdString(it->get<std::string>());
}

}  // namespace

std::int64_t readJsonInt(const ordered_json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      auto u = value.get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(u);
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) return 0;
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) return parseIntText(value.get<std::string>());
  return 0;
}

QString isoLocalText(const QDateTime& time, int microseconds) {
  QString text = time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
  if (microseconds != 0) text += QString::number(microseconds).rightJustified(3, '0');
  return text;
}

SharedFolder SharedFolder::fromJson(const ordered_json& json) {
  if (!json.is_object()) throw SharedFolderReadError("share is not an object");
  SharedFolder folder;
  auto kind = json.find("entry_kind");
  folder.entryKind = kind == json.end() ? SharedEntryKind::folder : decodeSharedEntryKind(*kind);
  folder.localId = optionalText(json, "local_id", QString());
  folder.name = optionalText(json, "name", QStringLiteral("共享文件夹"));
  folder.path = optionalText(json, "path", QString());
  QString synced = optionalText(json, "last_synced_at", QString());
  if (!synced.isEmpty()) {
    QDateTime parsed = QDateTime::fromString(synced, Qt::ISODateWithMs);
    if (!parsed.isValid()) parsed = QDateTime::fromString(synced, Qt::ISODate);
    if (parsed.isValid()) folder.lastSyncedAt = parsed;
  }
  auto count = json.find("file_count");
  folder.fileCount = count == json.end() ? 0 : readJsonInt(*count);
  auto bytes = json.find("total_bytes");
  folder.totalBytes = bytes == json.end() ? 0 : readJsonInt(*bytes);
  folder.syncStatus = optionalText(json, "sync_status", QStringLiteral("idle"));
  folder.syncError = optionalText(json, "sync_error", QString());
  auto limited = json.find("manifest_limited");
  if (limited != json.end() && !limited->is_null()) {
    if (!limited->is_boolean()) throw SharedFolderReadError("share key manifest_limited is not a boolean");
    folder.manifestLimited = limited->get<bool>();
  }
  return folder;
}

ordered_json SharedFolder::toJson() const {
  ordered_json json = ordered_json::object();
  json["entry_kind"] = toString(entryKind);
  json["local_id"] = localId.toStdString();
  json["name"] = name.toStdString();
  json["path"] = path.toStdString();
  if (lastSyncedAt) {
    json["last_synced_at"] = isoLocalText(lastSyncedAt->toLocalTime()).toStdString();
  } else {
    json["last_synced_at"] = nullptr;
  }
  json["file_count"] = fileCount;
  json["total_bytes"] = totalBytes;
  json["sync_status"] = syncStatus.toStdString();
  json["sync_error"] = syncError.toStdString();
  json["manifest_limited"] = manifestLimited;
  return json;
}

SharedFolder SharedFolder::copyWith(const Changes& changes) const {
  SharedFolder next = *this;
  if (changes.fileCount) next.fileCount = *changes.fileCount;
  if (changes.lastSyncedAt) next.lastSyncedAt = *changes.lastSyncedAt;
  if (changes.manifestLimited) next.manifestLimited = *changes.manifestLimited;
  if (changes.syncError) next.syncError = *changes.syncError;
  if (changes.syncStatus) next.syncStatus = *changes.syncStatus;
  if (changes.totalBytes) next.totalBytes = *changes.totalBytes;
  return next;
}

}  // namespace velmora
