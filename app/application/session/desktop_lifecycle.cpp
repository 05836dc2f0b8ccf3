#include "application/session/desktop_lifecycle.h"

namespace velmora {

std::string toString(DesktopLifecycleEvent event) {
  switch (event) {
    case DesktopLifecycleEvent::suspend:
      return "DesktopLifecycleEvent.suspend";
    case DesktopLifecycleEvent::resume:
      return "DesktopLifecycleEvent.resume";
    case DesktopLifecycleEvent::terminate:
      return "DesktopLifecycleEvent.terminate";
  }
  return {};
}

QCoro::Task<void> DesktopLifecycleController::handle(DesktopLifecycleEvent event) {
  if (terminated_) {
    if (drain_) {
      Completer<> running = *drain_;
      co_await running;
    }
    co_return;
  }
  requested_ = event;
  if (event == DesktopLifecycleEvent::terminate) terminated_ = true;
  if (event != DesktopLifecycleEvent::resume) session_.interruptSharing();
  if (!drain_) {
    Completer<> drain;
    drain_ = drain;
    detach(runDrain(drain));
  }
  if (!drain_) co_return;  // nothing to apply: the drain ended at once
  Completer<> running = *drain_;
  co_await running;
}

QCoro::Task<void> DesktopLifecycleController::runDrain(Completer<> drain) {
  std::weak_ptr<bool> alive = alive_;
  std::exception_ptr first;
  while (applied_ != requested_) {
    DesktopLifecycleEvent taken = requested_;
    try {
      if (taken == DesktopLifecycleEvent::resume) {
        co_await session_.resumeSharing();
      } else {
        co_await session_.suspendSharing();
      }
    } catch (...) {
      if (!first) first = std::current_exception();
    }
    if (alive.expired()) co_return;
    applied_ = taken;
  }
  drain_.reset();
  if (first) {
    drain.fail(first);
  } else {
    drain.complete();
  }
}

DesktopLifecycleBridge::DesktopLifecycleBridge(EventHandler handler, PrepareLocalInstall prepareLocalInstall,
                                               PermitsUpdateQuit permitsUpdateQuit,
                                               channels::BinaryMessenger& messenger)
    : handler_(std::move(handler)),
      prepareLocalInstall_(std::move(prepareLocalInstall)),
      permitsUpdateQuit_(std::move(permitsUpdateQuit)),
      channel_(std::make_unique<channels::MethodChannel>(messenger, kChannel)) {}

QCoro::Task<channels::EncodableValue> DesktopLifecycleBridge::onCall(channels::MethodCall call) {
  using channels::EncodableValue;
  const std::string& m = call.method;
  std::optional<DesktopLifecycleEvent> event;
  if (m == "suspend") event = DesktopLifecycleEvent::suspend;
  if (m == "resume") event = DesktopLifecycleEvent::resume;
  if (m == "terminate") event = DesktopLifecycleEvent::terminate;
  if (event) {
    co_await handler_(*event);
    co_return EncodableValue(true);
  }
  if (m == "prepareLocalInstall" && prepareLocalInstall_) {
    std::optional<std::string> message = co_await prepareLocalInstall_();
    co_return message ? EncodableValue(*message) : EncodableValue();
  }
  if (m == "permitsUpdateQuit" && permitsUpdateQuit_) {
    bool permitted = co_await permitsUpdateQuit_();
    co_return EncodableValue(permitted);
  }
  throw channels::NotImplementedError();
}

QCoro::Task<void> DesktopLifecycleBridge::say(const char* method) {
  try {
    co_await channel_->call(method);
  } catch (const channels::MissingPluginException&) {
    // A host without a lifecycle handler is tolerated.
  }
}

QCoro::Task<void> DesktopLifecycleBridge::start() {
  channel_->setAsyncMethodCallHandler([this](channels::MethodCall call) { return onCall(std::move(call)); });
  started_ = true;
  co_await say("ready");
}

QCoro::Task<void> DesktopLifecycleBridge::markInitialized() { co_await say("initialized"); }

void DesktopLifecycleBridge::dispose() {
  channel_->clearHandler();
  started_ = false;
}

}  // namespace velmora
