#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <QByteArray>
#include <QImage>
#include <QQuickAsyncImageProvider>
#include <QSize>
#include <QString>
#include <QThreadPool>

namespace velmora {

// The screen pictures the computer tiles show, by computer id and revision: the bytes the
// preview controller accepted, published by the tiles' model on the UI thread and read by the
// image provider's decoders. A revision changes whenever the controller holds other bytes for
// the id, so that a new picture has a new address and an old address finds nothing.
class DesktopPreviewImages {
 public:
  static constexpr const char* kProvider = "desktop-preview";

  struct Picture {
    std::uint64_t revision = 0;
    QByteArray bytes;
  };

  // Replaces every picture; a released one can no longer be decoded.
  void publish(std::map<std::int64_t, Picture> pictures);
  std::optional<QByteArray> find(std::int64_t computerId, std::uint64_t revision) const;
  // "image://desktop-preview/<id>/<revision>"
  static QString source(std::int64_t computerId, std::uint64_t revision);

  // Decodes started so far, for the tests and the benchmark.
  int decodes() const { return decodes_.load(); }
  void countDecode() { decodes_.fetch_add(1); }

 private:
  mutable std::mutex mutex_;
  std::map<std::int64_t, Picture> pictures_;
  std::atomic<int> decodes_{0};
};

// "image://desktop-preview/<id>/<revision>": decodes the published picture on the provider's own
// threads, never on the UI thread. A picture that is gone, is not a PNG, or whose declared size
// exceeds 640 × 640 gives an empty image, so the glyph under it stays visible. The screens load
// it with `cache: false`: nothing of a released picture stays in the toolkit's image cache.
class DesktopPreviewImageProvider : public QQuickAsyncImageProvider {
 public:
  // The store's bound; the decoder allocates at most this many pixels.
  static constexpr int kMaxSide = 640;

  explicit DesktopPreviewImageProvider(std::shared_ptr<DesktopPreviewImages> images);
  ~DesktopPreviewImageProvider() override;

  QQuickImageResponse* requestImageResponse(const QString& id, const QSize& requestedSize) override;

  // One picture, checked before anything is allocated: PNG only, at most kMaxSide a side; scaled
  // down to `requested` when one is given.
  static QImage decode(const QByteArray& bytes, const QSize& requested = QSize());

 private:
  std::shared_ptr<DesktopPreviewImages> images_;
  QThreadPool pool_;
};

}  // namespace velmora
