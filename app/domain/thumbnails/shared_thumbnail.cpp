#include "domain/thumbnails/shared_thumbnail.h"

#include <algorithm>
#include <cctype>
#include <string>

#include <QRegularExpression>

#include "domain/time/iso_time.h"
#include "files/compact_json.h"
#include "files/lan_sha256.h"

namespace velmora {

std::optional<SharedThumbnailKind> sharedThumbnailKindOf(std::string_view path, std::optional<std::string_view> mime) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string extension(name.substr(dot));
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::string_view kImages[] = {".jpg", ".jpeg", ".png",  ".webp", ".gif",
                                                 ".bmp", ".heic", ".heif", ".tif",  ".tiff"};
  static constexpr std::string_view kVideos[] = {".mp4", ".mov", ".mkv", ".avi", ".webm", ".m4v"};
  if (std::find(std::begin(kImages), std::end(kImages), extension) != std::end(kImages))
    return SharedThumbnailKind::image;
  if (std::find(std::begin(kVideos), std::end(kVideos), extension) != std::end(kVideos))
    return SharedThumbnailKind::video;
  if (extension == ".ts") {
    if (!mime || mime->empty() || *mime == "application/octet-stream" || mime->starts_with("video/")) {
      return SharedThumbnailKind::video;
    }
  }
  return std::nullopt;
}

const char* toString(SharedThumbnailKind kind) {
  return kind == SharedThumbnailKind::image ? "SharedThumbnailKind.image" : "SharedThumbnailKind.video";
}

bool validFileThumbnail(const QByteArray& bytes) {
  return validFileThumbnail(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

bool validFileThumbnail(std::string_view bytes) {
  const auto n = static_cast<std::int64_t>(bytes.size());
  if (n < 10 || n > 65536) return false;
  const auto at = [&](std::int64_t i) { return static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]); };
  if (at(0) != 0xFF || at(1) != 0xD8 || at(2) != 0xFF || at(n - 2) != 0xFF || at(n - 1) != 0xD9) return false;
  std::int64_t p = 2;
  for (;;) {
    if (!(p + 3 < n) || at(p) != 0xFF) return false;
    std::int64_t m = p + 1;
    while (m < n && at(m) == 0xFF) ++m;
    if (!(m + 2 < n)) return false;
    const unsigned char marker = at(m);
    if (marker == 0xDA || marker == 0xD9) return false;
    const std::int64_t length = (static_cast<std::int64_t>(at(m + 1)) << 8) | at(m + 2);
    if (length < 2 || m + 1 + length > n - 2) return false;
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      if (length < 8 || at(m + 3) != 8) return false;
      const std::int64_t height = (static_cast<std::int64_t>(at(m + 4)) << 8) | at(m + 5);
      const std::int64_t width = (static_cast<std::int64_t>(at(m + 6)) << 8) | at(m + 7);
      return height >= 1 && height <= 240 && width >= 1 && width <= 240;
    }
    p = m + 1 + length;
  }
}

QString thumbnailKey(const QString& deviceId, const QString& shareLocalId, const SharedThumbnailRevision& revision) {
  std::string json = "[";
  compact_json::appendString(json, deviceId.toStdString());
  json += ',';
  compact_json::appendString(json, shareLocalId.toStdString());
  json += ',';
  compact_json::appendString(json, revision.path.toStdString());
  json += ',';
  compact_json::appendInt(json, revision.bytes);
  json += ',';
  compact_json::appendInt(json, revision.modifiedMicros);
  json += ']';
  LanSha256 sha(json.size() + 1);
  sha.add(std::string_view(json));
  return QString::fromStdString(sha.finish());
}

bool matchesThumbnailRevision(const SharedThumbnailRevision& expected, std::int64_t sizeOnDisk,
                              std::int64_t modifiedMicrosOnDisk) {
  if (sizeOnDisk != expected.bytes) return false;
  const std::int64_t gap = modifiedMicrosOnDisk - expected.modifiedMicros;
  return gap > -1000 && gap < 1000;
}

std::optional<SharedThumbnailRequest> SharedThumbnailRequest::forItem(std::shared_ptr<const ThumbnailPoolItem> item) {
  if (!item || item->directory) return std::nullopt;
  std::optional<std::string> mime;
  if (item->file && item->file->mimeType) mime = item->file->mimeType->toStdString();
  const std::string name = item->name.toStdString();
  if (!sharedThumbnailKindOf(name, mime ? std::optional<std::string_view>(*mime) : std::nullopt)) return std::nullopt;
  const bool remoteQualifies =
      item->device && item->device->fileThumbnail && item->file && item->file->modifiedAtMicros.has_value();
  if (!item->share && !remoteQualifies) return std::nullopt;
  QString path;
  QString parent;
  if (item->file) {
    path = item->file->relativePath;
    parent = item->file->parentPath;
  } else {
    const QString sharePath = item->share->path;
    path = sharePath.mid(sharePath.lastIndexOf(u'/') + 1);
  }
  return SharedThumbnailRequest(std::move(item), std::move(path), std::move(parent));
}

SharedThumbnailRevision SharedThumbnailRequest::revision() const {
  SharedThumbnailRevision revision;
  if (item_->file) {
    revision.bytes = item_->file->fileSize;
    revision.modifiedMicros = item_->file->modifiedAtMicros.value_or(0);
  }
  revision.path = path_;
  return revision;
}

std::optional<ThumbnailRelayRequest> ThumbnailRelayRequest::fromEntity(const nlohmann::ordered_json& entity) {
  if (!entity.is_object()) return std::nullopt;
  const auto text = [&](const char* name) -> std::optional<QString> {
    auto it = entity.find(name);
    if (it == entity.end() || !it->is_string()) return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
  };
  const auto id = text("id");
  const auto folder = text("folder_local_id");
  const auto path = text("path");
  const auto modified = text("modified_at");
  const auto size = entity.find("file_size");
  if (!id || !folder || !path || !modified || size == entity.end() || !size->is_number_integer()) return std::nullopt;
  static const QRegularExpression idPattern(QStringLiteral("^[0-9a-f]{32}$"));
  if (!idPattern.match(*id).hasMatch()) return std::nullopt;
  const auto micros = parseIsoMicros(*modified);
  if (!micros) return std::nullopt;
  std::int64_t bytes = 0;
  if (size->is_number_unsigned()) {
    if (size->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    bytes = static_cast<std::int64_t>(size->get<std::uint64_t>());
  } else {
    bytes = size->get<std::int64_t>();
  }
  return ThumbnailRelayRequest{*id, *folder, *path, bytes, *micros};
}

}  // namespace velmora
