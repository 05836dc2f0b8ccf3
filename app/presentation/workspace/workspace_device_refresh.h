#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "core/clock.h"

namespace velmora {

// Keeps the computer list fresh while the window is in the foreground: one load at start,
// then a silent one every 20 s; none while hidden; a silent one at once on return, when the
// permissions are read again too.
class WorkspaceDeviceRefresh {
 public:
  static constexpr std::chrono::seconds kInterval{20};
  using Refresh = std::function<void(bool silent)>;

  WorkspaceDeviceRefresh(Clock& clock, Refresh refresh, std::function<void()> onForegroundReturn);

  // Once; the periodic part only while in the foreground.
  void start();
  void setForeground(bool foreground);
  bool timerRunning() const { return timer_ && timer_->active(); }

 private:
  void ensureTimer();

  Clock& clock_;
  Refresh refresh_;
  std::function<void()> onReturn_;
  std::unique_ptr<ClockTimer> timer_;
  bool started_ = false;
  bool foreground_ = true;
};

}  // namespace velmora
