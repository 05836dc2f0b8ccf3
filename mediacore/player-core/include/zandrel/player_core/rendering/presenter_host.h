#pragma once
// What paces the presenter: a display surface that calls one callback once per display refresh,
// always from the same thread of its own, until the callback is detached.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "zandrel/player_core/monotonic_clock.h"

namespace zandrel::player_core {

struct VsyncTick {
  // When the picture rendered now is expected on screen: the host's now plus one period.
  MonoInstant target{};
  // The current refresh period.
  std::chrono::nanoseconds period{0};
};

using VsyncCallback = std::function<void(const VsyncTick&)>;

class PresenterHost {
 public:
  virtual ~PresenterHost() = default;
  // Starts calling `callback`; on failure the callback is dropped and the error text returned.
  virtual std::optional<std::string> attach(VsyncCallback callback) = 0;
  // Stops calling and drops the callback; once it returns no call is running. A second call does nothing.
  virtual void detach() = 0;
};

}  // namespace zandrel::player_core
