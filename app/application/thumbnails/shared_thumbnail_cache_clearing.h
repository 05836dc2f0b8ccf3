#pragma once

#include <memory>

#include <qcoro/qcorotask.h>

#include "application/thumbnails/shared_thumbnail_source.h"
#include "application/thumbnails/thumbnail_cache_setting.h"
#include "data/thumbnails/shared_thumbnail_cache.h"

namespace velmora {

// The settings action on the signed-in account's thumbnail cache: results being made are
// dropped, then the account's folder goes; "已清除文件缩略图缓存" once it has.
class SharedThumbnailCacheClearing final : public ThumbnailCacheClearer {
  Q_OBJECT
 public:
  SharedThumbnailCacheClearing(SharedThumbnailCache& cache, SharedThumbnailSource& source, QObject* parent = nullptr)
      : ThumbnailCacheClearer(parent), cache_(cache), source_(source) {}
  ~SharedThumbnailCacheClearing() override { *alive_ = false; }

  bool clearing() const override { return clearing_; }
  QString statusMessage() const override { return message_; }
  void clear() override;
  // Clears and passes a failure on once `clearing` has ended.
  QCoro::Task<void> run();

 private:
  SharedThumbnailCache& cache_;
  SharedThumbnailSource& source_;
  bool clearing_ = false;
  QString message_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
