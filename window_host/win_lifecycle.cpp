#include "win_lifecycle.h"

#include <QPointer>

namespace velmora::host {

WinLifecycle::~WinLifecycle() {
  if (channel_) channel_->clearHandler();
}

void WinLifecycle::registerChannel(channels::BinaryMessenger& messenger) {
  channel_ = std::make_unique<channels::MethodChannel>(messenger, kChannel);
  channel_->setMethodCallHandler([](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result) {
    if (call.method == "ready") {
      result->success();
    } else {
      result->notImplemented();
    }
  });
}

void WinLifecycle::registerSessionNotifications(platform::SessionMonitor* monitor) {
  // The events come on this thread's loop; this object may go before the monitor.
  QPointer<WinLifecycle> self(this);
  platform::SessionMonitor::Events events;
  events.locked = [self] {
    if (self) self->send("suspend");
  };
  events.unlocked = [self] {
    if (self) self->send("resume");
  };
  events.ending = [self] {
    if (self) self->sessionEnding();
  };
  registered_ = monitor->start(std::move(events));
}

void WinLifecycle::sessionEnding() {
  if (terminateSent_) return;
  terminateSent_ = true;
  send("terminate");
}

void WinLifecycle::send(const char* method) {
  if (channel_) channel_->invokeMethodNoReply(method);
}

}  // namespace velmora::host
