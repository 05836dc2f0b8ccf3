#include "data/files/remote_file_cancellation.h"

#include <vector>

#include "data/files/remote_files_failure.h"

namespace velmora {

void RemoteFileCancellation::cancel() {
  std::vector<Listener> toRun;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
    for (auto& [id, listener] : listeners_) toRun.push_back(listener);
  }
  for (auto& listener : toRun) listener();
}

void RemoteFileCancellation::throwIfCancelled() const {
  if (isCancelled()) throw RemoteFileCancelled();
}

RemoteFileCancellation::ListenerId RemoteFileCancellation::addListener(Listener listener) const {
  ListenerId id;
  {
    std::lock_guard lock(mutex_);
    id = nextId_++;
    if (!cancelled_.load(std::memory_order_acquire)) {
      listeners_.emplace(id, std::move(listener));
      return id;
    }
  }
  listener();
  return id;
}

void RemoteFileCancellation::removeListener(ListenerId id) const {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

}  // namespace velmora
