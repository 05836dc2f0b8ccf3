#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "domain/remote_desktop/desktop_remote_session.h"
#include "domain/session/desktop_remote_computer.h"

namespace velmora {

class Clock;

// The user-facing failure of a lease the service or a realtime event reports as ended.
DesktopRemoteFailure desktopRemoteEnded(const DesktopRemoteState& state);

// Whether a lease in this status is still alive.
bool desktopRemoteAlive(const std::string& status);

// Watches one connected lease: reports it "connected", polls its state, and turns the first
// sign of its end (the viewer exiting, the user stopping, a realtime event, the service's
// state) into the session's result. Its loops hold only shared state, so the watch may go as
// soon as `run` has ended; they end at their next resumption.
class DesktopRemoteLeaseWatch {
 public:
  using NextWake = std::function<Completer<>()>;
  static constexpr std::chrono::milliseconds kPollInterval{2000};

  DesktopRemoteLeaseWatch(std::shared_ptr<DesktopRemoteSessionApi> api, Completer<> stopped, NextWake nextWake,
                          int64_t id, Completer<DesktopRemoteState> terminal,
                          QCoro::Task<std::optional<DesktopRemoteFailure>> exited, Clock& clock);
  ~DesktopRemoteLeaseWatch();
  DesktopRemoteLeaseWatch(const DesktopRemoteLeaseWatch&) = delete;
  DesktopRemoteLeaseWatch& operator=(const DesktopRemoteLeaseWatch&) = delete;

  // Ends normally when the session ended normally; throws the DesktopRemoteFailure it ended
  // with, and other errors unchanged. Once only.
  QCoro::Task<void> run();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::optional<QCoro::Task<std::optional<DesktopRemoteFailure>>> exited_;
};

}  // namespace velmora
