#include "application/inbox/inbox_auto_share.h"

#include "core/app_log.h"

namespace velmora {

InboxAutoShare::~InboxAutoShare() {
  *alive_ = false;
  QObject::disconnect(listener_);
}

void InboxAutoShare::receive(InboxItem item) {
  if (!started_) return;
  bool replaced = false;
  for (auto& waiting : queue_) {
    if (waiting.account == item.account && waiting.path == item.path) {
      waiting = item;
      replaced = true;
    }
  }
  if (!replaced) queue_.push_back(std::move(item));
  pump();
}

void InboxAutoShare::start() {
  if (started_) return;
  started_ = true;
  listener_ = QObject::connect(&catalog_, &CatalogSyncCoordinator::changed, [this] { pump(); });
  pump();
}

void InboxAutoShare::stop() {
  if (!started_) return;
  started_ = false;
  queue_.clear();
  QObject::disconnect(listener_);
}

void InboxAutoShare::pump() {
  if (!started_ || draining_ || catalog_.busy() || queue_.empty()) return;
  detach(drain());
}

QCoro::Task<void> InboxAutoShare::drain() {
  std::weak_ptr<bool> alive = alive_;
  draining_ = true;
  try {
    while (started_ && !catalog_.busy() && !queue_.empty()) {
      InboxItem item = queue_.front();
      queue_.pop_front();
      co_await catalog_.addInboxItem(item);
      if (alive.expired()) co_return;
    }
  } catch (const std::exception& e) {
    AppLog::info(log_category::kSharing, std::string("inbox item not shared: ") + e.what());
  }
  if (alive.expired()) co_return;
  draining_ = false;
}

}  // namespace velmora
