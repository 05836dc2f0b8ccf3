#pragma once

#include <initializer_list>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "core/first_of.h"
#include "core/ui_mailbox.h"
#include "files/remote_file_cancellation.h"

namespace velmora {

// Completes (through the event loop, never inside cancel()) once any of the tokens is
// cancelled; stops listening when it goes. UI thread.
class CancelWatch {
 public:
  explicit CancelWatch(std::initializer_list<const RemoteFileCancellation*> tokens) {
    UiMailbox* mailbox = &UiMailbox::application();
    for (const RemoteFileCancellation* token : tokens) {
      if (!token) continue;
      removers_.push_back(token->listen(
          [mailbox, signal = signal_]() mutable { mailbox->post([signal]() mutable { signal.complete(); }); }));
    }
  }
  ~CancelWatch() {
    for (auto& remove : removers_) remove();
  }
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;
  const Completer<>& signal() const { return signal_; }

 private:
  Completer<> signal_;
  std::vector<RemoteFileCancellation::Remover> removers_;
};

// Waits for `shared`, or fails with RemoteFileCancelled as soon as a token (either may be null)
// is cancelled; the shared operation goes on for its other waiters.
inline QCoro::Task<void> unlessCancelled(Completer<> shared, const RemoteFileCancellation* first,
                                         const RemoteFileCancellation* second = nullptr) {
  if (!shared.isCompleted()) {
    CancelWatch watch{first, second};
    FirstOf<bool> race;
    race.on(shared, [] { return true; });
    race.on(watch.signal(), [] { return false; });
    if (!co_await race.wait()) throw RemoteFileCancelled();
  }
  if (shared.failed()) std::rethrow_exception(shared.error());
}

template <typename T>
QCoro::Task<T> unlessCancelled(Completer<T> shared, const RemoteFileCancellation* first,
                               const RemoteFileCancellation* second = nullptr) {
  if (!shared.isCompleted()) {
    CancelWatch watch{first, second};
    FirstOf<bool> race;
    race.on(shared, [](const T&) { return true; });
    race.on(watch.signal(), [] { return false; });
    if (!co_await race.wait()) throw RemoteFileCancelled();
  }
  if (shared.failed()) std::rethrow_exception(shared.error());
  T value = *shared.value();
  co_return value;
}

}  // namespace velmora
