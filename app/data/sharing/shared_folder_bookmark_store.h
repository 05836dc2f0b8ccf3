#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

namespace velmora {

class SecureAssistantStore;

// Where a platform that needs a lasting access grant for a picked item would keep it. Linux
// grants nothing per item, so the three calls store nothing; the catalogue still calls them at
// their fixed points.
class SharedFolderBookmarkStore {
 public:
  explicit SharedFolderBookmarkStore(SecureAssistantStore* secure = nullptr) : secure_(secure) {}
  virtual ~SharedFolderBookmarkStore() = default;
  virtual QCoro::Task<void> record(QString grantKey, QString path) {
    Q_UNUSED(grantKey);
    Q_UNUSED(path);
    co_return;
  }
  virtual QCoro::Task<void> release(QString grantKey) {
    Q_UNUSED(grantKey);
    co_return;
  }
  virtual QCoro::Task<void> forget(QString grantKey) {
    Q_UNUSED(grantKey);
    co_return;
  }

 private:
  [[maybe_unused]] SecureAssistantStore* secure_;
};

}  // namespace velmora
