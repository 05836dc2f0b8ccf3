#pragma once

#include <functional>
#include <memory>
#include <string>

namespace velmora::platform {

// Tells of the desktop session being locked, unlocked and ended.
class SessionMonitor {
 public:
  struct Events {
    std::function<void()> locked;
    std::function<void()> unlocked;
    std::function<void()> ending;
  };

  virtual ~SessionMonitor() = default;
  // Subscribes; false when lock and unlock cannot be followed (the end may still be). Events
  // come on the thread that started it, from its loop, and never after the monitor is gone.
  virtual bool start(Events events) = 0;
};

// systemd-logind: Lock/Unlock of this process's session, and the end of the session
// (PrepareForShutdown(true), or the session being removed). Signals count only from the owner
// of org.freedesktop.login1. Events are dispatched by the GLib main context of the starting
// thread, which Qt's event loop runs on Linux.
class LogindSessionMonitor : public SessionMonitor {
 public:
  // On the system bus, or on the bus at `busAddress` (a D-Bus address) when one is given.
  explicit LogindSessionMonitor(std::string busAddress = {});
  ~LogindSessionMonitor() override;
  LogindSessionMonitor(const LogindSessionMonitor&) = delete;
  LogindSessionMonitor& operator=(const LogindSessionMonitor&) = delete;

  bool start(Events events) override;
  const std::string& sessionPath() const { return sessionPath_; }

 private:
  struct Bus;

  std::string busAddress_;
  std::unique_ptr<Bus> bus_;
  std::string sessionPath_;
};

}  // namespace velmora::platform
