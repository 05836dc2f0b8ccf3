#pragma once

#include <optional>

#include <QColor>
#include <QString>
#include <QVariantMap>

#include "domain/thumbnails/shared_thumbnail.h"

namespace velmora {

// What a shared item is, as its icon shows it. Each kind has its own accent colour and glyph.
enum class SharedFileKind {
  folder,
  pdf,
  document,
  sheet,
  slides,
  text,
  archive,
  audio,
  code,
  application,
  design,
  image,
  video,
  unknown
};
// The kind's name, which is also the name of its glyph on screen ("folder", "pdf", ...).
const char* toString(SharedFileKind kind);

struct SharedFileAppearance {
  SharedFileKind kind = SharedFileKind::unknown;
  QColor accent;  // in the light theme

  static SharedFileAppearance of(SharedFileKind kind);
  // By the extension of the name's last path component; the MIME type counts for ".ts" alone (a
  // transport stream with a video type is a video, any other ".ts" a script). An empty MIME type
  // is none.
  static SharedFileAppearance fromName(const QString& name, bool isFolder, const QString& mimeType = QString());

  // The dark theme lifts the accent 40 % of the way towards white.
  QColor accentFor(bool dark) const;
};

inline constexpr int kFilePreviewLargeSide = 56;
inline constexpr int kFilePreviewSmallSide = 36;

// Everything the icon and preview of one item draw in one theme.
struct FileIconLook {
  SharedFileKind kind = SharedFileKind::unknown;
  QColor accent;
  QColor tile;    // the accent at 12 % over the theme's container surface
  QString label;  // the extension in capitals without its dot; empty for folders and names without one
  int labelPixelSize = 8;
  // Whether a thumbnail may replace the icon, and as which kind (a video carries a play badge).
  std::optional<SharedThumbnailKind> thumbnail;

  static FileIconLook of(const QString& name, const QString& mimeType, bool isFolder, double side, bool dark);
  // For the screens: kind (also the glyph's name), accent, tile, label, labelPixelSize, thumbnail ("image",
  // "video" or "").
  QVariantMap toVariantMap() const;
};

// 10 units on tiles of at least 40, else 8.
int fileIconLabelPixelSize(double side);

}  // namespace velmora
