#pragma once

#include <memory>

#include <QObject>

#include "channels/method_channel.h"
#include "platform/session_monitor.h"

namespace velmora::host {

// Tells the app about the desktop session on "com.velmora.desktop/lifecycle": "suspend" on
// lock, "resume" on unlock, "terminate" once when the session ends; answers "ready".
class WinLifecycle : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kChannel = "com.velmora.desktop/lifecycle";
  ~WinLifecycle() override;

  void registerChannel(channels::BinaryMessenger& messenger);
  // Follows the monitor's events; remembers whether lock and unlock can be followed.
  void registerSessionNotifications(platform::SessionMonitor* monitor);
  bool registeredForSessionNotifications() const { return registered_; }
  bool terminateSent() const { return terminateSent_; }

  // The end of the session, also reachable from the desktop's session manager.
  void sessionEnding();

 private:
  void send(const char* method);

  std::unique_ptr<channels::MethodChannel> channel_;
  bool registered_ = false;
  bool terminateSent_ = false;
};

}  // namespace velmora::host
