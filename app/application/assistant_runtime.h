#pragma once

#include <memory>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "application/desktop_lifecycle.h"
#include "application/late_slot.h"
#include "channels/binary_messenger.h"

namespace velmora {

class PreferencesStore;

// The composition root: builds every long-lived service once, in a fixed order, wires them
// through constructor arguments and callbacks only, and owns them until dispose.
class AssistantRuntime {
 public:
  // Starts nothing: no timer, socket, server or channel handler is active when it returns.
  static std::unique_ptr<AssistantRuntime> create(PreferencesStore& preferences,
                                                  channels::BinaryMessenger& messenger);
  ~AssistantRuntime();

  // "ready", then the start-up steps side by side, then "initialized".
  QCoro::Task<void> initialize();
  // Stops every service, in reverse dependency order.
  QCoro::Task<void> dispose();

  // Names of the services in the order they were built, and of the dispose steps as they ran.
  const std::vector<std::string>& creationOrder() const { return creationOrder_; }
  const std::vector<std::string>& disposeOrder() const { return disposeOrder_; }

  // Fields, in their fixed order (the rest arrive with their services).
  DesktopLifecycleBridge& lifecycle() { return *lifecycle_; }

 private:
  AssistantRuntime() = default;
  void built(const char* name) { creationOrder_.push_back(name); }
  void disposed(const char* name) { disposeOrder_.push_back(name); }

  class SessionCalls;

  std::unique_ptr<SessionCalls> sessionCalls_;
  std::unique_ptr<DesktopLifecycleController> lifecycleController_;
  std::unique_ptr<DesktopLifecycleBridge> lifecycle_;

  std::vector<std::string> creationOrder_;
  std::vector<std::string> disposeOrder_;
};

}  // namespace velmora
