#include "data/files/remote_file_cancellation.h"

#include "data/files/remote_files_failure.h"

namespace velmora {

void RemoteFileCancellation::cancel() {
  std::lock_guard lock(mutex_);
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  const auto current = listeners_;  // listeners may remove themselves
  for (const auto& [id, listener] : current) {
    if (listeners_.count(id) != 0) listener();
  }
}

void RemoteFileCancellation::throwIfCancelled() const {
  if (isCancelled()) throw RemoteFileCancelled();
}

RemoteFileCancellation::ListenerId RemoteFileCancellation::addListener(Listener listener) const {
  std::lock_guard lock(mutex_);
  const ListenerId id = nextId_++;
  if (cancelled_.load(std::memory_order_acquire)) {
    listener();
  } else {
    listeners_.emplace(id, std::move(listener));
  }
  return id;
}

void RemoteFileCancellation::removeListener(ListenerId id) const {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

}  // namespace velmora
