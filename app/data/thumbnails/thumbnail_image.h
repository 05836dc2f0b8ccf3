#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>

#include <QByteArray>
#include <QImage>
#include <QSize>

#include "domain/thumbnails/shared_thumbnail.h"

namespace velmora {

// JPEG qualities tried in order until the thumbnail fits 65,536 bytes: the window host's
// generator, and the app's own fallback for images.
inline constexpr std::array<int, 5> kHostJpegQualities{86, 72, 57, 42, 25};
inline constexpr std::array<int, 4> kFallbackJpegQualities{82, 70, 55, 40};

// The fallback's bounds: input bytes and decoded pixels.
inline constexpr qint64 kFallbackMaxFileBytes = 16 * 1024 * 1024;
inline constexpr qint64 kFallbackMaxPixels = 24'000'000;

// The longer side brought down to `side` when it is longer (integer division, each side at
// least 1); a smaller size stays as it is.
QSize thumbnailSizeFor(QSize source, int side = kThumbnailSide);

// 24-bit RGB JPEG through libturbojpeg at the first quality whose result is an acceptable
// thumbnail; nothing when none is.
std::optional<QByteArray> encodeThumbnailJpeg(const QImage& image, std::span<const int> qualities);
// Scaled to the thumbnail size (smooth filter) and encoded as above.
std::optional<QByteArray> thumbnailOf(const QImage& image, std::span<const int> qualities);

// The first frame of an image held in memory, its decoder chosen by the content. Nothing unless
// both sides are positive and the picture has at most `maxPixels`. With `scaleTo` set, a reader
// that can decode at a smaller size (JPEG) is asked for that size directly.
std::optional<QImage> decodeImageBytes(const QByteArray& bytes, qint64 maxPixels, std::optional<QSize> scaleTo = {});

// The app's own thumbnail of an image file: a regular file of at most 16 MiB (opened without
// following links; a FIFO is never opened), at most 24,000,000 pixels, qualities 82, 70, 55,
// 40. Nothing on any failure. Blocking: run it off the UI thread.
std::optional<QByteArray> imageFallbackThumbnail(const std::string& path);

// Reads a regular file opened through the files layer, at most `limit` + 1 bytes; nothing when
// it is not one, cannot be read, or is longer than `limit`.
std::optional<QByteArray> readRegularFile(const std::string& path, qint64 limit);

}  // namespace velmora
