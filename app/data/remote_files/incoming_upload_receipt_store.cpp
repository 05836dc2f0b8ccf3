#include "data/remote_files/incoming_upload_receipt_store.h"

#include <cctype>
#include <cmath>
#include <stdexcept>

#include "data/storage/preferences_store.h"

namespace velmora {

namespace {

std::int64_t readInt(const nlohmann::json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto unsignedValue = value.get<std::uint64_t>();
    return unsignedValue > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(unsignedValue);
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number) || std::fabs(number) >= 9.2e18) return 0;
    return static_cast<std::int64_t>(std::trunc(number));
  }
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    std::size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
    if (at == text.size() || text.size() - at > 18) return 0;
    std::int64_t number = 0;
    for (; at < text.size(); ++at) {
      if (!std::isdigit(static_cast<unsigned char>(text[at]))) return 0;
      number = number * 10 + (text[at] - '0');
    }
    return negative ? -number : number;
  }
  return 0;
}

std::optional<std::string> optionalText(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument(std::string(key) + " is not a text");
  return it->get<std::string>();
}

bool hexDigest(const QString& text) {
  if (text.size() != 64) return false;
  for (QChar c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

nlohmann::ordered_json IncomingUploadReceipt::toJson() const {
  nlohmann::ordered_json json;
  json["task_id"] = taskId;
  json["stored_name"] =
      storedName ? nlohmann::ordered_json(storedName->toStdString()) : nlohmann::ordered_json(nullptr);
  json["file_size"] = fileSize;
  json["sha256"] = sha256.toStdString();
  json["created_at"] = createdAt.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")).toStdString();
  json["attempts"] = attempts;
  return json;
}

IncomingUploadReceipt IncomingUploadReceipt::fromJson(const nlohmann::json& value, const QDateTime& now) {
  IncomingUploadReceipt receipt;
  if (const auto name = optionalText(value, "stored_name")) receipt.storedName = QString::fromStdString(*name);
  receipt.sha256 = QString::fromStdString(optionalText(value, "sha256").value_or(std::string()));
  const std::optional<std::string> created = optionalText(value, "created_at");
  receipt.createdAt = now;
  if (created) {
    QDateTime parsed = QDateTime::fromString(QString::fromStdString(*created), Qt::ISODateWithMs);
    if (parsed.isValid()) receipt.createdAt = parsed;
  }
  if (const auto it = value.find("task_id"); it != value.end()) receipt.taskId = readInt(*it);
  if (const auto it = value.find("file_size"); it != value.end()) receipt.fileSize = readInt(*it);
  if (const auto it = value.find("attempts"); it != value.end()) receipt.attempts = readInt(*it);
  return receipt;
}

bool IncomingUploadReceipt::valid() const { return taskId >= 1 && fileSize >= 0 && hexDigest(sha256); }

std::string SharedPreferencesIncomingUploadReceiptStore::key(const QString& scopeKey) {
  return "incoming-upload-receipts:" + scopeKey.toStdString();
}

bool SharedPreferencesIncomingUploadReceiptStore::save(const QString& scopeKey,
                                                       const std::vector<IncomingUploadReceipt>& receipts) {
  if (scopeKey.trimmed().isEmpty()) return true;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < receipts.size() && i < kMaxReceipts; ++i) list.push_back(receipts[i].toJson());
  return store_.setString(key(scopeKey), list.dump());
}

std::vector<IncomingUploadReceipt> SharedPreferencesIncomingUploadReceiptStore::parse(const std::string& text,
                                                                                      const QDateTime& now) {
  std::vector<IncomingUploadReceipt> out;
  try {
    const nlohmann::json value = nlohmann::json::parse(text);
    if (!value.is_array()) return {};
    for (const nlohmann::json& element : value) {
      if (!element.is_object()) continue;
      IncomingUploadReceipt receipt = IncomingUploadReceipt::fromJson(element, now);
      if (!receipt.valid()) continue;
      out.push_back(std::move(receipt));
      if (out.size() == kMaxReceipts) break;
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

std::vector<IncomingUploadReceipt> SharedPreferencesIncomingUploadReceiptStore::load(const QString& scopeKey) const {
  if (scopeKey.trimmed().isEmpty()) return {};
  const std::optional<std::string> stored = store_.getString(key(scopeKey));
  if (!stored || QString::fromStdString(*stored).trimmed().isEmpty()) return {};
  return parse(*stored, QDateTime::currentDateTime());
}

}  // namespace velmora
