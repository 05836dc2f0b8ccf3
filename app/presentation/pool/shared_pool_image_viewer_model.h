#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QQuickPaintedItem>
#include <QString>
#include <qcoro/qcorotask.h>

#include "domain/pool/shared_pool_item.h"
#include "files/remote_file_cancellation.h"

namespace velmora {

// Where the viewer gets an image file's bytes from. Throws RemoteFilesFailure with a text for
// the user, RemoteFileCancelled once `cancel` fires.
class SharedPoolImageSource {
 public:
  virtual ~SharedPoolImageSource() = default;
  virtual QCoro::Task<QByteArray> image(SharedPoolItem item, std::shared_ptr<RemoteFileCancellation> cancel) = 0;
};

// Decodes preview bytes, off the UI thread: none when the bytes are no picture or the picture
// would need more than kMaxDecodedBytes. Throws RemoteFilesFailure for input over kMaxInputBytes.
std::optional<QImage> decodeSharedPoolPreview(const QByteArray& bytes);

// One image at a time of a list of another device's image files: previous and next, the bytes
// of the shown one loaded and decoded (the latest request wins), its download, and the texts
// that stand in for a picture. UI thread only.
class SharedPoolImageViewerModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(int index READ index NOTIFY changed)
  Q_PROPERTY(int count READ count CONSTANT)
  Q_PROPERTY(bool arrows READ arrows CONSTANT)
  Q_PROPERTY(bool canPrevious READ canPrevious NOTIFY changed)
  Q_PROPERTY(bool canNext READ canNext NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString name READ name NOTIFY changed)
  Q_PROPERTY(QString imageKey READ imageKey NOTIFY changed)
  Q_PROPERTY(bool hasPicture READ hasPicture NOTIFY changed)
  Q_PROPERTY(QImage picture READ picture NOTIFY changed)
  Q_PROPERTY(QString message READ message NOTIFY changed)

 public:
  static constexpr qsizetype kMaxInputBytes = 96 * 1024 * 1024;
  static constexpr std::int64_t kMaxDecodedBytes = 256LL * 1024 * 1024;
  static constexpr const char* kUnavailable = "图片无法预览";
  static constexpr const char* kFailed = "图片无法预览，可下载后打开";
  static constexpr const char* kUndecodable = "无法解码此图片，可下载后打开";
  static constexpr const char* kTooLarge = "图片超过预览大小限制，请下载后打开";

  using Download = std::function<void(const SharedPoolItem& item)>;

  // `images` holds at least one item; the viewer starts on the first whose key is `opened`'s.
  // The source outlives the model.
  SharedPoolImageViewerModel(SharedPoolImageSource& source, std::vector<SharedPoolItem> images,
                             const SharedPoolItem& opened, Download download, QObject* parent = nullptr);
  ~SharedPoolImageViewerModel() override;

  int index() const { return index_; }
  int count() const { return static_cast<int>(images_.size()); }
  bool arrows() const { return images_.size() >= 2; }
  bool canPrevious() const { return arrows() && index_ > 0; }
  bool canNext() const { return arrows() && index_ + 1 < count(); }
  bool loading() const { return loading_; }
  QString name() const;
  QString imageKey() const;
  bool hasPicture() const { return !picture_.isNull(); }
  QImage picture() const { return picture_; }
  // What stands in the picture's place; empty while loading or with a picture.
  QString message() const;
  const std::optional<SharedPoolItem> shown() const;

  // Positions outside the list are ignored.
  Q_INVOKABLE void show(int index);
  Q_INVOKABLE void previous() { show(index_ - 1); }
  Q_INVOKABLE void next() { show(index_ + 1); }
  // Left and right arrows without Control, Shift, Alt or Meta; true when the key was taken.
  Q_INVOKABLE bool key(int key, int modifiers);
  Q_INVOKABLE void download();
  // Cancels the running load and drops the picture; nothing changes after it.
  Q_INVOKABLE void close();

 signals:
  void changed();

 private:
  QCoro::Task<void> load(SharedPoolItem item, std::shared_ptr<RemoteFileCancellation> cancel);
  void cancelRunning();

  SharedPoolImageSource& source_;
  std::vector<SharedPoolItem> images_;
  Download download_;
  int index_ = -1;
  bool loading_ = false;
  bool closed_ = false;
  bool undecodable_ = false;
  QImage picture_;
  std::optional<QString> error_;
  std::shared_ptr<RemoteFileCancellation> cancel_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A picture scaled to fit inside the item without cropping, centred.
class SharedPoolPictureItem : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QImage picture READ picture WRITE setPicture NOTIFY pictureChanged)
  Q_PROPERTY(QRectF paintedRect READ paintedRect NOTIFY pictureChanged)

 public:
  explicit SharedPoolPictureItem(QQuickItem* parent = nullptr);
  QImage picture() const { return picture_; }
  void setPicture(const QImage& picture);
  QRectF paintedRect() const;
  void paint(QPainter* painter) override;

 signals:
  void pictureChanged();

 private:
  QImage picture_;
};

// Makes SharedPoolPicture known to QML (module "Velmora" 1.0).
void registerSharedPoolQmlTypes();

}  // namespace velmora
