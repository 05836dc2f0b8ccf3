#include "data/thumbnails/thumbnail_image.h"

#include <cerrno>
#include <turbojpeg.h>
#include <unistd.h>

#include <QBuffer>
#include <QImageReader>

#include "files/linux_archive_file.h"

namespace velmora {

QSize thumbnailSizeFor(QSize source, int side) {
  const int longer = std::max(source.width(), source.height());
  if (longer <= side) return source;
  const auto scale = [&](int v) { return std::max(1, static_cast<int>(static_cast<qint64>(v) * side / longer)); };
  return QSize(scale(source.width()), scale(source.height()));
}

std::optional<QByteArray> encodeThumbnailJpeg(const QImage& image, std::span<const int> qualities) {
  if (image.isNull()) return std::nullopt;
  const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
  tjhandle handle = tjInitCompress();
  if (!handle) return std::nullopt;
  std::optional<QByteArray> result;
  for (int quality : qualities) {
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int failed = tjCompress2(handle, rgb.constBits(), rgb.width(), static_cast<int>(rgb.bytesPerLine()),
                                   rgb.height(), TJPF_RGB, &out, &size, TJSAMP_420, quality, 0);
    if (failed == 0 && size <= static_cast<unsigned long>(kMaxThumbnailBytes)) {
      QByteArray bytes(reinterpret_cast<const char*>(out), static_cast<qsizetype>(size));
      if (validFileThumbnail(bytes)) result = std::move(bytes);
    }
    tjFree(out);
    if (result) break;
  }
  tjDestroy(handle);
  return result;
}

std::optional<QByteArray> thumbnailOf(const QImage& image, std::span<const int> qualities) {
  if (image.isNull()) return std::nullopt;
  const QSize target = thumbnailSizeFor(image.size());
  if (target == image.size()) return encodeThumbnailJpeg(image, qualities);
  return encodeThumbnailJpeg(image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation), qualities);
}

std::optional<QImage> decodeImageBytes(const QByteArray& bytes, qint64 maxPixels, std::optional<QSize> scaleTo) {
  QBuffer buffer;
  buffer.setData(bytes);
  if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
  QImageReader reader(&buffer);
  reader.setDecideFormatFromContent(true);
  if (!reader.canRead()) return std::nullopt;
  const QSize size = reader.size();
  if (size.width() <= 0 || size.height() <= 0) return std::nullopt;
  if (static_cast<qint64>(size.width()) * size.height() > maxPixels) return std::nullopt;
  // The decoded frame (4 bytes a pixel) is the most a reader may allocate, plus some slack.
  reader.setAllocationLimit(static_cast<int>(std::min<qint64>(maxPixels * 4 / (1024 * 1024) + 16, 1024)));
  if (scaleTo && reader.format() == "jpeg" && reader.supportsOption(QImageIOHandler::ScaledSize)) {
    reader.setScaledSize(*scaleTo);
  }
  QImage image;
  if (!reader.read(&image) || image.isNull()) return std::nullopt;
  return image;
}

std::optional<QByteArray> readRegularFile(const std::string& path, qint64 limit) {
  try {
    auto file = LinuxArchiveFile::open(path, false);
    if (!file || file->isDirectory()) return std::nullopt;
    const FileIdentityStamp stamp = file->stamp();
    if (stamp.size > limit) return std::nullopt;
    QByteArray bytes(static_cast<qsizetype>(std::min<qint64>(stamp.size, limit) + 1), Qt::Uninitialized);
    qsizetype got = 0;
    // Large reads straight from the verified descriptor: one or two calls for most files.
    while (got < bytes.size()) {
      const ssize_t n = ::read(file->descriptor(), bytes.data() + got, static_cast<std::size_t>(bytes.size() - got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      got += static_cast<qsizetype>(n);
    }
    if (got > limit) return std::nullopt;
    bytes.truncate(got);
    return bytes;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<QByteArray> imageFallbackThumbnail(const std::string& path) {
  const std::optional<QByteArray> bytes = readRegularFile(path, kFallbackMaxFileBytes);
  if (!bytes) return std::nullopt;
  QBuffer probe;
  probe.setData(*bytes);
  probe.open(QIODevice::ReadOnly);
  QImageReader info(&probe);
  info.setDecideFormatFromContent(true);
  const QSize size = info.size();
  if (size.width() <= 0 || size.height() <= 0) return std::nullopt;
  const std::optional<QImage> image = decodeImageBytes(*bytes, kFallbackMaxPixels, thumbnailSizeFor(size));
  if (!image) return std::nullopt;
  return thumbnailOf(*image, kFallbackJpegQualities);
}

}  // namespace velmora
