#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "channels/binary_messenger.h"
#include "channels/method_channel.h"
#include "core/async.h"

namespace velmora {

enum class DesktopLifecycleEvent { suspend, resume, terminate };
std::string toString(DesktopLifecycleEvent event);

// What lifecycle events ask of the signed-in session.
class DesktopLifecycleSession {
 public:
  virtual ~DesktopLifecycleSession() = default;
  // Stops sharing at once, without waiting.
  virtual void interruptSharing() = 0;
  // Waits for the interruption to finish and marks the computer offline.
  virtual QCoro::Task<void> suspendSharing() = 0;
  virtual QCoro::Task<void> resumeSharing() = 0;
};

// Applies suspend, resume and terminate one at a time, always ending in the state asked last.
class DesktopLifecycleController {
 public:
  explicit DesktopLifecycleController(DesktopLifecycleSession& session) : session_(session) {}

  QCoro::Task<void> handle(DesktopLifecycleEvent event);

  DesktopLifecycleEvent requested() const { return requested_; }
  DesktopLifecycleEvent applied() const { return applied_; }
  bool terminated() const { return terminated_; }
  bool draining() const { return drain_.has_value(); }

 private:
  QCoro::Task<void> runDrain(Completer<> drain);

  DesktopLifecycleSession& session_;
  DesktopLifecycleEvent requested_ = DesktopLifecycleEvent::resume;
  DesktopLifecycleEvent applied_ = DesktopLifecycleEvent::resume;
  std::optional<Completer<>> drain_;
  bool terminated_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The app's side of "com.velmora.desktop/lifecycle".
class DesktopLifecycleBridge {
 public:
  static constexpr const char* kChannel = "com.velmora.desktop/lifecycle";
  using EventHandler = std::function<QCoro::Task<void>(DesktopLifecycleEvent)>;
  // Both answer nothing useful until the update safety check exists; empty means "not
  // implemented" towards the host.
  using PrepareLocalInstall = std::function<QCoro::Task<std::optional<std::string>>()>;
  using PermitsUpdateQuit = std::function<QCoro::Task<bool>()>;

  DesktopLifecycleBridge(EventHandler handler, PrepareLocalInstall prepareLocalInstall,
                         PermitsUpdateQuit permitsUpdateQuit, channels::BinaryMessenger& messenger);

  // Installs the handler, then says "ready".
  QCoro::Task<void> start();
  QCoro::Task<void> markInitialized();
  void dispose();
  bool started() const { return started_; }

 private:
  QCoro::Task<void> say(const char* method);
  QCoro::Task<channels::EncodableValue> onCall(channels::MethodCall call);

  EventHandler handler_;
  PrepareLocalInstall prepareLocalInstall_;
  PermitsUpdateQuit permitsUpdateQuit_;
  std::unique_ptr<channels::MethodChannel> channel_;
  bool started_ = false;
};

}  // namespace velmora
