#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>

namespace velmora {

// The operation was cancelled by its owner. It is the cancelled state, not a failure: it shares
// no base with RemoteFilesFailure, so no handler of failures takes it for one.
class RemoteFileCancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "已取消"; }
};

// Whether a caught exception is a cancellation.
bool isCancellation(const std::exception_ptr& error);

// A cancellation flag plus listeners, set by the owning side and read by workers on any thread.
class RemoteFileCancellation {
 public:
  using Listener = std::function<void()>;
  using ListenerId = std::uint64_t;
  using Remover = std::function<void()>;

  RemoteFileCancellation() = default;
  RemoteFileCancellation(const RemoteFileCancellation&) = delete;
  RemoteFileCancellation& operator=(const RemoteFileCancellation&) = delete;

  bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Sets the flag once, drops the listeners and runs them in registration order on the calling
  // thread. A listener that throws stops the rest, and its exception leaves cancel(). A listener
  // being removed meanwhile on another thread is waited for, so it never runs after its removal
  // returned; one removed by an earlier listener does not run.
  void cancel();

  // Throws RemoteFileCancelled when the flag is set.
  void throwIfCancelled() const;
  void check() const { throwIfCancelled(); }

  // A listener added after cancellation runs at once, before this returns.
  ListenerId addListener(Listener listener) const;
  void removeListener(ListenerId id) const;

  // addListener with a callable that removes it again (harmless once it ran). The remover must
  // not outlive the token.
  Remover listen(Listener listener) const;

 private:
  std::atomic<bool> cancelled_{false};
  mutable std::recursive_mutex mutex_;
  mutable std::map<ListenerId, Listener> listeners_;
  // The listeners cancel() is running through; only touched with mutex_ held.
  mutable std::map<ListenerId, Listener>* firing_ = nullptr;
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
