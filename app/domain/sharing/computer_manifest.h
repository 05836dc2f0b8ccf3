#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QString>
#include <qcoro/qcorotask.h>

namespace velmora {

// One entry of a shared folder's manifest: a file or a subfolder, with `/` as separator.
struct ComputerFilePayload {
  std::string relativePath;
  std::string parentPath;  // empty directly in the shared folder
  std::string name;
  bool isDirectory = false;
  std::int64_t fileSize = 0;
  std::string mimeType;               // empty for a folder or an unknown extension
  std::int64_t modifiedAtMicros = 0;  // microseconds since the epoch, UTC

  // "2026-03-04T05:06:07.089Z", with three more digits only when the microseconds are not zero.
  std::string modifiedAtText() const;
  nlohmann::ordered_json toJson() const;
  // The compact text the manifest hash covers (keys in the order of toJson).
  void appendCompactJson(std::string& out) const;
  static ComputerFilePayload fromJson(const nlohmann::ordered_json& json);
};

// The UTC ISO-8601 text of a time in microseconds, ending in "Z".
std::string utcIsoText(std::int64_t micros);

struct ComputerManifest {
  std::vector<ComputerFilePayload> files;  // sorted by relative path (UTF-16 order)
  std::int64_t totalBytes = 0;

  // SHA-256 (64 lower-case hex digits) of the compact JSON array of every entry in list order.
  std::string hash() const;
};

enum class ComputerSyncStatus { scanning, uploading, committing, ready, unchanged, failed, unavailable };
const char* toString(ComputerSyncStatus status);

struct ComputerSyncProgress {
  ComputerSyncStatus status = ComputerSyncStatus::scanning;
  std::int64_t scanned = 0;
  std::int64_t uploaded = 0;
  std::int64_t total = 0;
  std::int64_t totalBytes = 0;
  std::optional<QString> error;
};

// A manifest sync that failed, with the status and the message the user sees.
class ComputerManifestSyncException : public std::runtime_error {
 public:
  ComputerManifestSyncException(ComputerSyncStatus status, QString message)
      : std::runtime_error(message.toStdString()), status_(status), message_(std::move(message)) {}
  ComputerSyncStatus status() const { return status_; }
  const QString& message() const { return message_; }

 private:
  ComputerSyncStatus status_;
  QString message_;
};

class ComputerManifestSyncCancelled : public std::runtime_error {
 public:
  ComputerManifestSyncCancelled() : std::runtime_error("manifest sync cancelled") {}
};

// The service calls of a manifest upload under one generation.
class ComputerManifestSyncGateway {
 public:
  virtual ~ComputerManifestSyncGateway() = default;
  // True when the service already holds an identical manifest.
  virtual QCoro::Task<bool> beginManifestSync(QString deviceId, QString generation, std::int64_t itemCount,
                                              QString localId, QString manifestHash, std::int64_t totalBytes) = 0;
  virtual QCoro::Task<void> uploadManifestBatch(QString deviceId, std::vector<ComputerFilePayload> entries,
                                                QString generation, QString localId) = 0;
  virtual QCoro::Task<void> commitManifestSync(QString deviceId, QString generation, QString localId) = 0;
  virtual QCoro::Task<void> abortManifestSync(QString deviceId, QString generation, QString localId) = 0;
};

}  // namespace velmora
