#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include "domain/sharing/shared_folder.h"

namespace velmora {

enum class SharedThumbnailKind { image, video };
// "SharedThumbnailKind.image" or "SharedThumbnailKind.video".
const char* toString(SharedThumbnailKind kind);

// The files that get thumbnails, by the extension of the last path component. The MIME type
// is consulted for ".ts" alone (a transport stream or a script).
std::optional<SharedThumbnailKind> sharedThumbnailKindOf(std::string_view path,
                                                         std::optional<std::string_view> mime = std::nullopt);

// The one acceptance rule for thumbnail bytes: a JPEG of 10 to 65,536 bytes whose first
// baseline, extended or progressive frame (before any scan) is 8-bit and 1..240 pixels a side.
bool validFileThumbnail(const QByteArray& bytes);
bool validFileThumbnail(std::string_view bytes);

inline constexpr int kThumbnailSide = 240;
inline constexpr qsizetype kMaxThumbnailBytes = 65536;

// One version of one shared file, as the peer that asks for its thumbnail knows it.
struct SharedThumbnailRevision {
  std::int64_t bytes = 0;
  std::int64_t modifiedMicros = 0;  // since the Unix epoch
  QString path;                     // relative to the share, "/" separators
};

// The cache name of one version of one file of one share of one device: the SHA-256 of the
// compact JSON [device, share, path, size, mtime µs] as 64 lower-case hex digits.
QString thumbnailKey(const QString& deviceId, const QString& shareLocalId, const SharedThumbnailRevision& revision);

// The file on disk (its size and modification time in µs) still is the expected version: same
// size, modification times less than one millisecond apart.
bool matchesThumbnailRevision(const SharedThumbnailRevision& expected, std::int64_t sizeOnDisk,
                              std::int64_t modifiedMicrosOnDisk);

// What the thumbnail roads read of one pool item. The shared pool builds it from its own item
// (its key, the derived name and the records behind it); no state of its own.
struct ThumbnailPoolItem {
  QString key;  // the pool item's key
  bool directory = false;
  QString name;                       // entry name, else single-file record, else local share, else folder record
  std::optional<SharedFolder> share;  // this computer's own share
  struct Device {
    QString deviceId;
    std::int64_t computerId = 0;
    QString lanBaseUrl;
    bool fileThumbnail = false;  // offers the "file_thumbnail" capability
  };
  std::optional<Device> device;
  struct Folder {
    QString localId;
    std::int64_t id = 0;
  };
  Folder folder;
  struct File {
    QString relativePath;
    QString parentPath;
    std::optional<QString> mimeType;
    std::optional<std::int64_t> modifiedAtMicros;
    std::int64_t fileSize = 0;
  };
  std::optional<File> file;
};

// The thumbnail job of one pool item.
class SharedThumbnailRequest {
 public:
  // Nothing when the item gets no thumbnail: a directory, a name without a thumbnail kind, or a
  // remote file whose device does not offer thumbnails or whose entry has no modification time.
  static std::optional<SharedThumbnailRequest> forItem(std::shared_ptr<const ThumbnailPoolItem> item);

  const ThumbnailPoolItem& item() const { return *item_; }
  const std::shared_ptr<const ThumbnailPoolItem>& itemPointer() const { return item_; }
  const QString& path() const { return path_; }
  const QString& parentPath() const { return parentPath_; }
  // The version of the file as the listing describes it (remote items).
  SharedThumbnailRevision revision() const;

 private:
  SharedThumbnailRequest(std::shared_ptr<const ThumbnailPoolItem> item, QString path, QString parentPath)
      : item_(std::move(item)), path_(std::move(path)), parentPath_(std::move(parentPath)) {}
  std::shared_ptr<const ThumbnailPoolItem> item_;
  QString path_;
  QString parentPath_;
};

// One thumbnail request the service relays from another device (the entity of a
// "warehouse_computer_thumbnail.requested" event).
struct ThumbnailRelayRequest {
  QString id;  // 32 lower-case hex digits
  QString folderLocalId;
  QString path;
  std::int64_t fileSize = 0;
  std::int64_t modifiedMicros = 0;
  SharedThumbnailRevision expected() const { return {fileSize, modifiedMicros, path}; }
  // Nothing when a field is missing, of the wrong type, the id is malformed or the time does
  // not parse.
  static std::optional<ThumbnailRelayRequest> fromEntity(const nlohmann::ordered_json& entity);
};

}  // namespace velmora
