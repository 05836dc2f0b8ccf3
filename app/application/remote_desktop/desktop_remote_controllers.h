#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <QObject>
#include <QString>

#include "domain/remote_desktop/desktop_remote_preferences.h"
#include "domain/session/desktop_remote_computer.h"

namespace velmora {

// The remote-desktop controllers the workspace reads and drives. Each is a change notifier;
// the workspace shows a part only while its controller exists.

enum class DesktopRemotePhase { idle, connecting, connected, reconnecting, closing };

// Viewing another computer of the account.
class DesktopViewerSession : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual DesktopRemotePhase phase() const = 0;
  // The computer of the running session, if any.
  virtual std::optional<DesktopRemoteComputer> activeComputer() const = 0;
  virtual bool canConnectDesktop(const DesktopRemoteComputer& computer) const = 0;
  virtual void connect(const DesktopRemoteComputer& computer) = 0;
  virtual void stop() = 0;
  virtual std::optional<QString> messageFor(const DesktopRemoteComputer& computer) const = 0;
  virtual void clearMessage() = 0;

 signals:
  void changed();
};

// What the sharing controls of one computer read of keyboard and mouse sharing.
struct PeripheralInputSnapshot {
  std::optional<DesktopRemoteComputer> target;
  bool available = false;  // the peripheral viewer program is beside the app
  bool connecting = false;
  bool hasWindow = false;
  bool stopping = false;
  bool keyboardRequested = false;
  bool mouseRequested = false;
  bool keyboardActive = false;
  bool mouseActive = false;
  bool supportsMapping = false;  // for the computer asked about
  bool mappingEnabled = false;
  std::optional<int> rttMs;
};

// Borrowing another computer's keyboard and mouse.
class PeripheralInputSession : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // Connecting, with a window, or stopping.
  virtual bool engaged() const = 0;
  virtual std::optional<DesktopRemoteComputer> target() const = 0;
  virtual bool keyboardActive() const = 0;
  virtual bool mouseActive() const = 0;
  virtual std::optional<QString> messageFor(const DesktopRemoteComputer& computer) const = 0;
  virtual void clearMessage() = 0;
  virtual PeripheralInputSnapshot snapshot(const DesktopRemoteComputer& computer) const = 0;
  // The controls' presses; each runs on its own, in the order pressed.
  virtual void pressKeyboard(const DesktopRemoteComputer& computer, bool enabled) = 0;
  virtual void pressMouse(const DesktopRemoteComputer& computer, bool enabled) = 0;
  virtual void pressModifierMapping(bool enabled) = 0;

 signals:
  void changed();
};

// The stored remote-desktop preferences, as far as the overview edits them.
class DesktopRemoteQualitySetting : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual RemoteQuality quality() const = 0;
  virtual bool saving() const = 0;
  virtual void saveQuality(RemoteQuality quality) = 0;

 signals:
  void changed();
};

}  // namespace velmora
