#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include <QDateTime>
#include <QString>

namespace velmora {

enum class SharedEntryKind { file, folder };

// Exactly "file" is a file; every other value (absent included) is a folder.
SharedEntryKind decodeSharedEntryKind(const nlohmann::ordered_json& value);
const char* toString(SharedEntryKind kind);

// The lenient integer of decoded JSON: integers as they are, other numbers truncated, texts
// parsed (sign, surrounding spaces, decimal or 0x hexadecimal), 0 for everything else.
std::int64_t readJsonInt(const nlohmann::ordered_json& value);

// A date-time as "yyyy-MM-ddTHH:mm:ss.zzz" plus microseconds only when they are not zero.
QString isoLocalText(const QDateTime& time, int microseconds = 0);

class SharedFolderReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One share of this computer: a folder or a single file. Immutable; replaced, never edited.
struct SharedFolder {
  SharedEntryKind entryKind = SharedEntryKind::folder;
  QString localId;
  QString name;
  QString path;
  std::optional<QDateTime> lastSyncedAt;
  std::int64_t fileCount = 0;
  std::int64_t totalBytes = 0;
  QString syncStatus = "idle";
  QString syncError;
  bool manifestLimited = false;

  bool isFile() const { return entryKind == SharedEntryKind::file; }

  // Throws SharedFolderReadError for a present key of the wrong type (numbers never fail).
  static SharedFolder fromJson(const nlohmann::ordered_json& json);
  nlohmann::ordered_json toJson() const;

  struct Changes {
    std::optional<std::int64_t> fileCount;
    std::optional<QDateTime> lastSyncedAt;
    std::optional<bool> manifestLimited;
    std::optional<QString> syncError;
    std::optional<QString> syncStatus;
    std::optional<std::int64_t> totalBytes;
  };
  // Kind, id, name and path never change; an absent change keeps the old value.
  SharedFolder copyWith(const Changes& changes) const;
};

}  // namespace velmora
