#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "core/broadcast.h"
#include "domain/updates/desktop_update.h"

namespace velmora {

// One watched activity: a probe of its current state and a way to hear about changes
// (subscribe returns the function that removes the listener). An empty watch reads as idle;
// the services that are not built yet are given as empty watches.
struct DesktopUpdateWatch {
  std::function<bool()> busy;
  std::function<std::function<void()>(std::function<void()>)> subscribe;
};

struct DesktopUpdateSafetySources {
  DesktopUpdateWatch session;           // signing in or out
  DesktopUpdateWatch catalogSync;       // adding, removing or syncing a shared folder
  DesktopUpdateWatch hostSession;       // this computer's remote-desktop host session runs
  DesktopUpdateWatch desktopRemote;     // connected to view or control another computer
  DesktopUpdateWatch transferObserver;  // at least one active transfer
  DesktopUpdateWatch peripheral;        // keyboard-and-mouse sharing starting, running or stopping
  DesktopUpdateWatch transferQueue;     // the remote-files transfer queue is busy
  std::function<QCoro::Task<std::optional<std::int64_t>>()> freeSpace;
};

// Decides whether installing an update is safe now and publishes every change.
class DesktopUpdateSafetyMonitor {
 public:
  explicit DesktopUpdateSafetyMonitor(DesktopUpdateSafetySources sources);
  ~DesktopUpdateSafetyMonitor();

  // A safety computed after the call; bursts share one further computation.
  QCoro::Task<DesktopUpdateSafety> read();
  Broadcast<DesktopUpdateSafety>& changes() { return changes_; }
  void dispose();
  int computations() const { return generation_; }

 private:
  struct Drain {
    Completer<> done;
    DesktopUpdateSafety result;
    std::exception_ptr error;
  };
  QCoro::Task<void> runDrain(std::shared_ptr<Drain> drain);
  QCoro::Task<DesktopUpdateSafety> compute();
  static bool busy(const DesktopUpdateWatch& watch) { return watch.busy && watch.busy(); }

  DesktopUpdateSafetySources sources_;
  std::vector<std::function<void()>> unsubscribers_;
  Broadcast<DesktopUpdateSafety> changes_;
  std::shared_ptr<Drain> running_;
  bool again_ = false;
  bool disposed_ = false;
  int generation_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
