#include "win_lifecycle.h"

namespace velmora::host {

WinLifecycle::~WinLifecycle() {
  if (channel_) channel_->clearHandler();
}

void WinLifecycle::registerChannel(channels::BinaryMessenger& messenger) {
  channel_ = std::make_unique<channels::MethodChannel>(messenger, kChannel);
  channel_->setMethodCallHandler(
      [](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result) {
        if (call.method == "ready") {
          result->success();
        } else {
          result->notImplemented();
        }
      });
}

void WinLifecycle::registerSessionNotifications(SessionMonitor* monitor) {
  connect(monitor, &SessionMonitor::locked, this, [this] { send("suspend"); });
  connect(monitor, &SessionMonitor::unlocked, this, [this] { send("resume"); });
  connect(monitor, &SessionMonitor::ending, this, &WinLifecycle::sessionEnding);
  registered_ = monitor->start();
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
