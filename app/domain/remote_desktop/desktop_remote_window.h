#pragma once

#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "core/broadcast.h"
#include "domain/remote_desktop/desktop_remote_preferences.h"
#include "domain/remote_desktop/desktop_remote_session.h"
#include "domain/session/desktop_remote_computer.h"

namespace velmora {

// A running viewer program showing another computer, as the viewer session drives it.
class DesktopRemoteWindow {
 public:
  virtual ~DesktopRemoteWindow() = default;
  // Completes once the first remote frame is shown; otherwise fails with a DesktopRemoteFailure.
  virtual QCoro::Task<void> firstFrame() = 0;
  // Completes when the program has ended: with the failure that ended it, or none.
  virtual QCoro::Task<std::optional<DesktopRemoteFailure>> exited() = 0;
  virtual QCoro::Task<void> close() = 0;
  // The failure for a host whose encoder broke, with a fallback while one can still help.
  virtual DesktopRemoteFailure onHostEncoderFailure() const = 0;
};

// Starts the viewer program for a claimed session.
class DesktopRemoteWindowLauncher {
 public:
  virtual ~DesktopRemoteWindowLauncher() = default;
  virtual bool available() const = 0;
  virtual bool supports(const DesktopRemoteComputer& computer) const = 0;
  // Fails with a DesktopRemoteFailure.
  virtual QCoro::Task<std::unique_ptr<DesktopRemoteWindow>> open(DesktopRemoteComputer computer,
                                                                 DesktopRemoteCredential credential,
                                                                 std::optional<DesktopCodecFallback> fallback,
                                                                 DesktopRemotePreferences preferences) = 0;
};

// A running peripheral viewer program sending this computer's keyboard and mouse to another.
class PeripheralRemoteWindow {
 public:
  virtual ~PeripheralRemoteWindow() = default;
  // The program's lines that begin with "peripheral" and a tab.
  virtual Broadcast<std::string>& events() = 0;
  // The program's exit code once it has ended.
  virtual QCoro::Task<int> exited() = 0;
  virtual QCoro::Task<void> sendModes(bool keyboard, bool mapping, bool mouse) = 0;
  virtual QCoro::Task<void> close() = 0;
};

// Starts the peripheral viewer program for a claimed session.
class PeripheralRemoteWindowLauncher {
 public:
  virtual ~PeripheralRemoteWindowLauncher() = default;
  virtual bool available() const = 0;
  virtual QCoro::Task<std::unique_ptr<PeripheralRemoteWindow>> open(DesktopRemoteCredential credential) = 0;
};

}  // namespace velmora
