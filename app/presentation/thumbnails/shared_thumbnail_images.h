#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <QByteArray>
#include <QQuickImageProvider>
#include <QString>

namespace velmora {

// The thumbnails the pool page shows, by thumbnail identity. The page replaces them after every
// pass; the image provider reads them from the scene graph's loader threads.
class SharedThumbnailImages {
 public:
  static constexpr const char* kProvider = "sharedthumbnail";

  void replace(std::map<QString, QByteArray> images);
  std::optional<QByteArray> find(const QString& identity) const;
  // The image source of an identity; the identity travels encoded, as it holds ":" and paths.
  static QString source(const QString& identity);
  static QString identityOf(const QString& providerId);

 private:
  mutable std::mutex mutex_;
  std::map<QString, QByteArray> images_;
};

// "image://sharedthumbnail/…": decodes a thumbnail of the store; an empty image when it is gone
// or is no picture.
class SharedThumbnailImageProvider : public QQuickImageProvider {
 public:
  explicit SharedThumbnailImageProvider(std::shared_ptr<const SharedThumbnailImages> images);
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

 private:
  std::shared_ptr<const SharedThumbnailImages> images_;
};

}  // namespace velmora
