#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include <QDateTime>
#include <QString>

namespace velmora {

class PreferencesStore;

// A completion report the service has not acknowledged yet, kept to be sent again.
struct IncomingUploadReceipt {
  std::optional<QString> storedName;
  std::int64_t taskId = 0;
  std::int64_t fileSize = 0;
  QString sha256;
  QDateTime createdAt;  // local time
  std::int64_t attempts = 0;

  nlohmann::ordered_json toJson() const;
  // Throws std::invalid_argument when a text member holds another type; integers are read
  // leniently (numbers truncated, decimal texts parsed, anything else 0).
  static IncomingUploadReceipt fromJson(const nlohmann::json& value, const QDateTime& now);
  bool valid() const;
};

// The receipts of each account under "incoming-upload-receipts:" + its scope key.
class SharedPreferencesIncomingUploadReceiptStore {
 public:
  static constexpr std::size_t kMaxReceipts = 32;

  explicit SharedPreferencesIncomingUploadReceiptStore(PreferencesStore& store) : store_(store) {}
  virtual ~SharedPreferencesIncomingUploadReceiptStore() = default;

  // The first 32, as a JSON array; nothing for an empty scope. False when it was not stored.
  virtual bool save(const QString& scopeKey, const std::vector<IncomingUploadReceipt>& receipts);
  // At most 32 valid receipts; an unreadable value reads as none.
  virtual std::vector<IncomingUploadReceipt> load(const QString& scopeKey) const;
  static std::string key(const QString& scopeKey);
  // The reader alone, over stored text (also the fuzz harness's entry).
  static std::vector<IncomingUploadReceipt> parse(const std::string& text, const QDateTime& now);

 private:
  PreferencesStore& store_;
};

}  // namespace velmora
