#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include "core/clock.h"
#include "domain/thumbnails/shared_thumbnail.h"
#include "files/remote_file_cancellation.h"

namespace velmora {

class SharedThumbnailCache;
class SharedThumbnailSource;

// Fetches other devices' thumbnails for the pool page: one entry per job, bytes or nothing, by
// the device's LAN endpoint, then one peer-to-peer session, then the service's relay. The
// remote-files feature provides it; `reset` cancels its ticket requests and empties its caches.
class RemoteThumbnailLoader {
 public:
  virtual ~RemoteThumbnailLoader() = default;
  virtual QCoro::Task<std::vector<std::optional<QByteArray>>> load(std::vector<SharedThumbnailRequest> jobs,
                                                                   std::shared_ptr<RemoteFileCancellation> token) = 0;
  virtual void reset() = 0;
};

// The thumbnails of the pool items on screen. Loads start once the visible set has been quiet
// for 150 ms and run in batches of at most four (local files together, remote files per device
// folder); a thumbnail that could not be had is tried again 30 s later at the earliest. Behind
// the settings action "清除文件缩略图缓存" (`clearCache`, disabled while `clearing`, `message`
// shown under it). Runs on the UI thread.
class SharedThumbnailController : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool clearing READ clearing NOTIFY changed)
  Q_PROPERTY(QString message READ message NOTIFY changed)
 public:
  static constexpr std::chrono::milliseconds kQuiet{150};
  static constexpr std::chrono::seconds kRetry{30};
  static constexpr std::size_t kMaxRetryEntries = 1024;
  static constexpr std::size_t kBatch = 4;
  static constexpr const char* kClearedMessage = "已清除文件缩略图缓存";

  // `forgetDecoded` drops a thumbnail's decoded picture from the screens' image cache on clear.
  SharedThumbnailController(SharedThumbnailSource& source, RemoteThumbnailLoader& remote, SharedThumbnailCache& cache,
                            Clock& clock = Clock::instance(),
                            std::function<void(const QByteArray&)> forgetDecoded = nullptr);
  ~SharedThumbnailController() override;

  // The JPEG kept for an item on screen, or nothing.
  std::optional<QByteArray> image(const ThumbnailPoolItem& item) const;
  // The items now on screen, in screen order (an empty list when the page goes away).
  void show(const std::vector<std::shared_ptr<const ThumbnailPoolItem>>& items);
  // Deletes this account's thumbnail cache; a failure is passed on after `clearing` ends.
  QCoro::Task<void> clear();
  // The settings button's action: clear() with its failure dropped.
  Q_INVOKABLE void clearCache();
  // Drops everything and cancels work (the remote-files feature's stop).
  void reset();
  void dispose();

  bool clearing() const { return clearing_; }
  QString message() const { return message_; }
  std::size_t retryEntries() const { return retryAfter_.size(); }
  bool loading() const { return running_ != nullptr; }

  // The identity of a pool item's thumbnail: key, size, modification time and, for a local
  // share, its last sync, joined by ":" (an absent value as "null").
  static QString identity(const ThumbnailPoolItem& item);

 signals:
  void changed();

 private:
  void debounce(bool stop);
  QCoro::Task<void> load();
  QCoro::Task<std::vector<std::optional<QByteArray>>> loadRemote(QString account,
                                                                 std::vector<SharedThumbnailRequest> jobs,
                                                                 std::shared_ptr<RemoteFileCancellation> token);
  void noteFailure(const QString& id, const QDateTime& at);
  void forgetFailure(const QString& id);

  SharedThumbnailSource& source_;
  RemoteThumbnailLoader& remote_;
  SharedThumbnailCache& cache_;
  Clock& clock_;
  std::function<void(const QByteArray&)> forgetDecoded_;
  std::map<QString, QByteArray> images_;
  QHash<QString, QDateTime> retryAfter_;
  std::deque<QString> retryOrder_;  // first inserted first
  std::vector<std::pair<QString, SharedThumbnailRequest>> visible_;
  std::shared_ptr<RemoteFileCancellation> running_;
  std::unique_ptr<ClockTimer> timer_;
  int generation_ = 0;
  bool disposed_ = false;
  bool clearing_ = false;
  QString message_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
