#include "files/remote_file_cancellation.h"

namespace velmora {

bool isCancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const RemoteFileCancelled&) {
    return true;
  } catch (...) {
  }
  return false;
}

void RemoteFileCancellation::cancel() {
  std::lock_guard lock(mutex_);
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  std::map<ListenerId, Listener> pending;
  pending.swap(listeners_);
  firing_ = &pending;
  struct Reset {
    std::map<ListenerId, Listener>*& firing;
    ~Reset() { firing = nullptr; }
  } reset{firing_};
  while (!pending.empty()) {
    // Taken out before the call, so a listener that removes itself does not destroy itself.
    auto node = pending.extract(pending.begin());
    node.mapped()();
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
  if (firing_ != nullptr) firing_->erase(id);
}

RemoteFileCancellation::Remover RemoteFileCancellation::listen(Listener listener) const {
  const ListenerId id = addListener(std::move(listener));
  return [this, id] { removeListener(id); };
}

}  // namespace velmora
