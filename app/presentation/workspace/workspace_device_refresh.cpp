#include "presentation/workspace/workspace_device_refresh.h"

namespace velmora {

WorkspaceDeviceRefresh::WorkspaceDeviceRefresh(Clock& clock, Refresh refresh, std::function<void()> onForegroundReturn)
    : clock_(clock), refresh_(std::move(refresh)), onReturn_(std::move(onForegroundReturn)) {}

void WorkspaceDeviceRefresh::start() {
  if (started_) return;
  started_ = true;
  if (refresh_) refresh_(false);
  if (foreground_) ensureTimer();
}

void WorkspaceDeviceRefresh::setForeground(bool foreground) {
  if (foreground == foreground_) return;
  foreground_ = foreground;
  if (!started_) return;
  if (!foreground) {
    timer_.reset();
    return;
  }
  if (refresh_) refresh_(true);
  if (onReturn_) onReturn_();
  ensureTimer();
}

// Starts the periodic refresh when none runs; the refresh itself was made by the caller.
void WorkspaceDeviceRefresh::ensureTimer() {
  if (timer_) return;
  timer_ = clock_.createTimer([this] {
    if (refresh_) refresh_(true);
  });
  timer_->start(kInterval, true);
}

}  // namespace velmora
