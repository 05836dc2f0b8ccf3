#include "presentation/thumbnails/shared_thumbnail_images.h"

#include <QImage>

namespace velmora {

namespace {
constexpr auto kEncoding = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;
}

void SharedThumbnailImages::replace(std::map<QString, QByteArray> images) {
  std::lock_guard lock(mutex_);
  images_ = std::move(images);
}

std::optional<QByteArray> SharedThumbnailImages::find(const QString& identity) const {
  std::lock_guard lock(mutex_);
  auto it = images_.find(identity);
  if (it == images_.end()) return std::nullopt;
  return it->second;
}

QString SharedThumbnailImages::source(const QString& identity) {
  return QStringLiteral("image://%1/%2")
      .arg(QLatin1String(kProvider), QString::fromLatin1(identity.toUtf8().toBase64(kEncoding)));
}

QString SharedThumbnailImages::identityOf(const QString& providerId) {
  return QString::fromUtf8(QByteArray::fromBase64(providerId.toLatin1(), kEncoding));
}

SharedThumbnailImageProvider::SharedThumbnailImageProvider(std::shared_ptr<const SharedThumbnailImages> images)
    : QQuickImageProvider(QQuickImageProvider::Image), images_(std::move(images)) {}

QImage SharedThumbnailImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  QImage image;
  if (auto bytes = images_->find(SharedThumbnailImages::identityOf(id))) image.loadFromData(*bytes, "JPEG");
  if (!image.isNull() && requestedSize.width() > 0 && requestedSize.height() > 0)
    image = image.scaled(requestedSize, Qt::KeepAspectRatio);
  if (size) *size = image.size();
  return image;
}

}  // namespace velmora
