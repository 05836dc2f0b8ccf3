#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace velmora {

// A cancellation flag plus listeners, set by the owning side and read by workers on any thread.
class RemoteFileCancellation {
 public:
  using Listener = std::function<void()>;
  using ListenerId = std::uint64_t;

  RemoteFileCancellation() = default;
  RemoteFileCancellation(const RemoteFileCancellation&) = delete;
  RemoteFileCancellation& operator=(const RemoteFileCancellation&) = delete;

  bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Sets the flag once and runs every listener on the calling thread. A listener being removed
  // meanwhile on another thread is waited for, so it never runs after its removal returned.
  void cancel();

  // Throws RemoteFileCancelled when the flag is set.
  void throwIfCancelled() const;

  // A listener added after cancellation runs at once.
  ListenerId addListener(Listener listener) const;
  void removeListener(ListenerId id) const;

 private:
  std::atomic<bool> cancelled_{false};
  mutable std::recursive_mutex mutex_;
  mutable std::map<ListenerId, Listener> listeners_;
  mutable ListenerId nextId_ = 1;
};

// Removes its listener on every way out of a wait.
class CancellationListenerScope {
 public:
  CancellationListenerScope(const RemoteFileCancellation& cancellation, RemoteFileCancellation::Listener listener)
      : cancellation_(cancellation), id_(cancellation.addListener(std::move(listener))) {}
  ~CancellationListenerScope() { cancellation_.removeListener(id_); }
  CancellationListenerScope(const CancellationListenerScope&) = delete;
  CancellationListenerScope& operator=(const CancellationListenerScope&) = delete;

 private:
  const RemoteFileCancellation& cancellation_;
  RemoteFileCancellation::ListenerId id_;
};

}  // namespace velmora
