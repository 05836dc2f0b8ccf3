#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace velmora {

enum class SharedThumbnailKind { image, video };

// The files that get thumbnails, by the extension of the last path component. The MIME type
// is consulted for ".ts" alone (a transport stream or a script).
std::optional<SharedThumbnailKind> sharedThumbnailKindOf(std::string_view path,
                                                         std::optional<std::string_view> mime = std::nullopt);

// The one acceptance rule for thumbnail bytes: a JPEG of 10 to 65,536 bytes whose first
// baseline, extended or progressive frame (before any scan) is 8-bit and 1..240 pixels a side.
bool validFileThumbnail(const QByteArray& bytes);

// One version of one shared file, as the peer that asks for its thumbnail knows it.
struct SharedThumbnailRevision {
  std::int64_t bytes = 0;
  QDateTime modified;
  QString path;
};

}  // namespace velmora
