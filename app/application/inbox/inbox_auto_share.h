#pragma once

#include <deque>
#include <functional>
#include <memory>

#include <QMetaObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include "application/sharing/catalog_sync_coordinator.h"

namespace velmora {

// Shares items that arrive in the receive folder: one at a time, in arrival order, waiting
// whenever the catalogue is busy.
class InboxAutoShare {
 public:
  explicit InboxAutoShare(CatalogSyncCoordinator& catalog) : catalog_(catalog) {}
  ~InboxAutoShare();

  void receive(InboxItem item);
  void start();
  void stop();
  bool started() const { return started_; }
  bool draining() const { return draining_; }
  std::size_t queued() const { return queue_.size(); }

 private:
  void pump();
  QCoro::Task<void> drain();

  CatalogSyncCoordinator& catalog_;
  bool started_ = false;
  bool draining_ = false;
  std::deque<InboxItem> queue_;
  QMetaObject::Connection listener_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
