#pragma once

#include <QPointer>

#include "application/pool/shared_pool_controller.h"
#include "presentation/pool/shared_pool_actions.h"

namespace velmora {

// The pool page's actions as the pool controller runs them. Work started here belongs to the
// controller: it goes on, or ends quietly, when the page or this object goes; once the
// controller is gone nothing starts.
class SharedPoolControllerActions : public SharedPoolActions {
 public:
  explicit SharedPoolControllerActions(SharedPoolController& pool) : pool_(&pool) {}

  void applyPaths(const QStringList& paths, const std::optional<ShareCopyTarget>& target) override;
  void pathsToInbox(const QStringList& paths, const DeviceInboxTarget& target) override;
  void copyItem(const SharedPoolItem& item, const ShareCopyTarget& target) override;
  void sendItem(const SharedPoolItem& item, const DeviceInboxTarget& target) override;
  void open(const SharedPoolItem& item) override;
  void download(const SharedPoolItem& item, bool saveAs) override;
  void downloadAndOpen(const SharedPoolItem& item) override;
  QCoro::Task<bool> play(SharedPoolItem item) override;
  void reveal(const SharedPoolItem& item) override;

 private:
  QPointer<SharedPoolController> pool_;
};

}  // namespace velmora
