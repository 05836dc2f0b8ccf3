#include "presentation/pool/shared_pool_controller_actions.h"

#include "core/async.h"

namespace velmora {

void SharedPoolControllerActions::applyPaths(const QStringList& paths, const std::optional<ShareCopyTarget>& target) {
  if (pool_ && !paths.isEmpty()) detach(pool_->applyPaths(paths, target));
}

void SharedPoolControllerActions::pathsToInbox(const QStringList& paths, const DeviceInboxTarget& target) {
  if (pool_ && !paths.isEmpty()) detach(pool_->pathsToInbox(paths, target));
}

void SharedPoolControllerActions::copyItem(const SharedPoolItem& item, const ShareCopyTarget& target) {
  if (pool_) detach(pool_->copyTo(item, target));
}

void SharedPoolControllerActions::sendItem(const SharedPoolItem& item, const DeviceInboxTarget& target) {
  if (pool_) detach(pool_->copyToInbox(item, target));
}

void SharedPoolControllerActions::open(const SharedPoolItem& item) {
  if (pool_) detach(pool_->enter(item));
}

void SharedPoolControllerActions::download(const SharedPoolItem& item, bool saveAs) {
  if (pool_) detach(pool_->save(item, saveAs));
}

void SharedPoolControllerActions::downloadAndOpen(const SharedPoolItem& item) {
  if (pool_) detach(pool_->downloadAndOpen(item));
}

QCoro::Task<bool> SharedPoolControllerActions::play(SharedPoolItem item) {
  // Only the pointer is read here: this object may be gone when the preview answers.
  QPointer<SharedPoolController> pool = pool_;
  if (!pool) co_return false;
  const bool started = co_await pool->playRemote(std::move(item));
  co_return started;
}

void SharedPoolControllerActions::reveal(const SharedPoolItem& item) {
  if (pool_) detach(pool_->revealLocal(item));
}

}  // namespace velmora
