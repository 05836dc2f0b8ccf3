#include "presentation/pool/shared_pool_image_viewer_model.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QtQml>

#include "core/async.h"
#include "core/off_thread.h"
#include "files/remote_files_failure.h"

namespace velmora {

std::optional<QImage> decodeSharedPoolPreview(const QByteArray& bytes) {
  if (bytes.size() > SharedPoolImageViewerModel::kMaxInputBytes)
    throw RemoteFilesFailure(SharedPoolImageViewerModel::kTooLarge);
  QByteArray data = bytes;
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setAutoTransform(true);
  // The header's size bounds what decoding allocates; a reader that cannot tell is refused,
  // since its picture could be of any size.
  const QSize size = reader.size();
  if (!size.isValid() || size.isEmpty()) return std::nullopt;
  if (static_cast<std::int64_t>(size.width()) * size.height() * 4 > SharedPoolImageViewerModel::kMaxDecodedBytes)
    return std::nullopt;
  QImage image;
  if (!reader.read(&image) || image.isNull()) return std::nullopt;
  return image;
}

SharedPoolImageViewerModel::SharedPoolImageViewerModel(SharedPoolImageSource& source,
                                                       std::vector<SharedPoolItem> images, const SharedPoolItem& opened,
                                                       Download download, QObject* parent)
    : QObject(parent), source_(source), images_(std::move(images)), download_(std::move(download)) {
  const QString key = opened.key();
  int start = 0;
  for (std::size_t i = 0; i < images_.size(); ++i) {
    if (images_[i].key() == key) {
      start = static_cast<int>(i);
      break;
    }
  }
  show(start);
}

SharedPoolImageViewerModel::~SharedPoolImageViewerModel() {
  *alive_ = false;
  cancelRunning();
}

QString SharedPoolImageViewerModel::name() const {
  const auto item = shown();
  return item ? item->name() : QString();
}

QString SharedPoolImageViewerModel::imageKey() const {
  const auto item = shown();
  return item ? item->key() : QString();
}

const std::optional<SharedPoolItem> SharedPoolImageViewerModel::shown() const {
  if (index_ < 0 || index_ >= count()) return std::nullopt;
  return images_[static_cast<std::size_t>(index_)];
}

QString SharedPoolImageViewerModel::message() const {
  if (loading_ || hasPicture()) return QString();
  if (undecodable_) return QString::fromUtf8(kUndecodable);
  if (error_) return *error_;
  return QString::fromUtf8(kUnavailable);
}

void SharedPoolImageViewerModel::cancelRunning() {
  if (!cancel_) return;
  auto running = std::move(cancel_);
  cancel_.reset();
  running->cancel();
}

void SharedPoolImageViewerModel::show(int index) {
  if (closed_ || index < 0 || index >= count()) return;
  cancelRunning();
  index_ = index;
  picture_ = QImage();
  error_.reset();
  undecodable_ = false;
  loading_ = true;
  cancel_ = std::make_shared<RemoteFileCancellation>();
  emit changed();
  detach(load(images_[static_cast<std::size_t>(index)], cancel_));
}

QCoro::Task<void> SharedPoolImageViewerModel::load(SharedPoolItem item,
                                                   std::shared_ptr<RemoteFileCancellation> cancel) {
  const std::shared_ptr<bool> alive = alive_;
  std::optional<QImage> picture;
  std::optional<QString> failure;
  try {
    QByteArray bytes = co_await source_.image(item, cancel);
    if (!*alive || cancel->isCancelled()) co_return;
    auto decode = [bytes = std::move(bytes)] { return decodeSharedPoolPreview(bytes); };
    picture = co_await offUiThread(std::move(decode));
    if (!picture) picture.emplace();  // no picture: the undecodable text
  } catch (const RemoteFileCancelled&) {
    co_return;
  } catch (const RemoteFilesFailure& error) {
    failure = QString::fromUtf8(error.what());
  } catch (const std::exception&) {
    failure = QString::fromUtf8(kFailed);
  }
  if (!*alive || cancel->isCancelled() || cancel != cancel_) co_return;
  cancel_.reset();
  loading_ = false;
  if (failure) {
    error_ = failure->isEmpty() ? QString::fromUtf8(kFailed) : *failure;
  } else {
    picture_ = std::move(*picture);
    undecodable_ = picture_.isNull();
  }
  emit changed();
}

bool SharedPoolImageViewerModel::key(int key, int modifiers) {
  constexpr int kBlocking = Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier;
  if (!arrows() || (modifiers & kBlocking) != 0) return false;
  if (key == Qt::Key_Left) {
    previous();
    return true;
  }
  if (key == Qt::Key_Right) {
    next();
    return true;
  }
  return false;
}

void SharedPoolImageViewerModel::download() {
  const auto item = shown();
  if (item && download_) download_(*item);
}

void SharedPoolImageViewerModel::close() {
  if (closed_) return;
  closed_ = true;
  cancelRunning();
  loading_ = false;
  picture_ = QImage();
  emit changed();
}

SharedPoolPictureItem::SharedPoolPictureItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  connect(this, &QQuickItem::widthChanged, this, &SharedPoolPictureItem::pictureChanged);
  connect(this, &QQuickItem::heightChanged, this, &SharedPoolPictureItem::pictureChanged);
}

void SharedPoolPictureItem::setPicture(const QImage& picture) {
  picture_ = picture;
  emit pictureChanged();
  update();
}

QRectF SharedPoolPictureItem::paintedRect() const {
  if (picture_.isNull() || width() <= 0 || height() <= 0) return {};
  const double scale = std::min(width() / picture_.width(), height() / picture_.height());
  const QSizeF size(picture_.width() * scale, picture_.height() * scale);
  return QRectF(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), size);
}

void SharedPoolPictureItem::paint(QPainter* painter) {
  const QRectF target = paintedRect();
  if (target.isEmpty()) return;
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  painter->drawImage(target, picture_);
}

void registerSharedPoolQmlTypes() { qmlRegisterType<SharedPoolPictureItem>("Velmora", 1, 0, "SharedPoolPicture"); }

}  // namespace velmora
