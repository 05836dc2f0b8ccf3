#include "application/thumbnails/shared_thumbnail_cache_clearing.h"

#include <exception>

#include "application/thumbnails/shared_thumbnail_controller.h"

namespace velmora {

QCoro::Task<void> SharedThumbnailCacheClearing::run() {
  const QString account = source_.scopeKey();
  if (clearing_ || account.isEmpty()) co_return;
  std::shared_ptr<bool> alive = alive_;
  SharedThumbnailSource& source = source_;
  clearing_ = true;
  message_.clear();
  source.invalidate();
  emit changed();
  std::exception_ptr failure;
  try {
    co_await cache_.clear(account);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  // A sign-out meanwhile leaves nothing to report for the account that was cleared.
  if (!failure && source.scopeKey() == account) {
    message_ = QString::fromUtf8(SharedThumbnailController::kClearedMessage);
  }
  clearing_ = false;
  emit changed();
  if (failure) std::rethrow_exception(failure);
}

void SharedThumbnailCacheClearing::clear() {
  [](QCoro::Task<void> task) -> QCoro::Task<void> {
    try {
      co_await task;
    } catch (...) {
      // The button is enabled again; there is nothing more to show.
    }
  }(run());
}

}  // namespace velmora
