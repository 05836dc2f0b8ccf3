#include "presentation/remote_desktop/desktop_preview_image_provider.h"

#include <utility>

#include <QBuffer>
#include <QImageReader>
#include <QObject>
#include <QQuickTextureFactory>
#include <QRunnable>
#include <QStringList>

namespace velmora {

void DesktopPreviewImages::publish(std::map<std::int64_t, Picture> pictures) {
  std::map<std::int64_t, Picture> released;
  {
    std::lock_guard lock(mutex_);
    std::swap(pictures_, pictures);
    released = std::move(pictures);
  }
  // The old bytes are freed here, outside the lock.
}

std::optional<QByteArray> DesktopPreviewImages::find(std::int64_t computerId, std::uint64_t revision) const {
  std::lock_guard lock(mutex_);
  const auto it = pictures_.find(computerId);
  if (it == pictures_.end() || it->second.revision != revision) return std::nullopt;
  return it->second.bytes;
}

QString DesktopPreviewImages::source(std::int64_t computerId, std::uint64_t revision) {
  return QStringLiteral("image://%1/%2/%3")
      .arg(QLatin1String(kProvider), QString::number(computerId), QString::number(revision));
}

namespace {

// Decodes on the provider's pool and hands the image back to the response's own thread; a
// response that went first (its image was no longer wanted) simply gets nothing.
class PreviewDecodeJob : public QObject, public QRunnable {
  Q_OBJECT
 public:
  PreviewDecodeJob(QByteArray bytes, QSize requested, std::shared_ptr<std::atomic<bool>> cancelled)
      : bytes_(std::move(bytes)), requested_(requested), cancelled_(std::move(cancelled)) {}
  void run() override {
    QImage image;
    if (!cancelled_->load()) image = DesktopPreviewImageProvider::decode(bytes_, requested_);
    emit done(image);
  }

 signals:
  void done(QImage image);

 private:
  QByteArray bytes_;
  QSize requested_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

class PreviewImageResponse : public QQuickImageResponse {
  Q_OBJECT
 public:
  PreviewImageResponse() = default;
  void start(QThreadPool& pool, std::optional<QByteArray> bytes, QSize requested) {
    if (!bytes) {
      error_ = QStringLiteral("no such picture");
      // The engine connects to `finished` after this returns.
      QMetaObject::invokeMethod(this, &PreviewImageResponse::finished, Qt::QueuedConnection);
      return;
    }
    auto* job = new PreviewDecodeJob(std::move(*bytes), requested, cancelled_);
    connect(job, &PreviewDecodeJob::done, this, &PreviewImageResponse::take, Qt::QueuedConnection);
    pool.start(job);
  }
  QQuickTextureFactory* textureFactory() const override { return QQuickTextureFactory::textureFactoryForImage(image_); }
  QString errorString() const override { return error_; }
  void cancel() override { cancelled_->store(true); }

 private:
  void take(const QImage& image) {
    image_ = image;
    if (image_.isNull()) error_ = QStringLiteral("not a picture");
    emit finished();
  }

  QImage image_;
  QString error_;
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

DesktopPreviewImageProvider::DesktopPreviewImageProvider(std::shared_ptr<DesktopPreviewImages> images)
    : images_(std::move(images)) {
  // Two decoders: a full grid decodes in about half the time without starving the scene graph.
  pool_.setMaxThreadCount(2);
}

DesktopPreviewImageProvider::~DesktopPreviewImageProvider() { pool_.waitForDone(); }

QQuickImageResponse* DesktopPreviewImageProvider::requestImageResponse(const QString& id, const QSize& requestedSize) {
  std::optional<QByteArray> bytes;
  const QStringList parts = id.split(QLatin1Char('/'));
  bool idOk = false;
  bool revisionOk = false;
  if (parts.size() == 2) {
    const std::int64_t computerId = parts[0].toLongLong(&idOk);
    const std::uint64_t revision = parts[1].toULongLong(&revisionOk);
    if (idOk && revisionOk) bytes = images_->find(computerId, revision);
  }
  if (bytes) images_->countDecode();
  auto* response = new PreviewImageResponse;
  response->start(pool_, std::move(bytes), requestedSize);
  return response;
}

QImage DesktopPreviewImageProvider::decode(const QByteArray& bytes, const QSize& requested) {
  QBuffer buffer;
  buffer.setData(bytes);
  if (!buffer.open(QIODevice::ReadOnly)) return {};
  QImageReader reader(&buffer, "png");
  reader.setDecideFormatFromContent(false);
  // The header's size decides before a pixel is allocated.
  const QSize size = reader.size();
  if (!size.isValid() || size.isEmpty() || size.width() > kMaxSide || size.height() > kMaxSide) return {};
  if (reader.supportsAnimation() && reader.imageCount() > 1) return {};
  QImage image;
  if (!reader.read(&image) || image.size() != size) return {};
  if (requested.isValid() && !requested.isEmpty() &&
      (requested.width() < image.width() || requested.height() < image.height())) {
    image = image.scaled(requested, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
  }
  return image;
}

}  // namespace velmora

#include "desktop_preview_image_provider.moc"
